// IPv4 TCP sockets over POSIX: blocking, or non-blocking with every wait
// bounded by a deadline. A call interrupted by a signal is retried, and send
// never raises SIGPIPE in the host process.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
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

// One FIONBIO call sets the mode, where reading and rewriting the
// descriptor's flags would take two system calls per exchange.
void PlatformSetBlocking(PlatformSocket socket, bool blocking) {
    int nonBlocking = blocking ? 0 : 1;
    (void)::ioctl(socket, FIONBIO, &nonBlocking);
}

namespace {

uint64_t NowMicroseconds() {
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

enum class Wait { Ready, TimedOut, Failed };

// Waits until the socket has events (or an error to report) or, with a
// deadline, until the deadline passes. A poll interrupted by a signal, or one
// that ends early by the clock, is repeated with the time then left. poll,
// not select: a host process may hold more descriptors than an fd_set can
// name.
Wait WaitFor(PlatformSocket socket, short events, const PlatformDeadline *deadline) {
    for (;;) {
        int wait = -1;
        if (deadline != nullptr) {
            const uint64_t now = NowMicroseconds();
            if (now >= deadline->microseconds) {
                return Wait::TimedOut;
            }
            // Rounded up to whole milliseconds, so that no poll ends before
            // the deadline it waits for.
            const uint64_t left = (deadline->microseconds - now + 999) / 1000;
            wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        pollfd ready{socket, events, 0};
        const int result = ::poll(&ready, 1, wait);
        if (result > 0) {
            // For a connect or a send an error or hang-up fails the wait;
            // for a receive, the receive that follows reports it.
            const bool broken = (ready.revents & (POLLERR | POLLHUP)) != 0;
            return broken && events == POLLOUT ? Wait::Failed : Wait::Ready;
        }
        if (result < 0 && errno != EINTR) {
            return Wait::Failed;
        }
    }
}

long WaitOutcome(Wait wait) { return wait == Wait::TimedOut ? PLATFORM_TIMED_OUT : -1; }

// True when a call on a non-blocking socket (one with a deadline) failed
// only because the socket is not ready yet.
bool WouldBlock(const PlatformDeadline *deadline) {
    return deadline != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

PlatformDeadline PlatformDeadlineAfter(uint32_t milliseconds) {
    return PlatformDeadline{NowMicroseconds() + static_cast<uint64_t>(milliseconds) * 1000u};
}

long PlatformConnect(PlatformSocket socket, const PlatformEndpoint &endpoint,
                     const PlatformDeadline *deadline) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = endpoint.portNetworkOrder;
    std::memcpy(&address.sin_addr, endpoint.address, sizeof endpoint.address);
    if (::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        return 0;
    }
    if (errno != EINTR && errno != EINPROGRESS) {
        return -1;
    }
    // A non-blocking connect under way is left to the first send: sending on
    // a socket whose handshake is not done yet fails with EAGAIN, and the
    // send then waits for it within the same deadline, or fails with the
    // connect's own error. On loopback the handshake is usually done by
    // then, so no wait is made at all.
    if (deadline != nullptr) {
        return 0;
    }
    // An interrupted blocking connect goes on in the background; wait for its
    // outcome. Writable without an error or hang-up means connected, so no
    // SO_ERROR query is needed.
    const Wait wait = WaitFor(socket, POLLOUT, nullptr);
    return wait == Wait::Ready ? 0 : WaitOutcome(wait);
}

namespace {

// Runs one send or receive until it moves bytes, fails, or (with a deadline)
// the socket stays not ready until the deadline passes. A call interrupted
// by a signal is retried at once.
template <typename Transfer>
long TransferWhenReady(PlatformSocket socket, short events, const PlatformDeadline *deadline, Transfer transfer) {
    for (;;) {
        const ssize_t moved = transfer();
        if (moved >= 0) {
            return static_cast<long>(moved);
        }
        if (errno == EINTR) {
            continue;
        }
        if (!WouldBlock(deadline)) {
            return -1;
        }
        const Wait wait = WaitFor(socket, events, deadline);
        if (wait != Wait::Ready) {
            return WaitOutcome(wait);
        }
    }
}

}  // namespace

long PlatformSend(PlatformSocket socket, const void *bytes, size_t length,
                  const PlatformDeadline *deadline) {
    return TransferWhenReady(socket, POLLOUT, deadline, [&] { return ::send(socket, bytes, length, MSG_NOSIGNAL); });
}

long PlatformReceive(PlatformSocket socket, void *bytes, size_t length,
                     const PlatformDeadline *deadline) {
    return TransferWhenReady(socket, POLLIN, deadline, [&] { return ::recv(socket, bytes, length, 0); });
}

void PlatformClose(PlatformSocket socket) {
    // close is not retried on EINTR: on Linux the descriptor is released anyway.
    (void)::close(socket);
}

uint16_t PlatformHostToNetwork16(uint16_t value) { return htons(value); }
