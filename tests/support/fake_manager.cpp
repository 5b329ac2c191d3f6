// The scriptable stand-in for the manager. One background thread accepts the
// connections on the manager's own loopback address one after the other,
// reads each request by its frame header, records it and answers with the
// next step of the script. Every wait is bounded, so a misbehaving library can
// slow a test down but never hang it.
#include "support/fake_manager.h"

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "platform/platform.h"
#include "support/hex.h"
#include "support/test_os.h"
#include "wire/frame.h"

namespace fake {

namespace {

// The socket calls of the two systems under one set of names.
#if defined(_WIN32)
using Handle = SOCKET;
constexpr Handle NO_HANDLE = INVALID_SOCKET;
constexpr int SHUT_SEND = SD_SEND;
constexpr int IN_USE = WSAEADDRINUSE;
constexpr int NOT_AVAILABLE = WSAEADDRNOTAVAIL;
constexpr int INTERRUPTED = WSAEINTR;
constexpr int IN_PROGRESS = WSAEWOULDBLOCK;  // a non-blocking connect under way
int LastError() {
    return ::WSAGetLastError();
}
int Poll(pollfd *ready, int milliseconds) {
    return ::WSAPoll(ready, 1, milliseconds);
}
void CloseSocket(Handle handle) {
    (void)::closesocket(handle);
}
// The fake manager holds a Winsock start-up of its own for the life of the
// process, apart from the library's.
bool StartSockets() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
Handle OpenSocket(bool nonBlocking) {
    if (!StartSockets()) {
        return NO_HANDLE;
    }
    Handle handle = ::socket(AF_INET, SOCK_STREAM, 0);
    if (handle != NO_HANDLE && nonBlocking) {
        u_long on = 1;
        (void)::ioctlsocket(handle, FIONBIO, &on);
    }
    return handle;
}
Handle Accept(Handle listener) {
    Handle handle = ::accept(listener, nullptr, nullptr);
    if (handle != NO_HANDLE) {
        u_long off = 0;  // an accepted socket inherits the listener's mode
        (void)::ioctlsocket(handle, FIONBIO, &off);
    }
    return handle;
}
#else
using Handle = int;
constexpr Handle NO_HANDLE = -1;
constexpr int SHUT_SEND = SHUT_WR;
constexpr int SHUT_BOTH = SHUT_RDWR;
constexpr int IN_USE = EADDRINUSE;
constexpr int NOT_AVAILABLE = EADDRNOTAVAIL;
constexpr int INTERRUPTED = EINTR;
constexpr int IN_PROGRESS = EINPROGRESS;  // a non-blocking connect under way
int LastError() {
    return errno;
}
int Poll(pollfd *ready, int milliseconds) {
    return ::poll(ready, 1, milliseconds);
}
void CloseSocket(Handle handle) {
    (void)::close(handle);
}
Handle OpenSocket(bool nonBlocking) {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}
Handle Accept(Handle listener) {
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}
#endif

using Clock = std::chrono::steady_clock;

constexpr int BIND_TRIES = 20;
constexpr auto REQUEST_READ_LIMIT = std::chrono::seconds(5);
constexpr auto SPLIT_PAUSE = std::chrono::milliseconds(150);
constexpr auto PEER_CLOSE_LIMIT = std::chrono::seconds(3);
constexpr auto HOLD_LIMIT = std::chrono::seconds(20);
constexpr int POLL_SLICE_MS = 20;

sockaddr_in SocketAddress(const std::array<uint8_t, 4> &address) {
    sockaddr_in result;
    std::memset(&result, 0, sizeof result);
    result.sin_family = AF_INET;
    result.sin_port = htons(MANAGER_PORT);
    std::memcpy(&result.sin_addr, address.data(), 4);
    return result;
}

// Takes an address of the tests' range (support/test_net.h) and binds (and,
// when listen is set, listens on) its port 9734. A program that takes no
// leases may bind the address between the lease's probe and this bind: then
// the next lease is tried, a bounded number of times. Returns the socket, or
// NO_HANDLE; *lease holds the address for as long as the socket is wanted.
Handle BindFreeAddress(bool listenOn, test_net::Lease *lease, int backlog = 16) {
    for (int attempt = 0; attempt < BIND_TRIES; ++attempt) {
        *lease = test_net::TakeAddress();
        // The listener does not block: accept after a poll must not wait
        // for a connection that was reset in between.
        Handle handle = OpenSocket(listenOn);
        if (handle == NO_HANDLE) {
            return NO_HANDLE;
        }
#if !defined(_WIN32)
        // (On Windows the option would let another socket take the address.)
        if (listenOn) {
            int one = 1;
            (void)::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
#endif
        sockaddr_in socketAddress = SocketAddress(lease->ip());
        if (::bind(handle, reinterpret_cast<const sockaddr *>(&socketAddress), sizeof socketAddress) == 0 &&
            (!listenOn || ::listen(handle, backlog) == 0)) {
            return handle;
        }
        int error = LastError();
        CloseSocket(handle);
        if (error != IN_USE && error != NOT_AVAILABLE) {
            return NO_HANDLE;
        }
    }
    return NO_HANDLE;
}

// Milliseconds left until deadline, at most one poll slice.
int SliceUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    return left < POLL_SLICE_MS ? static_cast<int>(left) : POLL_SLICE_MS;
}

// False when the peer is gone (or another error ends the send).
bool SendAll(Handle handle, const uint8_t *bytes, size_t length) {
    return SendAllOnSocket(static_cast<uintptr_t>(handle), bytes, length);
}

// True when the peer has closed its side (or reset): a trickle stops there.
bool PeerClosed(Handle handle) {
    pollfd ready{handle, POLLIN, 0};
    if (Poll(&ready, 0) <= 0) {
        return false;
    }
    if ((ready.revents & (POLLHUP | POLLERR)) != 0) {
        return true;
    }
    // Readable: the peek does not wait.
    char probe;
    return ::recv(handle, &probe, 1, MSG_PEEK) == 0;
}

}  // namespace

Step Reply(Bytes bytes) {
    Step step;
    step.kind = Step::Kind::Reply;
    step.bytes = std::move(bytes);
    return step;
}

Step SplitHeader(Bytes bytes, size_t split) {
    Step step;
    step.kind = Step::Kind::SplitHeader;
    step.bytes = std::move(bytes);
    step.split = split;
    return step;
}

Step CloseAfter(Bytes bytes, size_t split) {
    Step step;
    step.kind = Step::Kind::CloseAfter;
    step.bytes = std::move(bytes);
    step.split = split;
    return step;
}

Step NoReply() {
    Step step;
    step.kind = Step::Kind::NoReply;
    return step;
}

Step Hold() {
    Step step;
    step.kind = Step::Kind::Hold;
    return step;
}

Step Late(Bytes bytes, std::chrono::milliseconds pause) {
    Step step;
    step.kind = Step::Kind::Late;
    step.bytes = std::move(bytes);
    step.pause = pause;
    return step;
}

Step Trickle(Bytes bytes, size_t split, std::chrono::milliseconds pause) {
    Step step;
    step.kind = Step::Kind::Trickle;
    step.bytes = std::move(bytes);
    step.split = split;
    step.pause = pause;
    return step;
}

struct FakeManager::Impl {
    test_net::Lease lease;
    std::array<uint8_t, 4> address{};
    Handle listener = NO_HANDLE;
    bool listening = false;  // guarded by mutex

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<Step> script;
    std::function<Bytes(const Bytes &)> answer;
    std::vector<Bytes> requests;
    size_t connections = 0;
    bool released = false;
    bool stopping = false;

    std::thread server;

    bool Stopping() {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    }

    // Waits pause, or less when the manager is being destroyed; false then.
    bool Pause(std::chrono::milliseconds pause) {
        std::unique_lock<std::mutex> lock(mutex);
        return !changed.wait_for(lock, pause, [this] { return stopping; });
    }

    // Reads up to want bytes into out, gathering across receives, until the
    // deadline, the peer's close or an error.
    bool ReadExactly(Handle handle, uint8_t *out, size_t want, size_t *got, Clock::time_point deadline) {
        while (*got < want) {
            if (Stopping()) {
                return false;
            }
            pollfd ready{handle, POLLIN, 0};
            int slice = SliceUntil(deadline);
            if (slice == 0) {
                return false;
            }
            int result = Poll(&ready, slice);
            if (result < 0 && LastError() != INTERRUPTED) {
                return false;
            }
            if (result <= 0) {
                continue;
            }
            auto count = ::recv(handle, reinterpret_cast<char *>(out + *got), static_cast<int>(want - *got), 0);
            if (count < 0 && LastError() == INTERRUPTED) {
                continue;
            }
            if (count <= 0) {
                return false;
            }
            *got += static_cast<size_t>(count);
        }
        return true;
    }

    // The request as its header declares it: 20 bytes, then the rest.
    Bytes ReadRequest(Handle handle) {
        Clock::time_point deadline = Clock::now() + REQUEST_READ_LIMIT;
        Bytes request(FRAME_HEADER_SIZE);
        size_t got = 0;
        if (!ReadExactly(handle, request.data(), FRAME_HEADER_SIZE, &got, deadline)) {
            request.resize(got);
            return request;
        }
        size_t total = FrameTotalLength(request.data());
        if (total <= FRAME_HEADER_SIZE) {
            return request;
        }
        request.resize(total);
        ReadExactly(handle, request.data(), total, &got, deadline);
        request.resize(got);
        return request;
    }

    // Ends our side and waits (bounded) for the library to close its side,
    // so the reply is never cut short by a reset of ours.
    void Finish(Handle handle) {
        (void)::shutdown(handle, SHUT_SEND);
        Clock::time_point deadline = Clock::now() + PEER_CLOSE_LIMIT;
        uint8_t sink[512];
        while (!Stopping()) {
            int slice = SliceUntil(deadline);
            if (slice == 0) {
                break;
            }
            pollfd ready{handle, POLLIN, 0};
            int result = Poll(&ready, slice);
            if (result < 0 && LastError() != INTERRUPTED) {
                break;
            }
            if (result <= 0) {
                continue;
            }
            auto count = ::recv(handle, reinterpret_cast<char *>(sink), static_cast<int>(sizeof sink), 0);
            if (count == 0 || (count < 0 && LastError() != INTERRUPTED)) {
                break;
            }
        }
        CloseSocket(handle);
    }

    void Serve(Handle handle) {
        int one = 1;
        (void)::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
        Bytes request = ReadRequest(handle);
        Step step = NoReply();
        std::function<Bytes(const Bytes &)> answerer;
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(request);
            if (!script.empty()) {
                step = std::move(script.front());
                script.pop_front();
            } else {
                answerer = answer;
            }
        }
        changed.notify_all();
        if (answerer) {
            step = Reply(answerer(request));
        }
        size_t split = step.split < step.bytes.size() ? step.split : step.bytes.size();
        switch (step.kind) {
        case Step::Kind::Reply:
            SendAll(handle, step.bytes.data(), step.bytes.size());
            break;
        case Step::Kind::SplitHeader:
            SendAll(handle, step.bytes.data(), split);
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait_for(lock, SPLIT_PAUSE, [this] { return stopping; });
            }
            SendAll(handle, step.bytes.data() + split, step.bytes.size() - split);
            break;
        case Step::Kind::CloseAfter:
            SendAll(handle, step.bytes.data(), split);
            break;
        case Step::Kind::NoReply:
            break;
        case Step::Kind::Late:
            if (Pause(step.pause)) {
                SendAll(handle, step.bytes.data(), step.bytes.size());
            }
            break;
        case Step::Kind::Trickle:
            if (!SendAll(handle, step.bytes.data(), split)) {
                break;
            }
            for (size_t i = split; i < step.bytes.size(); ++i) {
                if (!Pause(step.pause) || PeerClosed(handle) || !SendAll(handle, step.bytes.data() + i, 1)) {
                    break;
                }
            }
            break;
        case Step::Kind::Hold: {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, HOLD_LIMIT, [this] { return stopping || released; });
            released = false;
            break;
        }
        }
        Finish(handle);
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++connections;
        }
        changed.notify_all();
    }

    void Run() {
        for (;;) {
            Handle handle = NO_HANDLE;
            Handle current = NO_HANDLE;
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (stopping) {
                    return;
                }
                if (!listening) {
                    changed.wait_for(lock, std::chrono::milliseconds(POLL_SLICE_MS));
                    continue;
                }
                current = listener;
            }
            pollfd ready{current, POLLIN, 0};
            int result = Poll(&ready, POLL_SLICE_MS);
            if (result <= 0 || (ready.revents & POLLIN) == 0) {
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!listening) {
                    continue;
                }
                handle = Accept(listener);
            }
            if (handle != NO_HANDLE) {
                Serve(handle);
            }
        }
    }
};

FakeManager::FakeManager() : impl_(new Impl) {
    impl_->listener = BindFreeAddress(true, &impl_->lease);
    if (impl_->listener == NO_HANDLE) {
        delete impl_;
        throw std::runtime_error("fake manager: no free loopback address for port 9734");
    }
    impl_->address = impl_->lease.ip();
    impl_->listening = true;
    impl_->server = std::thread([impl = impl_] { impl->Run(); });
}

FakeManager::~FakeManager() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->server.join();
    if (impl_->listener != NO_HANDLE) {
        CloseSocket(impl_->listener);
    }
    delete impl_;
}

const uint8_t *FakeManager::address() const {
    return impl_->address.data();
}

std::string FakeManager::addressText() const {
    return impl_->lease.text();
}

void FakeManager::Script(std::vector<Step> steps) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (Step &step : steps) {
        impl_->script.push_back(std::move(step));
    }
}

std::vector<Bytes> FakeManager::Requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests;
}

size_t FakeManager::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->connections;
}

bool FakeManager::WaitForConnections(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [this, n] { return impl_->connections >= n; });
}

bool FakeManager::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [this, n] { return impl_->requests.size() >= n; });
}

void FakeManager::AnswerRest(std::function<Bytes(const Bytes &request)> answer) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->answer = std::move(answer);
}

void FakeManager::Release() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->released = true;
    }
    impl_->changed.notify_all();
}

void FakeManager::StopListening() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->listening) {
#if defined(_WIN32)
        // Winsock does not shut a listening socket down: it is closed, and
        // later connections to its address (never handed out again in this
        // process) are refused.
        CloseSocket(impl_->listener);
        impl_->listener = NO_HANDLE;
#else
        // Shutting a listening socket down takes it out of the listening
        // state but keeps the address bound, so nobody else can take it and
        // later connections are refused. Pending ones are reset.
        (void)::shutdown(impl_->listener, SHUT_BOTH);
#endif
        impl_->listening = false;
    }
}

FullListener::FullListener() {
    // Backlog 0: the queue takes one connection that the handshake completed.
    const Handle listener = BindFreeAddress(true, &lease_, 0);
    if (listener == NO_HANDLE) {
        throw std::runtime_error("full listener: no free loopback address for port 9734");
    }
    address_ = lease_.ip();
    listener_ = static_cast<uintptr_t>(listener);
    sockaddr_in socketAddress = SocketAddress(address_);
    // Connect until one connect gets no answer within a moment: from then on
    // the queue is full and the listener drops every further handshake.
    constexpr int FILL_LIMIT = 16;
    for (int i = 0; i < FILL_LIMIT; ++i) {
        const Handle early = OpenSocket(true);
        if (early == NO_HANDLE) {
            break;
        }
        queued_.push_back(static_cast<uintptr_t>(early));
        if (::connect(early, reinterpret_cast<const sockaddr *>(&socketAddress), sizeof socketAddress) == 0) {
            continue;
        }
        if (LastError() != IN_PROGRESS) {
            break;
        }
        pollfd ready{early, POLLOUT, 0};
        if (Poll(&ready, 200) == 0) {
            return;
        }
    }
    throw std::runtime_error("full listener: the accept queue did not fill");
}

FullListener::~FullListener() {
    for (uintptr_t handle : queued_) {
        CloseSocket(static_cast<Handle>(handle));
    }
    CloseSocket(static_cast<Handle>(listener_));
}

Bytes LoginReply(std::array<uint8_t, 8> managerAddress, std::array<uint8_t, 8> clientAddress, uint8_t status) {
    return frames::LoginReply(status, frames::Ends{managerAddress, clientAddress});
}

Bytes Hex(const std::string &hex) {
    std::string digits;
    for (char c : hex) {
        if (c == ' ' || c == '\n' || c == '\t') {
            continue;
        }
        if (HexDigitValue(c) < 0) {
            throw std::invalid_argument("Hex: not a hex digit: " + std::string(1, c));
        }
        digits += c;
    }
    if (digits.size() % 2 != 0) {
        throw std::invalid_argument("Hex: odd number of digits");
    }
    Bytes bytes(digits.size() / 2);
    ParseHexBytes(digits.data(), bytes.size(), bytes.data());
    return bytes;
}

std::string ToHex(const Bytes &bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char pair[2];
        WriteHexDigits(&bytes[i], 1, pair);
        if (i > 0) {
            text += ' ';
        }
        text += static_cast<char>(std::toupper(static_cast<unsigned char>(pair[0])));
        text += static_cast<char>(std::toupper(static_cast<unsigned char>(pair[1])));
    }
    return text;
}

}  // namespace fake
