// Sending a whole buffer: a send that stops short is followed by sends of the
// remainder, so that the peer never waits for bytes that do not come.
#pragma once

#include <cstddef>
#include <cstdint>

// The loop over any send call: send(bytes, length) returns the count it sent
// (at least 1) or a value of 0 or below for a failure. SendAll returns 0 when
// every byte went out, the failing call's negative result, or -1 when a call
// sent nothing.
template <typename Send>
long SendAll(Send &&send, const uint8_t *bytes, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        const long count = send(bytes + sent, length - sent);
        if (count <= 0) {
            return count < 0 ? count : -1;
        }
        sent += static_cast<size_t>(count);
    }
    return 0;
}

// The loop over a socket's own send, SendAllOnSocket, is the platform's
// (platform/platform.h): support includes no system header.
