// korvane-test-net: a loopback address or block of the tests' range (see
// test_net.h) for a program that is not a test of its own, such as a manager
// that a CTest fixture starts from a script:
//
//   korvane-test-net address|block [--from IP] [--write FILE] -- PROGRAM [ARG...]
//
// takes the lease, writes the address (of a block: its host .1) and a line
// end to FILE, and runs PROGRAM in its place with every ARG "{}" replaced by
// the address. PROGRAM holds the lease until it ends, as its own process.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_net.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: korvane-test-net address|block [--from IP] [--write FILE] -- PROGRAM [ARG...]\n");
    return 2;
}

bool ParseIp(const char *text, test_net::Ip *ip) {
    unsigned parts[4];
    char end = 0;
    if (std::sscanf(text, "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &end) != 4) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        if (parts[i] > 255) return false;
        (*ip)[i] = static_cast<uint8_t>(parts[i]);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4 || (std::strcmp(argv[1], "address") != 0 && std::strcmp(argv[1], "block") != 0)) {
        return Usage();
    }
    const bool block = std::strcmp(argv[1], "block") == 0;
    const char *from = nullptr;
    const char *write = nullptr;
    int at = 2;
    for (; at + 1 < argc && std::strcmp(argv[at], "--") != 0; at += 2) {
        if (std::strcmp(argv[at], "--from") == 0) {
            from = argv[at + 1];
        } else if (std::strcmp(argv[at], "--write") == 0) {
            write = argv[at + 1];
        } else {
            return Usage();
        }
    }
    if (at + 1 >= argc || std::strcmp(argv[at], "--") != 0) {
        return Usage();
    }
    try {
        test_net::Ip first{};
        if (from != nullptr && !ParseIp(from, &first)) {
            return Usage();
        }
        const test_net::Lease lease = from != nullptr ? test_net::TakeFrom(block, first)
                                      : block         ? test_net::TakeBlock()
                                                      : test_net::TakeAddress();
        const std::string address = lease.text();
        if (write != nullptr) {
            std::ofstream file(write, std::ios::trunc);
            file << address << "\n";
            if (!file.flush()) {
                std::fprintf(stderr, "korvane-test-net: cannot write %s\n", write);
                return 1;
            }
        }
        std::vector<std::string> words(argv + at + 1, argv + argc);
        std::vector<char *> args;
        for (std::string &word : words) {
            if (word == "{}") word = address;
            args.push_back(word.data());
        }
        args.push_back(nullptr);
        if (!lease.KeepAcrossExec()) {
            std::fprintf(stderr, "korvane-test-net: cannot hand the lease on: %s\n", std::strerror(errno));
            return 1;
        }
        ::execvp(args[0], args.data());
        std::fprintf(stderr, "korvane-test-net: cannot run %s: %s\n", args[0], std::strerror(errno));
        return 127;
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "korvane-test-net: %s\n", failure.what());
        return 1;
    }
}
