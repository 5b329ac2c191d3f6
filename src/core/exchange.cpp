// One request frame out, one reply frame back, on a fresh connection.
#include "core/exchange.h"

#include <cstring>

#include "core/state.h"
#include "support/send_all.h"

void ReleaseReply() {
    if (gState.ReplyFrame != nullptr) {
        PlatformRelease(gState.ReplyFrame);
    }
    gState.ReplyFrame = nullptr;
    gState.ReplyLength = 0;
}

void RefuseReply() {
    RecordError(ERR_NO_REPLY);
    ReleaseReply();
}

namespace {

// Sends the whole frame, so that the manager never waits for bytes that do
// not come. Returns 0, -1 or PLATFORM_TIMED_OUT.
long SendFrame(PlatformSocket socket, const uint8_t *frame, size_t length, const PlatformDeadline *deadline) {
    return SendAll([&](const uint8_t *bytes, size_t count) { return PlatformSend(socket, bytes, count, deadline); },
                   frame, length);
}

// Reads the body of a reply whose header is already held: 0 when all of
// total bytes arrived, else -1 or PLATFORM_TIMED_OUT.
long ReceiveBody(PlatformSocket socket, uint8_t *reply, size_t total, const PlatformDeadline *deadline) {
    size_t held = FRAME_HEADER_SIZE;
    while (held < total) {
        const long count = PlatformReceive(socket, reply + held, total - held, deadline);
        if (count <= 0) {
            return count == PLATFORM_TIMED_OUT ? count : -1;
        }
        held += static_cast<size_t>(count);
    }
    return 0;
}

// Reads the header (in one receive: it is not gathered across calls) and
// then the whole reply into its heap block. Returns 0, -1 or
// PLATFORM_TIMED_OUT.
long ReceiveReply(PlatformSocket socket, const PlatformDeadline *deadline) {
    uint8_t header[FRAME_HEADER_SIZE];
    const long count = PlatformReceive(socket, header, FRAME_HEADER_SIZE, deadline);
    if (count != static_cast<long>(FRAME_HEADER_SIZE)) {
        return count == PLATFORM_TIMED_OUT ? count : -1;
    }
    const size_t total = FrameTotalLength(header);
    if (total < FRAME_HEADER_SIZE) {
        return -1;
    }
    auto *reply = static_cast<uint8_t *>(PlatformAllocate(total));
    if (reply == nullptr) {
        return -1;
    }
    // No zero fill: a reply is handed on only when receives wrote every byte
    // after the header, and is released otherwise.
    std::memcpy(reply, header, FRAME_HEADER_SIZE);
    const long outcome = ReceiveBody(socket, reply, total, deadline);
    if (outcome != 0) {
        PlatformRelease(reply);
        return outcome;
    }
    gState.ReplyFrame = reply;
    gState.ReplyLength = total;
    return 0;
}

}  // namespace

bool ParseTimeoutSetting(const char *text, size_t length, uint32_t *milliseconds) {
    if (length > KORVANE_MAX_TIMEOUT_DIGITS) {
        return false;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    if (value > KORVANE_MAX_TIMEOUT_MS) {
        return false;
    }
    *milliseconds = value;
    return true;
}

bool LoadExchangeTimeout() {
    // Room for one character more than the longest valid setting, so that a
    // longer one is seen whole as too long.
    char text[KORVANE_MAX_TIMEOUT_DIGITS + 2];
    const long length = PlatformReadEnvironment(KORVANE_TIMEOUT_SETTING, text, sizeof text);
    uint32_t milliseconds = 0;
    if (length == PLATFORM_SETTING_ABSENT ||
        (length >= 0 && ParseTimeoutSetting(text, static_cast<size_t>(length), &milliseconds))) {
        gState.ExchangeTimeoutMs = milliseconds;
        return true;
    }
    RecordError(ERR_BAD_TIMEOUT_SETTING);
    return false;
}

bool ExchangeFrame(const uint8_t *frame, size_t length) {
    ReleaseReply();
    // The deadline counts from the start of the exchange and bounds all of it.
    PlatformDeadline deadline{};
    const PlatformDeadline *limit = nullptr;
    if (gState.ExchangeTimeoutMs != 0) {
        deadline = PlatformDeadlineAfter(gState.ExchangeTimeoutMs);
        limit = &deadline;
    }
    const PlatformSocket socket = PlatformOpenStream();
    gState.ExchangeSocket = socket;
    if (socket == PLATFORM_INVALID_SOCKET) {
        RecordError(ERR_NO_REPLY);
        return false;
    }
    PlatformSetBlocking(socket, limit == nullptr);

    long outcome = PlatformConnect(socket, gState.ManagerEndpoint, limit);
    if (outcome == 0) {
        outcome = SendFrame(socket, frame, length, limit);
    }
    if (outcome == 0) {
        outcome = ReceiveReply(socket, limit);
    }
    // Bytes beyond the declared total stay unread; closing discards them.
    PlatformClose(socket);
    if (outcome != 0) {
        RecordError(outcome == PLATFORM_TIMED_OUT ? ERR_TIMED_OUT : ERR_NO_REPLY);
        return false;
    }
    return true;
}
