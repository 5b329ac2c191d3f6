// The listener: TCP port 9734 of one IPv4 address, one request and one reply
// per connection. Accepting workers take each connection and answer it when
// its whole request is there at once; any other connection goes at once to
// the reading loop (epoll), which waits for its request without holding a
// thread and hands the whole request to the late workers. Connections still
// short of their request are limited per peer address and in all; at either
// limit the oldest such connection of the peer address with the most of
// them is closed to make room. Logins run on a hash pool of their own.
// Stop(), or SIGINT or SIGTERM when asked for, shuts the listener; the
// requests in flight are finished before Run returns. SIGHUP, when signals
// are asked for, reopens the log file (log.h). The service manager, when one
// is told (notify.h), hears READY=1 once connections are taken and
// STOPPING=1 when the stop begins.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/descriptor.h"
#include "common/faults.h"
#include "common/log.h"
#include "common/options.h"
#include "protocol/protocol.h"
#include "store/store.h"

class Server {
public:
    Server();
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds and listens on port 9734 of options.listen. Returns 0, or the
    // errno of the failing call (EADDRINUSE when another listener has it).
    int Listen(const ServerOptions &options);
    // Serves until Stop() or a stop signal. Returns 0 after a clean stop, 1
    // when Listen did not succeed or the event loop cannot be set up.
    int Run(Store &store, const ManagerConfig &config);
    // Asks Run to stop; safe from any thread, also before Run starts.
    void Stop();

private:
    ServerOptions options_;
    Descriptor listener_;  // until Run takes it
    Descriptor stop_;      // eventfd
};
