// The settings of a running server: the address it listens on, its threads,
// its limits on connections, its log and the fault it injects on purpose.
// The defaults here are those of `korvane-manager serve`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/faults.h"

struct ServerOptions {
    uint8_t listen[4] = {127, 0, 0, 1};
    size_t workers = 8;  // accepting workers; as many late workers answer requests that arrive slowly
    std::chrono::milliseconds readTimeout{5000};  // for the whole request, from accept on
    size_t maxConnections = 256;                  // open at once, waiting or being answered
    size_t maxPendingPerPeer = 64;                // of one peer address, still short of their request
    size_t hashThreads = 2;                       // threads that answer logins (the password hash)
    size_t logQueue = 10000;                      // log lines waiting to be written; more are dropped
    std::chrono::seconds logSummary{10};          // how often connections without a request are summed up
    FaultPlan fault;
    // SIGINT and SIGTERM stop the server, SIGHUP reopens the log file. The
    // caller blocks these signals in every thread of the process before any
    // thread is made (main does, with BlockServiceSignals), so that they
    // arrive only through the server's signal descriptor.
    bool stopOnSignals = false;
};
