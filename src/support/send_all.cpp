/*
 * Adapts the platform's send call to the SendAll loop, which supplies the remainder again after a
 * short send.
 */
#include "support/send_all.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <cerrno>
#endif

#include <climits>

bool SendAllOnSocket(uintptr_t socket, const void *bytes, size_t length) {
    auto once = [socket](const uint8_t *from, size_t count) -> long {
#if defined(_WIN32)
        // Winsock takes an int count, so a longer buffer is cut here and SendAll asks for the
        // rest.
        const int piece = count > INT_MAX ? INT_MAX : static_cast<int>(count);
        const int sent = send(static_cast<SOCKET>(socket), reinterpret_cast<const char *>(from), piece, 0);
        return sent == SOCKET_ERROR ? -1 : sent;
#else
        for (;;) {
            const ssize_t sent = send(static_cast<int>(socket), from, count, MSG_NOSIGNAL);
            // errno means something only after a negative result, so sent is tested first.
            if (sent >= 0 || errno != EINTR) {
                return static_cast<long>(sent);
            }
        }
#endif
    };
    return SendAll(once, static_cast<const uint8_t *>(bytes), length) == 0;
}
