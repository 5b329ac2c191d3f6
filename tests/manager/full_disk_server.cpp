// The manager's server over a disk that fails on demand (failing_vfs.h):
// while the trigger file exists and says "full" (or nothing), writes fail
// with SQLITE_FULL; while it says "sync", syncs fail; while it says "kill",
// the server kills itself with SIGKILL once a commit is on disk, before any
// of its changes is answered. The durability tests run it as a process of
// its own, so that they can kill it with SIGKILL and open its store
// afterwards.
//
//   manager_full_disk_server DB IPV4 TRIGGER
//
// The password key comes from KORVANE_PASSWORD_KEY, as for serve; SIGTERM
// or SIGINT stops it.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "common/listener.h"
#include "core/password_key.h"
#include "failing_vfs.h"
#include "server/server.h"
#include "store/store.h"

namespace {

std::string gTrigger;

// The trigger file's first word: "full", "sync", "kill", or empty when it
// does not exist.
std::string Fault() {
    std::ifstream file(gTrigger);
    std::string word;
    if (file) {
        file >> word;
        if (word.empty()) word = "full";
    }
    return word;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DB IPV4 TRIGGER\n", argv[0]);
        return 2;
    }
    gTrigger = argv[3];
    failing_vfs::Install({[] { return Fault() == "full"; }, [] { return Fault() == "sync"; }}, true);
    ServerOptions options;
    ManagerConfig config;
    if (::inet_pton(AF_INET, argv[2], options.listen) != 1 || !LoadPasswordKey(&config.key)) {
        std::fprintf(stderr, "%s: an IPv4 address and KORVANE_PASSWORD_KEY are needed\n", argv[0]);
        return 2;
    }
    config.hashIterations = 1000;
    config.loginFailures = 0;
    options.stopOnSignals = true;
    BlockServiceSignals();
    ::signal(SIGPIPE, SIG_IGN);
    std::string error;
    auto store = Store::Open(argv[1], &error);
    if (store == nullptr) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    store->SetCommitHooks({nullptr, [] {
                               if (Fault() == "kill") {
                                   ::raise(SIGKILL);
                               }
                           }});
    Server server;
    if (server.Listen(options) != 0) {
        std::perror("listen");
        return 1;
    }
    return server.Run(*store, config);
}
