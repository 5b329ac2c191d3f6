// The service manager's notification socket: a small AF_UNIX datagram
// sender. A state is sent from a socket of its own, made for that datagram
// and closed after it, so that nothing is held between the few states sent.
#include "common/notify.h"

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/descriptor.h"

namespace {

struct NotifyTarget {
    sockaddr_un address{};
    socklen_t length = 0;  // 0: no socket taken
};

// Written once by TakeNotifySocket, before any thread; read afterwards.
NotifyTarget target;

}  // namespace

void TakeNotifySocket() {
    const char *value = std::getenv(NOTIFY_SOCKET_SETTING);
    const std::string name = value != nullptr ? value : "";
    ::unsetenv(NOTIFY_SOCKET_SETTING);
    target = NotifyTarget{};
    if (value == nullptr) {
        return;
    }
    // A path keeps its terminator inside sun_path; an abstract name has none.
    const bool abstract = !name.empty() && name[0] == '@';
    const size_t room = sizeof target.address.sun_path - (abstract ? 0 : 1);
    if ((!abstract && (name.empty() || name[0] != '/')) || name.size() > room || name.size() < 2) {
        std::fprintf(stderr,
                     "korvane-manager: warning: %s is '%s', neither an absolute socket path nor an abstract socket "
                     "name starting with '@'; the service manager is not told when the manager is ready\n",
                     NOTIFY_SOCKET_SETTING, name.c_str());
        return;
    }
    target.address.sun_family = AF_UNIX;
    std::memcpy(target.address.sun_path, name.data(), name.size());
    if (abstract) {
        target.address.sun_path[0] = '\0';
    }
    target.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
}

bool NotifyServiceManager(const char *state) {
    if (target.length == 0) {
        return true;
    }
    Descriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        return false;
    }
    const size_t length = std::strlen(state);
    const ssize_t sent = ::sendto(socket.get(), state, length, MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr *>(&target.address), target.length);
    return sent == static_cast<ssize_t>(length);
}
