// What the request handlers share inside protocol/: the request in work,
// and the making of reply frames. Not for use outside protocol/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/text.h"
#include "protocol/protocol.h"
#include "wire/frame.h"

namespace requests {

using Bytes = std::vector<uint8_t>;

// Every acknowledgement the manager sends is 22 bytes, short form.
inline constexpr size_t ACK_SIZE = ACK_MIN_SIZE;

Address AddressAt(const uint8_t *bytes);

// One request in work: the frame, and what the handlers share.
struct Request {
    Store &store;
    Sessions &sessions;
    LoginGuard &guard;
    const ManagerConfig &config;
    const uint8_t *frame;
    size_t length;
    Clock::time_point now;
    PeerAddress peer;

    const uint8_t *sender() const { return frame + FRAME_SENDER; }
    const uint8_t *receiver() const { return frame + FRAME_RECEIVER; }

    // The probe and the login come before any session: the sender is zero.
    // The receiver may be the default manager address, this manager's own,
    // or that of another manager which the client was logged in to before;
    // the password decides the login, not the address.
    bool AddressedBeforeLogin() const { return IsZero(sender(), ADDRESS_SIZE); }

    // Every later request comes from a live session, addressed to this manager.
    bool FromSession() const {
        return std::memcmp(receiver(), config.address.data(), ADDRESS_SIZE) == 0 &&
               sessions.Touch(AddressAt(sender()), peer, now, config);
    }
};

// A reply frame of total bytes in the given form with its header filled:
// command, the manager's address as sender and receiver as receiver (null:
// zeros); the body is zeros.
Bytes NewReply(uint8_t command, size_t total, FrameForm form, const ManagerConfig &config, const uint8_t *receiver);
// The outcome of a request of command answered with reply and its status.
Outcome Finish(uint8_t command, Bytes reply, int status);
// The MSG_ACK reply naming operation, with status.
Outcome Ack(const Request &request, uint8_t operation, int status);
// The status of a store result: onMissing for no such entry, onExists for
// an entry already there.
int StatusOf(StoreResult result, int onMissing, int onExists);
// A login reply with status, and client as the session's address (zero:
// none).
Outcome LoginReply(const ManagerConfig &config, const uint8_t *frame, int status, const Address &client);

// The handler of each request of KORVANE_MESSAGES, by its command.
// HandleRequest's dispatch is made from the list, so that a request without
// a handler fails to build.
template <uint8_t Command>
Outcome Handle(const Request &request);

#define KORVANE_HANDLER(name, code, log, length, form, reply, otherReply, call) \
    template <>                                                                 \
    Outcome Handle<name>(const Request &request);
KORVANE_MESSAGES(KORVANE_HANDLER)
#undef KORVANE_HANDLER

}  // namespace requests
