// The server: its listener, the reading loop on the thread that calls Run,
// the accepting and the late workers, and the hash pool.
#include "server/server.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "common/listener.h"
#include "common/notify.h"
#include "server/connections.h"
#include "server/workers.h"
#include "wire/frame.h"

namespace {

// The log is written within this after a stop, or left behind.
constexpr std::chrono::milliseconds LOG_FLUSH_WAIT{2000};

}  // namespace

Server::Server() : stop_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Server::~Server() = default;

int Server::Listen(const ServerOptions &options) {
    options_ = options;
    listener_.Close();
    listener_ = OpenListener(options);
    return listener_.valid() ? 0 : errno;
}

void Server::Stop() {
    const uint64_t one = 1;
    if (stop_.valid()) {
        const ssize_t written = ::write(stop_.get(), &one, sizeof one);
        (void)written;
    }
}

int Server::Run(Store &store, const ManagerConfig &config) {
    const ServerOptions &options = options_;
    // Before any thread is made below, so that every one inherits the mask.
    Descriptor signals = options.stopOnSignals ? OpenServiceSignals() : Descriptor();
    char addressText[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, options.listen, addressText, sizeof addressText);
    Descriptor listener = std::move(listener_);
    if (!listener.valid() || !stop_.valid() || (options.stopOnSignals && !signals.valid())) {
        std::fprintf(stderr, "korvane-manager: cannot serve %s:%u: %s\n", addressText, MANAGER_PORT,
                     std::strerror(errno));
        return 1;
    }
    Descriptor wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake.valid()) {
        std::fprintf(stderr, "korvane-manager: cannot serve %s:%u: %s\n", addressText, MANAGER_PORT,
                     std::strerror(errno));
        return 1;
    }
    LogBegin(options.logQueue);
    {
        RunningServer server(store, config, options, listener.get(), wake.get());
        std::vector<std::thread> acceptors;
        std::vector<std::thread> late;
        std::vector<std::thread> hashers;
        std::vector<std::thread> changers;
        server.accepting.store(options.workers);
        for (size_t i = 0; i < options.workers; ++i) {
            acceptors.emplace_back(AcceptConnections, std::ref(server));
            late.emplace_back(AnswerLateRequests, std::ref(server));
        }
        for (size_t i = 0; i < std::max<size_t>(options.workers, 1) * CHANGE_THREADS_PER_WORKER; ++i) {
            changers.emplace_back([&server] { RunTasks(server.changes); });
        }
        for (size_t i = 0; i < std::max<size_t>(options.hashThreads, 1); ++i) {
            hashers.emplace_back([&server] { RunTasks(server.hashes); });
        }
        LogLine("listening on %s:%u, %zu workers, %zu hash threads", addressText, MANAGER_PORT, options.workers,
                hashers.size());
        // The listener was bound and listening before the workers began to
        // accept: a connection made once this is read is taken.
        NotifyServiceManager(NOTIFY_READY);
        RunReadingLoop(server, stop_.get(), signals.get());
        // The workers hand logins to the hash pool and changes to the
        // change pool: they finish first. Then the change pool, whose
        // changes may still wait for a hash; then the hash pool, whose
        // logins may still hand a record to the change pool, which this
        // thread writes last.
        for (std::thread &thread : acceptors) {
            thread.join();
        }
        server.work.Close();
        for (std::thread &thread : late) {
            thread.join();
        }
        server.changes.Close();
        for (std::thread &thread : changers) {
            thread.join();
        }
        server.hashes.Close();
        for (std::thread &thread : hashers) {
            thread.join();
        }
        RunTasks(server.changes);
    }
    LogLine("stopped");
    LogEnd(LOG_FLUSH_WAIT);
    return 0;
}
