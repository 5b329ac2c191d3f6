// The control socket: made by serve, reached by the store commands.
#include "control/control_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "common/files.h"
#include "common/log.h"
#include "control/store_requests.h"
#include "support/hidden.h"

namespace {

// A peer that sends or reads nothing holds the channel this long at most.
constexpr int EXCHANGE_TIMEOUT_S = 10;
// A command waits this long for a reply: a backup of a large store, or a
// change waiting for the store's lock, takes a while.
constexpr int REPLY_TIMEOUT_S = 60;

// The address of the socket at path. A path longer than sun_path holds is
// reached through its folder, opened and held in *folder
// (/proc/self/fd/N/NAME).
bool SocketAddress(const std::string &path, Descriptor *folder, sockaddr_un *address, std::string *error) {
    *address = {};
    address->sun_family = AF_UNIX;
    std::string name = path;
    if (name.size() >= sizeof address->sun_path) {
        folder->Reset(::open(FolderOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder->valid()) {
            *error = "cannot open the folder of " + path + ": " + std::strerror(errno);
            return false;
        }
        const size_t slash = path.find_last_of('/');
        name = "/proc/self/fd/" + std::to_string(folder->get()) + "/" + path.substr(slash + 1);
        if (name.size() >= sizeof address->sun_path) {
            *error = "the name of " + path + " is too long for a socket";
            return false;
        }
    }
    std::memcpy(address->sun_path, name.c_str(), name.size() + 1);
    return true;
}

void SetTimeouts(int socket, int seconds) {
    const timeval limit{seconds, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The path for the log, its hidden characters escaped.
std::string Shown(const std::string &path) {
    std::string shown;
    AppendEscaped(shown, path, EscapeForm::Message);
    return shown;
}

}  // namespace

std::string ControlSocketPath(const std::string &db) {
    return db + ".control";
}

ControlChannel::ControlChannel() : stop_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ControlChannel::~ControlChannel() {
    Close();
}

bool ControlChannel::Open(const std::string &db, std::string *error) {
    const std::string path = ControlSocketPath(db);
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            *error = path + " is in the way of the store's control socket: it is no socket; remove it";
            return false;
        }
        ::unlink(path.c_str());
    }
    Descriptor folder;
    sockaddr_un address{};
    if (!stop_.valid() || !SocketAddress(path, &folder, &address, error)) {
        if (error->empty()) *error = std::strerror(errno);
        return false;
    }
    listener_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Made 0600 from the start: no other user may connect at any moment.
    const mode_t previous = ::umask(0177);
    const bool bound =
        listener_.valid() && ::bind(listener_.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::umask(previous);
    if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(listener_.get(), 16) != 0) {
        *error = "cannot make the control socket " + path + ": " + std::strerror(errno);
        if (bound) ::unlink(path.c_str());
        listener_.Close();
        return false;
    }
    path_ = path;
    return true;
}

void ControlChannel::Start(Store &store) {
    if (listener_.valid() && !thread_.joinable()) {
        thread_ = std::thread([this, &store] { Serve(store); });
    }
}

void ControlChannel::Close() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        const ssize_t written = ::write(stop_.get(), &one, sizeof one);
        (void)written;
        thread_.join();
    }
    if (listener_.valid()) {
        listener_.Close();
        ::unlink(path_.c_str());
    }
}

void ControlChannel::Serve(Store &store) {
    for (;;) {
        pollfd ready[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            LogLine("control: cannot wait for requests: %s", std::strerror(errno));
            return;
        }
        if ((ready[1].revents & POLLIN) != 0) {
            return;
        }
        Descriptor connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.valid()) {
            AnswerConnection(store, connection.get());
        }
    }
}

void ControlChannel::AnswerConnection(Store &store, int connection) {
    SetTimeouts(connection, EXCHANGE_TIMEOUT_S);
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool known = ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    // The request is read before any answer, a refusal too: the peer has
    // sent it whole when it reads the reply, and never finds the
    // connection closed under its request.
    std::string bytes;
    ControlRequest request;
    const bool whole = ReceiveMessage(connection, CONTROL_REQUEST_LIMIT, &bytes);
    ControlReply reply;
    if (!known) {
        reply.refused = true;
        reply.text = std::string("cannot tell who asks: ") + std::strerror(errno);
    } else if (peer.uid != ::geteuid() && peer.uid != 0) {
        // The mode of the socket keeps others out; this holds even when
        // the mode was changed.
        reply.refused = true;
        reply.text = "the manager serving " + Shown(path_) + " takes requests from " + UserText(::geteuid()) +
                     " and root only, not from " + UserText(peer.uid);
        LogLine("control: refused a request of %s (pid %ld)", UserText(peer.uid).c_str(), static_cast<long>(peer.pid));
    } else if (!whole || !DecodeRequest(bytes, &request)) {
        LogLine("control: a malformed request of %s (pid %ld)", UserText(peer.uid).c_str(),
                static_cast<long>(peer.pid));
        return;
    } else {
        reply = AnswerRequest(store, request);
        LogLine("control: %s by %s (pid %ld): %s", VerbName(request.verb), UserText(peer.uid).c_str(),
                static_cast<long>(peer.pid),
                reply.refused                     ? "refused"
                : reply.result == StoreResult::Ok ? "done"
                                                  : "not done");
    }
    if (!SendMessage(connection, EncodeReply(reply))) {
        LogLine("control: the reply could not be sent");
    }
}

AskOutcome AskServe(const std::string &db, const ControlRequest &request, ControlReply *reply, std::string *error) {
    const std::string path = ControlSocketPath(db);
    Descriptor folder;
    sockaddr_un address{};
    if (!SocketAddress(path, &folder, &address, error)) {
        return AskOutcome::NotServed;
    }
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        *error = std::string("cannot make a socket: ") + std::strerror(errno);
        return AskOutcome::Failed;
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // No socket, or one that a serve which ended left behind.
        if (errno == ENOENT || errno == ECONNREFUSED) {
            return AskOutcome::NotServed;
        }
        *error = "cannot reach the manager serving " + db + " through " + path + ": " + std::strerror(errno);
        return AskOutcome::Failed;
    }
    SetTimeouts(socket.get(), REPLY_TIMEOUT_S);
    std::string bytes;
    if (!SendMessage(socket.get(), EncodeRequest(request)) ||
        !ReceiveMessage(socket.get(), CONTROL_REPLY_LIMIT, &bytes) || !DecodeReply(bytes, reply)) {
        *error = "the manager serving " + db + " gave no answer through " + path +
                 "; whether the command was carried out is unknown";
        return AskOutcome::Failed;
    }
    return AskOutcome::Answered;
}
