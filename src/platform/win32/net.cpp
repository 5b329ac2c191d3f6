// IPv4 TCP sockets over Winsock 2.2: blocking, or non-blocking with every
// wait bounded by a deadline. The handles are made non-inheritable, so that a
// child process started by the host never holds a connection of the library
// open.
#include <winsock2.h>
#include <windows.h>

#include <climits>
#include <cstring>

#include "platform/platform.h"

static_assert(sizeof(PlatformSocket) == sizeof(SOCKET));
static_assert(PLATFORM_INVALID_SOCKET == INVALID_SOCKET);

namespace {

// One call may move at most INT_MAX bytes; the exchange sends the rest.
int CallLength(size_t length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

uint64_t NowMicroseconds() {
    static const uint64_t frequency = [] {
        LARGE_INTEGER value;
        (void)::QueryPerformanceFrequency(&value);
        return static_cast<uint64_t>(value.QuadPart);
    }();
    LARGE_INTEGER counter;
    (void)::QueryPerformanceCounter(&counter);
    const auto ticks = static_cast<uint64_t>(counter.QuadPart);
    return ticks / frequency * 1000000u + ticks % frequency * 1000000u / frequency;
}

enum class Wait { Ready, TimedOut, Failed };

// Waits until the socket is readable or writable or, with a deadline, until
// the deadline passes; a wait that ends early by the clock is repeated with
// the time then left. select, not WSAPoll: WSAPoll does not report a failed
// connect on many Windows versions, and a Winsock fd_set lists handles, so
// any handle fits. A connect that failed shows in the exception set.
Wait WaitFor(SOCKET socket, bool writable, const PlatformDeadline *deadline) {
    for (;;) {
        timeval left{};
        timeval *limit = nullptr;
        if (deadline != nullptr) {
            const uint64_t now = NowMicroseconds();
            if (now >= deadline->microseconds) {
                return Wait::TimedOut;
            }
            const uint64_t rest = deadline->microseconds - now;
            const uint64_t seconds = rest / 1000000u;
            left.tv_sec = seconds > LONG_MAX ? LONG_MAX : static_cast<long>(seconds);
            left.tv_usec = static_cast<long>(rest % 1000000u);
            limit = &left;
        }
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(socket, &ready);
        fd_set failed;
        FD_ZERO(&failed);
        FD_SET(socket, &failed);
        const int result = ::select(0, writable ? nullptr : &ready, writable ? &ready : nullptr, &failed, limit);
        if (result == SOCKET_ERROR) {
            return Wait::Failed;
        }
        if (result > 0) {
            return FD_ISSET(socket, &failed) ? Wait::Failed : Wait::Ready;
        }
    }
}

long WaitOutcome(Wait wait) { return wait == Wait::TimedOut ? PLATFORM_TIMED_OUT : -1; }

// Runs one send or receive until it moves bytes, fails, or (with a deadline)
// the socket stays not ready until the deadline passes.
template <typename Transfer>
long TransferWhenReady(SOCKET socket, bool writable, const PlatformDeadline *deadline, Transfer transfer) {
    for (;;) {
        const int moved = transfer();
        if (moved != SOCKET_ERROR) {
            return moved;
        }
        if (deadline == nullptr || ::WSAGetLastError() != WSAEWOULDBLOCK) {
            return -1;
        }
        const Wait wait = WaitFor(socket, writable, deadline);
        if (wait != Wait::Ready) {
            return WaitOutcome(wait);
        }
    }
}

}  // namespace

// The socket is made non-inheritable as it is made (WSA_FLAG_NO_HANDLE_INHERIT,
// Windows 7 SP1 and later), in one call; a system without the flag refuses
// it, and then the handle is marked after it is made. Under Wine each call
// into the socket layer costs as much as a tenth of a loopback exchange.
PlatformSocket PlatformOpenStream() {
    SOCKET handle = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) {
        handle = ::socket(AF_INET, SOCK_STREAM, 0);
        if (handle != INVALID_SOCKET) {
            (void)::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
        }
    }
    return handle;
}

// Winsock makes every socket blocking, so a socket just opened needs a call
// only for the non-blocking mode: one ioctlsocket(FIONBIO).
void PlatformSetBlocking(PlatformSocket socket, bool blocking) {
    if (blocking) {
        return;
    }
    u_long nonBlocking = 1;
    (void)::ioctlsocket(socket, FIONBIO, &nonBlocking);
}

PlatformDeadline PlatformDeadlineAfter(uint32_t milliseconds) {
    return PlatformDeadline{NowMicroseconds() + static_cast<uint64_t>(milliseconds) * 1000u};
}

long PlatformConnect(PlatformSocket socket, const PlatformEndpoint &endpoint, const PlatformDeadline *deadline) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = endpoint.portNetworkOrder;
    std::memcpy(&address.sin_addr, endpoint.address, sizeof endpoint.address);
    if (::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        return 0;
    }
    if (deadline == nullptr || ::WSAGetLastError() != WSAEWOULDBLOCK) {
        return -1;
    }
    // Winsock fails a send on a socket whose connect is still under way
    // (WSAENOTCONN) rather than letting it wait, so the connect's outcome is
    // awaited here, within the same deadline.
    const Wait wait = WaitFor(socket, true, deadline);
    if (wait != Wait::Ready) {
        return WaitOutcome(wait);
    }
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &size) != 0) {
        return -1;
    }
    return error == 0 ? 0 : -1;
}

long PlatformSend(PlatformSocket socket, const void *bytes, size_t length, const PlatformDeadline *deadline) {
    return TransferWhenReady(socket, true, deadline,
                [&] { return ::send(socket, static_cast<const char *>(bytes), CallLength(length), 0); });
}

long PlatformReceive(PlatformSocket socket, void *bytes, size_t length, const PlatformDeadline *deadline) {
    return TransferWhenReady(socket, false, deadline,
                [&] { return ::recv(socket, static_cast<char *>(bytes), CallLength(length), 0); });
}

void PlatformClose(PlatformSocket socket) { (void)::closesocket(socket); }

uint16_t PlatformHostToNetwork16(uint16_t value) { return htons(value); }
