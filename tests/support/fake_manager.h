// A scriptable stand-in for the manager: binds its own loopback address on
// port 9734, records every request frame it reads and answers each connection
// with the next step of its script.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/frames.h"
#include "support/test_net.h"

namespace fake {

using Bytes = frames::Bytes;

// How one connection is answered, after the whole request has been read.
struct Step {
    enum class Kind {
        Reply,        // send bytes whole, in one send, then close
        SplitHeader,  // send bytes[0..split) and, after a pause, the rest
        CloseAfter,   // send only bytes[0..split), then close
        NoReply,      // read the request and close without sending
        Hold,         // read the request and keep the connection open until the
                      // manager is destroyed or Release() is called (bounded)
        Late,         // wait pause, then send bytes whole
        Trickle,      // send bytes[0..split) at once, then one byte each pause
    };
    Kind kind = Kind::Reply;
    Bytes bytes;  // the reply; may be longer than its header declares
    size_t split = 0;
    std::chrono::milliseconds pause{0};
};

Step Reply(Bytes bytes);
Step SplitHeader(Bytes bytes, size_t split);
Step CloseAfter(Bytes bytes, size_t split);
Step NoReply();
Step Hold();
Step Late(Bytes bytes, std::chrono::milliseconds pause);
Step Trickle(Bytes bytes, size_t split, std::chrono::milliseconds pause);

class FakeManager {
public:
    // Binds a loopback address of the tests' range, port 9734, of its own
    // (support/test_net.h: several fake managers, in one process or many,
    // never share one) and starts serving in a background thread.
    FakeManager();
    ~FakeManager();
    FakeManager(const FakeManager &) = delete;
    FakeManager &operator=(const FakeManager &) = delete;

    // The address as LoginAdministrator takes it: 4 bytes, network order.
    const uint8_t *address() const;
    std::string addressText() const;

    // Appends steps; each accepted connection consumes one. A connection with
    // no step left is answered with NoReply, or by the answerer when one is
    // set.
    void Script(std::vector<Step> steps);
    // Answers every connection that finds no step left with the bytes that
    // answer makes from its request (sent whole, in one send). It runs on
    // the manager's thread, one request at a time.
    void AnswerRest(std::function<Bytes(const Bytes &request)> answer);

    // Every request frame read so far, in order (the bytes of the declared
    // length, read by the frame header).
    std::vector<Bytes> Requests() const;
    size_t ConnectionCount() const;
    // Waits (bounded) until n connections have been handled.
    bool WaitForConnections(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // Waits (bounded) until n requests have been read, answered or not: a
    // request read by a Hold step is one the manager now holds.
    bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    void Release();

    // Stops listening: later connections to the address are refused.
    void StopListening();

private:
    struct Impl;
    Impl *impl_;
};

// A listener on a loopback address of its own, port 9734, that never
// accepts and whose accept queue is already full of other connections, so a
// further connect gets no answer from it: the connect itself hangs.
class FullListener {
public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener &) = delete;
    FullListener &operator=(const FullListener &) = delete;

    const uint8_t *address() const { return address_.data(); }

private:
    test_net::Lease lease_;
    std::array<uint8_t, 4> address_{};
    uintptr_t listener_ = 0;  // the system's socket handles
    std::vector<uintptr_t> queued_;
};

// Frame builders for replies, from support/frames.h: ShortFrame and
// LongFrame (a header of that form and a payload, no addresses), NameField
// (30 bytes, big-endian), ManagerInfo (66-byte MSG_MANAGER_INFO) and Ack
// (22-byte MSG_ACK / MSG_ADMIN_ACK).
using frames::Ack;
using frames::LongFrame;
using frames::ManagerInfo;
using frames::NameField;
using frames::ShortFrame;
// A login reply that echoes "admin", from the manager at managerAddress to
// the client at clientAddress.
Bytes LoginReply(std::array<uint8_t, 8> managerAddress, std::array<uint8_t, 8> clientAddress, uint8_t status);
Bytes Hex(const std::string &hex);      // "00 61 ff" -> bytes; spaces ignored
std::string ToHex(const Bytes &bytes);  // "00 61 FF"

}  // namespace fake
