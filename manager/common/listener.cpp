// The listening socket.
#include "common/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "wire/frame.h"

namespace {

timeval TimeValue(std::chrono::milliseconds time) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(time.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>(time.count() % 1000 * 1000);
    return value;
}

}  // namespace

Descriptor OpenListener(const ServerOptions &options) {
    Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) {
        return listener;
    }
    const int one = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted connections take these from the listener, so that none is set
    // per connection: replies go out at once, and a client that does not
    // read its reply is dropped after the read time-out. The listener and
    // the accepted sockets are blocking: the accepting workers wait in
    // accept4, and every receive is made with MSG_DONTWAIT.
    ::setsockopt(listener.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval sendTimeout = TimeValue(options.readTimeout);
    ::setsockopt(listener.get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(MANAGER_PORT);
    std::memcpy(&local.sin_addr, options.listen, 4);
    if (::bind(listener.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0) {
        const int saved = errno;
        listener.Close();
        errno = saved;
    }
    return listener;
}

namespace {

// SIGINT and SIGTERM stop; SIGHUP reopens the log and stops nothing.
sigset_t ServiceSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

}  // namespace

void BlockServiceSignals() {
    const sigset_t signals = ServiceSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

Descriptor OpenServiceSignals() {
    BlockServiceSignals();
    const sigset_t signals = ServiceSignals();
    return Descriptor(::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
}
