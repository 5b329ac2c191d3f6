// The listener: TCP port 9734 of one IPv4 address, one request and one reply
// per connection. A bounded pool of workers accepts connections and answers
// their requests; a connection whose request is not whole within a short
// grace goes to a reading loop (epoll, a deadline per connection) and, once
// whole, to a pool of as many late workers. Stop(), or SIGINT or SIGTERM when
// asked for, shuts the listener; the requests in flight are finished before
// Run returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "faults.h"
#include "protocol.h"
#include "store.h"

struct ServerOptions {
    uint8_t listen[4] = {127, 0, 0, 1};
    size_t workers = 8;  // threads that accept and answer; as many again answer slow requests
    std::chrono::milliseconds readTimeout{5000};  // for the whole request, from accept on
    size_t maxConnections = 256;                  // open at once; more are closed at once
    FaultPlan fault;
    // SIGINT and SIGTERM stop the server. The caller blocks both signals in
    // every thread of the process before any thread is made (main does), so
    // that they arrive only through the server's signal descriptor.
    bool stopOnSignals = false;
};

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
    int listener_ = -1;
    int stop_ = -1;  // eventfd
};

// Writes one line to stderr, prefixed with the UTC time; lines of several
// threads never mix. While a server runs, the lines are written by one
// thread a few milliseconds after they are made, several in one write.
void LogLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
