/*
 * Answers request frames on a loopback socket with replies built beforehand. The constructor fills
 * the reply buffers, binds a leased address and only then starts the one serving thread, which
 * takes a connection, reads one frame, sends the reply picked by command code and closes. Callers
 * steer that thread through atomics for the entry counts and recording, and recordLock_ guards the
 * kept requests. The destructor has to wake and join the thread before the listener is closed.
 */
#include "responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace bench {

// A failed bind or listen closes the socket and moves on to another lease, while a socket that
// cannot be made at all gives up at once. The caller owns the descriptor returned.
int BindLoopback(test_net::Lease *lease) {
    // A program that takes no leases may bind the lease's address first:
    // then the next lease is tried.
    for (unsigned attempt = 0; attempt < 20; ++attempt) {
        *lease = test_net::TakeAddress();
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0) {
            return -1;
        }
        int one = 1;
        (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(MANAGER_PORT);
        std::memcpy(&address.sin_addr, lease->ip().data(), 4);
        if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            ::listen(listener, 512) == 0) {
            return listener;
        }
        ::close(listener);
    }
    return -1;
}

// Loops because a stream may hand over a frame in pieces. An interrupted call is repeated; end of
// stream before length bytes counts as failure.
static bool ReadAll(int socket, uint8_t *bytes, size_t length) {
    size_t held = 0;
    while (held < length) {
        ssize_t count = ::recv(socket, bytes + held, length - held, 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        held += static_cast<size_t>(count);
    }
    return true;
}

bool ReadRequest(int socket, frames::Bytes *request) {
    request->resize(FRAME_HEADER_SIZE);
    if (!ReadAll(socket, request->data(), FRAME_HEADER_SIZE)) {
        return false;
    }
    const size_t total = FrameTotalLength(request->data());
    // A declared total shorter than the header would make the subtraction below wrap round to a
    // huge length.
    if (total < FRAME_HEADER_SIZE) {
        return false;
    }
    request->resize(total);
    return ReadAll(socket, request->data() + FRAME_HEADER_SIZE, total - FRAME_HEADER_SIZE);
}

bool SendAll(int socket, const uint8_t *bytes, size_t length) {
    return SendAllOnSocket(static_cast<uintptr_t>(socket), bytes, length);
}

Responder::Responder(bool oldManager) {
    using namespace frames;
    const Ends &ends = MANAGER_TO_CLIENT;
    probe_ = ManagerInfo(1, oldManager ? std::array<uint8_t, 4>{5, 9, 9, 9} : std::array<uint8_t, 4>{7, 0, 0, 0}, ends);
    login_ = LoginReply(1, ends);
    logout_ = Ack(MSG_ADMIN_ACK, ADMIN_ACK_OP_LOGOUT, 1, ends);
    add_ = Ack(MSG_ACK, ACK_OP_ADD_USER, 1, ends);
    update_ = Ack(MSG_ACK, ACK_OP_UPDATE_USER, 1, ends);
    delete_ = Ack(MSG_ACK, ACK_OP_DELETE_USER, 1, ends);
    clear_ = Ack(MSG_ACK, ACK_OP_CLEAR_RIGHTS, 1, ends);
    control_ = RightsControl("", 1, ends);
    // The index is the entry count, so servers_[0] is the empty list with its status byte and
    // servers_[n] holds n entries; hence the inclusive bound.
    for (size_t n = 0; n <= SERVER_LIST_MAX; ++n) {
        servers_.push_back(List(MSG_SERVER_LIST, n, 1, ends));
        rights_.push_back(RightsTable("", n, 1, ends));
    }
    for (size_t n = 0; n <= USER_LIST_MAX; ++n) {
        users_.push_back(List(MSG_USER_LIST, n, 1, ends));
    }
    listener_ = BindLoopback(&lease_);
    ip_ = lease_.ip();
    if (listener_ < 0) {
        std::perror("responder: bind");
        std::abort();
    }
    thread_ = std::thread([this] { Serve(); });
}

Responder::~Responder() {
    // The flag is set first, then the shutdown wakes a thread blocked in accept4, which leaves its
    // loop. Closing waits for the join, so the descriptor's number cannot be reused while the
    // thread still accepts on it.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
}

frames::Bytes Responder::LastRequest(uint8_t command) const {
    std::lock_guard<std::mutex> lock(recordLock_);
    return last_[command];
}

// The reference returned may point to scratch or to a table rewritten in place, so the reply has
// to be sent before the next call.
const frames::Bytes &Responder::ReplyTo(frames::Bytes &request, frames::Bytes &scratch) {
    static const frames::Bytes nothing;
    switch (request[FRAME_COMMAND]) {
    case MSG_MANAGER_INFO_QUERY:
        return probe_;
    case MSG_LOGIN:
        return login_;
    case MSG_LOGOUT:
        return logout_;
    case MSG_ADD_USER:
        return add_;
    case MSG_UPDATE_USER:
        return update_;
    case MSG_DELETE_USER:
        return delete_;
    case MSG_RIGHTS_TABLE:
        if (request.size() < RIGHTS_TABLE_NAME + NAME_FIELD_SIZE) return nothing;
        scratch = control_;
        std::memcpy(scratch.data() + RIGHTS_CONTROL_NAME, request.data() + RIGHTS_TABLE_NAME, NAME_FIELD_SIZE);
        return scratch;
    case MSG_RIGHTS_CONTROL:
        if (request.size() < RIGHTS_CONTROL_REQUEST_SIZE) return nothing;
        if (request[RIGHTS_CONTROL_MODE] == RIGHTS_MODE_CLEAR) return clear_;
        {
            // The name echo is written into the prepared table in place.
            frames::Bytes &table = rights_[rightsCount_];
            // Saves copying the whole table; it needs no lock because only the serving thread
            // touches rights_ once the constructor is done.
            std::memcpy(table.data() + RIGHTS_TABLE_NAME, request.data() + RIGHTS_CONTROL_NAME, NAME_FIELD_SIZE);
            return table;
        }
    case MSG_LIST_QUERY:
        if (request.size() <= LIST_QUERY_SELECTOR) return nothing;
        return request[LIST_QUERY_SELECTOR] == LIST_SELECT_USERS ? users_[userCount_] : servers_[serverCount_];
    default:
        return nothing;
    }
}

void Responder::Serve() {
    frames::Bytes request;
    frames::Bytes scratch;
    request.reserve(REQUEST_BUFFER_SIZE);
    while (!stopping_) {
        int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            // An interrupted wait or a client that gave up before being accepted is no reason to
            // stop; other errors, such as that from the destructor's shutdown, end the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;
        }
        if (ReadRequest(connection, &request)) {
            if (recording_) {
                std::lock_guard<std::mutex> lock(recordLock_);
                last_[request[FRAME_COMMAND]] = request;
            }
            const frames::Bytes &reply = ReplyTo(request, scratch);
            (void)SendAll(connection, reply.data(), reply.size());
            ++served_;
        }
        ::close(connection);
    }
}

}  // namespace bench
