// A whole buffer sent on a blocking Winsock stream socket of the caller's
// own: the send loop of support/send_all.h over send, at most INT_MAX bytes
// a call.
#include <winsock2.h>

#include <climits>

#include "platform/platform.h"
#include "support/send_all.h"

bool SendAllOnSocket(uintptr_t socket, const void *bytes, size_t length) {
    auto once = [socket](const uint8_t *from, size_t count) -> long {
        const int piece = count > INT_MAX ? INT_MAX : static_cast<int>(count);
        const int sent = ::send(static_cast<SOCKET>(socket), reinterpret_cast<const char *>(from), piece, 0);
        return sent == SOCKET_ERROR ? -1 : sent;
    };
    return SendAll(once, static_cast<const uint8_t *>(bytes), length) == 0;
}
