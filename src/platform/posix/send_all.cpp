// A whole buffer sent on a blocking stream socket of the caller's own: the
// send loop of support/send_all.h over send(2) with MSG_NOSIGNAL, so that a
// peer that went away never raises SIGPIPE in the sending process.
#include <sys/socket.h>
#include <cerrno>

#include "platform/platform.h"
#include "support/send_all.h"

bool SendAllOnSocket(uintptr_t socket, const void *bytes, size_t length) {
    auto once = [socket](const uint8_t *from, size_t count) -> long {
        for (;;) {
            const ssize_t sent = ::send(static_cast<int>(socket), from, count, MSG_NOSIGNAL);
            if (sent >= 0 || errno != EINTR) {
                return static_cast<long>(sent);
            }
        }
    };
    return SendAll(once, static_cast<const uint8_t *>(bytes), length) == 0;
}
