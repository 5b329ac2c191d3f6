// A manager stand-in on loopback for the benchmarks: it binds its own
// 127.x.y.z address on port 9734, reads each request whole, answers it with a
// ready-made reply chosen by the request's command code and closes the
// connection. Every reply is built before serving starts, so that the work
// per connection is the same whoever the client is.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "support/frames.h"
#include "support/test_net.h"

namespace bench {

using Bytes = frames::Bytes;

// Binds a loopback address of the tests' range of its own (support/test_net.h)
// on port 9734; returns the listening socket, or -1. *lease holds the address.
int BindLoopback(test_net::Lease *lease);

// Reads one whole request frame (gathering the header); false on a short read.
bool ReadRequest(int socket, frames::Bytes *request);
// Sends all bytes; false on error.
bool SendAll(int socket, const uint8_t *bytes, size_t length);

class Responder {
public:
    // oldManager: the probe reply names a version below the minimum.
    explicit Responder(bool oldManager = false);
    ~Responder();
    Responder(const Responder &) = delete;
    Responder &operator=(const Responder &) = delete;

    const std::array<uint8_t, 4> &address() const { return ip_; }

    // Entry counts of the list replies (counts must be prepared ones: any of
    // 0..1024 for servers and rights, 0..295 for users).
    void SetServerCount(size_t count) { serverCount_ = count; }
    void SetUserCount(size_t count) { userCount_ = count; }
    void SetRightsCount(size_t count) { rightsCount_ = count; }

    // While recording, the last request of each command code is kept.
    void Record(bool on) { recording_ = on; }
    frames::Bytes LastRequest(uint8_t command) const;
    size_t Served() const { return served_; }

private:
    void Serve();
    const frames::Bytes &ReplyTo(frames::Bytes &request, frames::Bytes &scratch);

    test_net::Lease lease_;
    std::array<uint8_t, 4> ip_{};
    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> recording_{false};
    std::atomic<size_t> serverCount_{1024};
    std::atomic<size_t> userCount_{295};
    std::atomic<size_t> rightsCount_{1024};
    std::atomic<size_t> served_{0};
    frames::Bytes probe_, login_, logout_, add_, update_, delete_, clear_, control_;
    std::vector<frames::Bytes> servers_, users_, rights_;
    mutable std::mutex recordLock_;
    std::array<frames::Bytes, 256> last_;
};

}  // namespace bench
