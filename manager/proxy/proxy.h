// The decoding proxy, `korvane-manager proxy`: it accepts the library's
// connections on port 9734 of one address, opens one connection to the
// upstream manager for each, forwards the bytes of both directions unchanged
// and in order, and writes one JSON Lines record per frame (proxy_decode.h)
// through a writer thread of its own (proxy_records.h). It never answers on
// the manager's behalf: a client whose upstream cannot be reached, or
// closes, sees its connection closed as the manager would close it. A few
// threads, each an epoll loop of its own with its share of the connections
// (the first accepts them all and hands them out); each connection holds
// two bounded buffers and at most one frame of each direction, so memory
// grows with the connections and never with what a peer sends.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/descriptor.h"
#include "common/options.h"
#include "proxy/proxy_records.h"
#include "proxy/proxy_summary.h"

// The records hold user names: the file is made for its owner alone.
constexpr mode_t PROXY_RECORDS_MODE = 0600;

struct ProxyOptions {
    uint8_t listen[4] = {127, 0, 0, 1};
    uint8_t upstream[4] = {127, 0, 0, 1};
    // Bind each upstream connection to its client's own address (loopback
    // only), so that the manager's limits per peer see the clients.
    bool mirrorSource = false;
    // Connections held at once; at the limit the oldest of the client
    // address holding the most is closed. Four times the manager's own
    // default, so that the manager's limits act first.
    size_t maxConnections = 4 * ServerOptions{}.maxConnections;
    // Time a client has to take what the upstream sent once the upstream
    // has closed: the manager's own time for a client to read its reply.
    std::chrono::milliseconds drainTimeout = ServerOptions{}.readTimeout;
    // SIGINT and SIGTERM stop the proxy, SIGHUP reopens the records file
    // (all three blocked by the caller in every thread).
    bool stopOnSignals = false;
    // The path of the records file, opened again on SIGHUP so that a file
    // renamed away is left behind; empty when the records go to stdout.
    std::string recordsPath;
    // Frame bytes the records' queue holds at most; records beyond are
    // dropped and counted (the summary says how many).
    size_t recordQueueBytes = size_t{16} << 20;
    // Time the records still queued at the stop get to be written.
    std::chrono::milliseconds recordsWait{2000};
    // Loops (threads) that forward, each with its share of maxConnections
    // and of the connections, handed out in turn; never more than
    // maxConnections.
    size_t loops = 4;
};

// True when the address lies in 127.0.0.0/8.
bool IsLoopback(const uint8_t address[4]);

class Proxy {
public:
    Proxy();
    ~Proxy();
    Proxy(const Proxy &) = delete;
    Proxy &operator=(const Proxy &) = delete;

    // Binds and listens on port 9734 of options.listen: 0, or the errno.
    int Listen(const ProxyOptions &options);
    // Forwards until Stop() or a stop signal, writing the records to records
    // (written by the writer thread as they come, straight to the stream's
    // descriptor; the stream's own buffer is flushed first). The service manager, when one is
    // told (notify.h), hears READY=1 once connections are taken and
    // STOPPING=1 when the stop begins. Then the connections in flight
    // get up to two seconds to end. Returns 0, or 1 when it cannot run.
    int Run(std::FILE *records);
    // Asks Run to stop; safe from any thread, also before Run starts.
    void Stop();
    // What Run has seen; read it after Run has returned.
    const ProxySummary &summary() const { return summary_; }
    // Waits up to wait until the records of every frame and event seen so
    // far are written; false when the wait ran out. Safe from any thread
    // while Run runs.
    bool WaitForRecords(std::chrono::milliseconds wait) const { return records_.WaitWritten(wait); }

private:
    ProxyOptions options_;
    Descriptor listener_;
    Descriptor stop_;
    ProxySummary summary_;
    RecordQueue records_;
};
