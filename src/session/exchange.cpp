// One request frame out, one reply frame back, on a fresh connection.
#include "session/exchange.h"

#include <cstring>

#include "session/state.h"

void ReleaseReply() {
    if (gState.ReplyFrame != nullptr) {
        PlatformRelease(gState.ReplyFrame);
    }
    gState.ReplyFrame = nullptr;
    gState.ReplyLength = 0;
}

// Sends the whole frame. A send that stops short is followed by sends of the
// remainder, so that the manager never waits for bytes that do not come.
static bool SendFrame(PlatformSocket socket, const uint8_t *frame, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        long count = PlatformSend(socket, frame + sent, length - sent);
        if (count <= 0) {
            return false;
        }
        sent += static_cast<size_t>(count);
    }
    return true;
}

// Reads the body of a reply whose header is already held; true when all of
// total bytes arrived.
static bool ReceiveBody(PlatformSocket socket, uint8_t *reply, size_t total) {
    size_t held = FRAME_HEADER_SIZE;
    while (held < total) {
        long count = PlatformReceive(socket, reply + held, total - held);
        if (count <= 0) {
            return false;
        }
        held += static_cast<size_t>(count);
    }
    return true;
}

bool ExchangeFrame(const uint8_t *frame, size_t length) {
    ReleaseReply();
    PlatformSocket socket = PlatformOpenStream();
    gState.ExchangeSocket = socket;
    if (socket == PLATFORM_INVALID_SOCKET) {
        return false;
    }
    PlatformSetBlocking(socket);

    bool result = false;
    uint8_t header[FRAME_HEADER_SIZE];
    // The header must arrive in one receive: it is not gathered across calls.
    if (PlatformConnect(socket, gState.ManagerEndpoint) && SendFrame(socket, frame, length) &&
        PlatformReceive(socket, header, FRAME_HEADER_SIZE) == static_cast<long>(FRAME_HEADER_SIZE)) {
        size_t total = FrameTotalLength(header);
        if (total >= FRAME_HEADER_SIZE) {
            auto *reply = static_cast<uint8_t *>(PlatformAllocate(total));
            if (reply != nullptr) {
                // No zero fill: a reply is handed on only when receives wrote
                // every byte after the header, and is released otherwise.
                std::memcpy(reply, header, FRAME_HEADER_SIZE);
                if (ReceiveBody(socket, reply, total)) {
                    gState.ReplyFrame = reply;
                    gState.ReplyLength = total;
                    result = true;
                } else {
                    PlatformRelease(reply);
                }
            }
        }
    }
    // Bytes beyond the declared total stay unread; closing discards them.
    PlatformClose(socket);
    return result;
}
