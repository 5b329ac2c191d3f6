// korvane-bench-responder: the benchmarks' loopback responder as a program of
// its own, for a client that is not a Linux process (Korvane.dll under Wine,
// bench/windows_bench.cpp). It starts the responders that the Windows
// benchmark needs, each on a loopback address of its own, prints one line
// "NAME ADDRESS" for each, then serves until its standard input ends.
//
//   main       the lists at their largest: 1024 servers, 295 users, 1024 rights
//   old        a manager whose version the rule refuses (the version query)
//   servers1   one server in the server list
//   servers64  64 servers in the server list
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "responder.h"

int main() {
    std::vector<std::pair<const char *, std::unique_ptr<bench::Responder>>> responders;
    responders.emplace_back("main", std::make_unique<bench::Responder>());
    responders.emplace_back("old", std::make_unique<bench::Responder>(true));
    responders.emplace_back("servers1", std::make_unique<bench::Responder>());
    responders.back().second->SetServerCount(1);
    responders.emplace_back("servers64", std::make_unique<bench::Responder>());
    responders.back().second->SetServerCount(64);
    for (const auto &[name, responder] : responders) {
        const auto &ip = responder->address();
        std::printf("%s %u.%u.%u.%u\n", name, ip[0], ip[1], ip[2], ip[3]);
    }
    std::fflush(stdout);
    // Serves until the caller closes the pipe (or the input ends at once).
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
