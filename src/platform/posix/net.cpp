// Blocking IPv4 TCP sockets over POSIX. A call interrupted by a signal is
// retried, and send never raises SIGPIPE in the host process.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/platform.h"

PlatformSocket PlatformOpenStream() {
    int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return handle < 0 ? PLATFORM_INVALID_SOCKET : handle;
}

// One FIONBIO call clears non-blocking mode, where reading and rewriting the
// descriptor's flags would take two system calls per exchange.
void PlatformSetBlocking(PlatformSocket socket) {
    int nonBlocking = 0;
    (void)::ioctl(socket, FIONBIO, &nonBlocking);
}

bool PlatformConnect(PlatformSocket socket, const PlatformEndpoint &endpoint) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = endpoint.portNetworkOrder;
    std::memcpy(&address.sin_addr, endpoint.address, sizeof endpoint.address);
    int result = ::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    if (result == 0) {
        return true;
    }
    if (errno != EINTR && errno != EINPROGRESS) {
        return false;
    }
    // An interrupted connect goes on in the background; wait for its outcome.
    // poll, not select: a host process may hold more descriptors than an
    // fd_set can name.
    for (;;) {
        pollfd writable{socket, POLLOUT, 0};
        int ready = ::poll(&writable, 1, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            return false;
        }
        return error == 0;
    }
}

long PlatformSend(PlatformSocket socket, const void *bytes, size_t length) {
    for (;;) {
        ssize_t sent = ::send(socket, bytes, length, MSG_NOSIGNAL);
        if (sent >= 0 || errno != EINTR) {
            return static_cast<long>(sent);
        }
    }
}

long PlatformReceive(PlatformSocket socket, void *bytes, size_t length) {
    for (;;) {
        ssize_t received = ::recv(socket, bytes, length, 0);
        if (received >= 0 || errno != EINTR) {
            return static_cast<long>(received);
        }
    }
}

void PlatformClose(PlatformSocket socket) {
    // close is not retried on EINTR: on Linux the descriptor is released anyway.
    (void)::close(socket);
}

uint16_t PlatformHostToNetwork16(uint16_t value) { return htons(value); }
