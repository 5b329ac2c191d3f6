// One connection attempt of the tool's own to the manager's port, to say why
// a login got no usable reply: nothing listens, no route, no answer.
#include "cli.h"

#include "wire/frame.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cli {

namespace {

// The longest the attempt waits, when the time-out allows that much.
constexpr long long PROBE_MAX_MS = 3000;

std::string dotted(const std::array<std::uint8_t, 4> &address) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

// Waits until the connection is made or refused; returns its error, or
// ETIMEDOUT when `bound_ms` passed first.
int wait_connected(int fd, long long bound_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ETIMEDOUT;
        pollfd ready = {fd, POLLOUT, 0};
        const int got = ::poll(&ready, 1, static_cast<int>(left));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return ETIMEDOUT;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
        return error;
    }
}

int attempt(const std::array<std::uint8_t, 4> &address, long long bound_ms) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(MANAGER_PORT);
    std::memcpy(&where.sin_addr.s_addr, address.data(), 4);
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&where), sizeof where) != 0)
        error = errno == EINPROGRESS ? wait_connected(fd, bound_ms) : errno;
    ::close(fd);
    return error;
}

} // namespace

std::string probe_connection(const std::array<std::uint8_t, 4> &address, long long timeout_ms) {
    const long long bound_ms = timeout_ms > 0 ? std::min(timeout_ms, PROBE_MAX_MS) : PROBE_MAX_MS;
    const std::string shown = dotted(address);
    const int error = attempt(address, bound_ms);
    switch (error) {
    case 0: return {};
    case ECONNREFUSED:
        return "connection refused: nothing listens on " + shown + " port " + std::to_string(MANAGER_PORT);
    case ENETUNREACH:
    case EHOSTUNREACH: return "no route to " + shown;
    case ETIMEDOUT: {
        std::ostringstream seconds;
        seconds << static_cast<double>(bound_ms) / 1000.0;
        return shown + " did not answer within " + seconds.str() + " s";
    }
    default:
        return "connecting to " + shown + " port " + std::to_string(MANAGER_PORT) + " failed: " +
               std::strerror(error);
    }
}

} // namespace cli
