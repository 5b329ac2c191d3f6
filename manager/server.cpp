// The listener, the accepting workers, the loop that waits for slow requests
// and the pool that answers them.
//
// A request on loopback or a quiet network arrives within moments of its
// connection, so each worker accepts on the shared listener, reads the
// request and answers it itself: accept, two receives, the reply, one log
// line, close. A connection whose request is not whole after a short grace
// is handed to the reading loop, which waits for it on epoll until the read
// deadline and gives the whole request to the pool of late workers; a client
// that stalls therefore holds a worker for the grace only.
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "session/frame.h"

namespace {

// How long an accepting worker waits for its connection's request before it
// hands the connection to the reading loop.
constexpr std::chrono::milliseconds ACCEPT_GRACE{50};
// Pause of a worker that can neither get a descriptor nor give one back.
constexpr std::chrono::milliseconds DESCRIPTOR_PAUSE{10};

// "255.255.255.255:65535"
struct PeerText {
    char text[INET_ADDRSTRLEN + 6] = "-";
};

PeerText PeerOf(const sockaddr_in &peer) {
    PeerText out;
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    std::snprintf(out.text, sizeof out.text, "%s:%u", address, static_cast<unsigned>(ntohs(peer.sin_port)));
    return out;
}

// A connection while its request is read.
struct Reading {
    int socket = -1;
    PeerText peer;
    std::vector<uint8_t> bytes;  // the header first, then the whole frame
    size_t held = 0;
    Clock::time_point accepted;
    Clock::time_point deadline;

    void Begin(int fd, const sockaddr_in &from, Clock::time_point now, std::chrono::milliseconds timeout) {
        socket = fd;
        peer = PeerOf(from);
        bytes.resize(FRAME_HEADER_SIZE);
        held = 0;
        accepted = now;
        deadline = now + timeout;
    }
    const char *Command() const { return held > FRAME_COMMAND ? CommandName(bytes[FRAME_COMMAND]) : "-"; }
};

enum class ReadState { Complete, Pending, Dropped };

// Receives the header, then exactly the length it declares. With
// MSG_DONTWAIT only what has arrived is taken; without it each receive waits
// up to the socket's receive time-out, and no receive starts after until.
// Pending: the request is not whole yet. On Dropped, *drop names the reason.
ReadState Receive(Reading &connection, const char **drop, int flags, Clock::time_point until) {
    for (;;) {
        const ssize_t got = ::recv(connection.socket, connection.bytes.data() + connection.held,
                                   connection.bytes.size() - connection.held, flags);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return ReadState::Pending;
        }
        if (got <= 0) {
            *drop = got == 0 ? "closed" : "read-error";
            return ReadState::Dropped;
        }
        connection.held += static_cast<size_t>(got);
        if (connection.held == FRAME_HEADER_SIZE && connection.bytes.size() == FRAME_HEADER_SIZE) {
            size_t total = 0;
            const HeaderCheck check = CheckRequestHeader(connection.bytes.data(), &total);
            if (check == HeaderCheck::TooShort) {
                *drop = "too-short";
                return ReadState::Dropped;
            }
            if (check == HeaderCheck::TooLong) {
                *drop = "too-long";
                return ReadState::Dropped;
            }
            connection.bytes.resize(total);
        }
        if (connection.held == connection.bytes.size()) {
            return ReadState::Complete;
        }
        if (flags == 0 && Clock::now() >= until) {
            return ReadState::Pending;
        }
    }
}

// A whole request that arrived slowly, handed to the late workers.
struct Job {
    int socket;
    PeerText peer;
    std::vector<uint8_t> frame;
    Clock::time_point accepted;
};

class JobQueue {
public:
    void Push(Job job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }
    // False once the queue is closed and empty.
    bool Pop(Job *job) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        if (jobs_.empty()) {
            return false;
        }
        *job = std::move(jobs_.front());
        jobs_.pop_front();
        return true;
    }
    void Close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    bool closed_ = false;
};

double Milliseconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void LogDrop(const char *peer, const char *command, Clock::time_point accepted, const char *reason) {
    LogLine("peer=%s command=%s status=- ms=%.1f drop=%s", peer, command, Milliseconds(accepted, Clock::now()),
            reason);
}

std::chrono::milliseconds AcceptGrace(const ServerOptions &options) {
    return std::min(ACCEPT_GRACE, options.readTimeout);
}

timeval TimeValue(std::chrono::milliseconds time) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(time.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>(time.count() % 1000 * 1000);
    return value;
}

// What the workers share while the server runs.
struct Serving {
    Serving(Store &store_, Sessions &sessions_, const ManagerConfig &config_, const ServerOptions &options_,
            int listener_, int wake_)
        : store(store_), sessions(sessions_), config(config_), options(options_), listener(listener_),
          wake(wake_) {}

    Store &store;
    Sessions &sessions;
    const ManagerConfig &config;
    const ServerOptions &options;
    int listener;
    int wake;  // eventfd: a hand-off is waiting or an accepting worker ended
    std::atomic<bool> stopping{false};
    std::atomic<size_t> open{0};
    std::atomic<size_t> accepting{0};

    std::mutex handoffMutex;
    std::vector<Reading> handoffs;  // for the reading loop
    JobQueue late;                  // for the late workers

    std::mutex spareMutex;
    int spare = -1;  // a descriptor kept to accept, and close, a connection with when none is left

    void Wake() {
        const uint64_t one = 1;
        const ssize_t written = ::write(wake, &one, sizeof one);
        (void)written;
    }
};

// Answers one whole request and closes its connection. The socket is
// blocking, with the send time-out and TCP_NODELAY it took from the listener.
void Answer(Serving &serving, int socket, const char *peer, const std::vector<uint8_t> &frame,
            Clock::time_point accepted) {
    const ServerOptions &options = serving.options;
    const Outcome outcome =
        HandleRequest(serving.store, serving.sessions, serving.config, frame.data(), frame.size(), Clock::now());
    FaultKind fault = FaultKind::None;
    bool sent = false;
    if (!outcome.reply.empty()) {
        fault = FaultApplies(options.fault, outcome.command) ? options.fault.kind : FaultKind::None;
        sent = SendReply(socket, outcome.reply, fault, options.fault.delay);
    }
    // Close before logging: the side that closes first keeps the
    // connection's TIME_WAIT, and a client left holding it pays for every
    // later connect with a longer search for a free port.
    const double ms = Milliseconds(accepted, Clock::now());
    ::close(socket);
    serving.open.fetch_sub(1);
    const char *command = CommandName(outcome.command);
    if (outcome.reply.empty()) {
        LogLine("peer=%s command=%s status=- ms=%.1f drop=unparsed", peer, command, ms);
    } else {
        LogLine("peer=%s command=%s status=%d ms=%.1f%s%s%s", peer, command, outcome.status, ms,
                fault == FaultKind::None ? "" : " fault=", fault == FaultKind::None ? "" : FaultName(fault),
                sent ? "" : " send=failed");
    }
}

// Out of descriptors: accept4 fails at once while connections wait, so a
// pending connection is taken on the spare descriptor's place and closed.
// One worker at a time; the others wait on the lock instead of spinning.
void RefuseWithoutDescriptor(Serving &serving) {
    std::unique_lock lock(serving.spareMutex);
    if (serving.stopping.load()) {
        return;
    }
    if (serving.spare >= 0) {
        ::close(serving.spare);
        // Waits the grace for a connection, or until Stop shuts the listener.
        const int refused = ::accept4(serving.listener, nullptr, nullptr, SOCK_CLOEXEC);
        const Clock::time_point now = Clock::now();
        if (refused >= 0) {
            ::close(refused);
        }
        serving.spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (refused >= 0) {
            lock.unlock();
            LogDrop("-", "-", now, "no-descriptor");
            return;
        }
    }
    lock.unlock();
    std::this_thread::sleep_for(DESCRIPTOR_PAUSE);
}

void Accept(Serving &serving) {
    const ServerOptions &options = serving.options;
    const std::chrono::milliseconds grace = AcceptGrace(options);
    Reading connection;
    while (!serving.stopping.load(std::memory_order_relaxed)) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        const int socket = ::accept4(serving.listener, reinterpret_cast<sockaddr *>(&peer), &size, SOCK_CLOEXEC);
        if (socket < 0) {
            if (errno == EINVAL || errno == EBADF || errno == ENOTSOCK) {
                break;  // the listener was shut by Stop
            }
            if (errno == EMFILE || errno == ENFILE) {
                RefuseWithoutDescriptor(serving);
            } else if (errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(DESCRIPTOR_PAUSE);
            }
            continue;  // EAGAIN after the grace without a connection, EINTR, ECONNABORTED, ...
        }
        const Clock::time_point accepted = Clock::now();
        if (serving.open.fetch_add(1) >= options.maxConnections) {
            ::close(socket);
            serving.open.fetch_sub(1);
            LogDrop(PeerOf(peer).text, "-", accepted, "busy");
            continue;
        }
        connection.Begin(socket, peer, accepted, options.readTimeout);
        // The socket took the grace from the listener as its receive
        // time-out: each receive waits for the request's bytes that long.
        const char *drop = nullptr;
        const ReadState state = Receive(connection, &drop, 0, accepted + grace);
        if (state == ReadState::Complete) {
            Answer(serving, socket, connection.peer.text, connection.bytes, accepted);
        } else if (state == ReadState::Dropped) {
            LogDrop(connection.peer.text, connection.Command(), accepted, drop);
            ::close(socket);
            serving.open.fetch_sub(1);
        } else {
            {
                std::lock_guard lock(serving.handoffMutex);
                serving.handoffs.push_back(std::move(connection));
            }
            serving.Wake();
            connection = Reading();
        }
    }
    serving.accepting.fetch_sub(1);
    serving.Wake();
}

void AnswerLate(Serving &serving) {
    Job job;
    while (serving.late.Pop(&job)) {
        Answer(serving, job.socket, job.peer.text, job.frame, job.accepted);
    }
}

int OpenListener(const ServerOptions &options) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return -1;
    }
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted connections take these from the listener, so that none is set
    // per connection: replies go out at once, a client that does not read
    // its reply is dropped after the read time-out, and a receive waits the
    // grace at most. The receive time-out bounds accept4 on the listener as
    // well, so an idle worker wakes once per grace.
    ::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval sendTimeout = TimeValue(options.readTimeout);
    ::setsockopt(listener, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    const timeval receiveTimeout = TimeValue(AcceptGrace(options));
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(MANAGER_PORT);
    std::memcpy(&local.sin_addr, options.listen, 4);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::listen(listener, SOMAXCONN) != 0) {
        const int saved = errno;
        ::close(listener);
        errno = saved;
        return -1;
    }
    return listener;
}

// The time stamp of the log, made once per second and thread.
size_t TimeStamp(const timespec &now, char *out, size_t room) {
    thread_local time_t second = -1;
    thread_local char text[24] = {};
    if (now.tv_sec != second) {
        tm utc{};
        ::gmtime_r(&now.tv_sec, &utc);
        if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc) == 0) {
            text[0] = '\0';
        }
        second = now.tv_sec;
    }
    const int length = std::snprintf(out, room, "%s.%03ldZ ", text, now.tv_nsec / 1000000);
    return length < 0 ? 0 : std::min(static_cast<size_t>(length), room - 1);
}

void WriteAll(const char *bytes, size_t length) {
    size_t written = 0;
    while (written < length) {
        const ssize_t count = ::write(STDERR_FILENO, bytes + written, length - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        written += static_cast<size_t>(count);
    }
}

// While a server runs, log lines are gathered in memory and written to
// stderr by one thread, a few milliseconds' worth at a time. Writes of many
// threads to one file queue on the file's lock in the kernel; with one line
// per request that queue, not the network, bounded the requests per second.
// Whole lines only are handed over, so they never mix; a writer that falls
// behind (stderr a full pipe) holds the workers back at LOG_PENDING_LIMIT.
class LogWriter {
public:
    static LogWriter &Get() {
        // Never destroyed: a server thread may still log while the process
        // ends.
        static LogWriter *writer = new LogWriter;
        return *writer;
    }

    // Servers call Begin when they start and End when they stop; the
    // thread runs while any server does, and End writes what is left.
    void Begin() {
        std::lock_guard lock(mutex_);
        if (users_++ == 0) {
            stopping_ = false;
            thread_ = std::thread([this] { Loop(); });
        }
    }
    void End() {
        std::thread finished;
        {
            std::lock_guard lock(mutex_);
            if (--users_ == 0) {
                stopping_ = true;
                finished = std::move(thread_);
            }
        }
        if (finished.joinable()) {
            gathered_.notify_all();
            finished.join();
        }
    }

    void Add(const char *line, size_t length) {
        std::unique_lock lock(mutex_);
        if (!thread_.joinable()) {
            lock.unlock();
            WriteAll(line, length);
            return;
        }
        drained_.wait(lock, [&] { return pending_.size() < LOG_PENDING_LIMIT; });
        const bool first = pending_.empty();
        pending_.append(line, length);
        lock.unlock();
        if (first) {
            gathered_.notify_one();
        }
    }

private:
    static constexpr size_t LOG_PENDING_LIMIT = 1 << 20;
    static constexpr std::chrono::milliseconds LOG_GATHER{5};

    void Loop() {
        std::string writing;
        std::unique_lock lock(mutex_);
        for (;;) {
            gathered_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
            if (pending_.empty()) {
                break;  // stopping, and everything is written
            }
            if (!stopping_) {
                // Let the lines of the next moments join this write.
                lock.unlock();
                std::this_thread::sleep_for(LOG_GATHER);
                lock.lock();
            }
            writing.swap(pending_);
            lock.unlock();
            drained_.notify_all();
            WriteAll(writing.data(), writing.size());
            writing.clear();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable gathered_;
    std::condition_variable drained_;
    std::string pending_;
    std::thread thread_;
    size_t users_ = 0;
    bool stopping_ = false;
};

}  // namespace

void LogLine(const char *format, ...) {
    char line[640];
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    size_t length = TimeStamp(now, line, sizeof line);
    va_list arguments;
    va_start(arguments, format);
    const int message = std::vsnprintf(line + length, sizeof line - length - 1, format, arguments);
    va_end(arguments);
    if (message > 0) {
        length += std::min(static_cast<size_t>(message), sizeof line - length - 2);
    }
    line[length++] = '\n';
    LogWriter::Get().Add(line, length);
}

Server::Server() : stop_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Server::~Server() {
    if (listener_ >= 0) ::close(listener_);
    if (stop_ >= 0) ::close(stop_);
}

int Server::Listen(const ServerOptions &options) {
    options_ = options;
    if (listener_ >= 0) {
        ::close(listener_);
    }
    listener_ = OpenListener(options);
    return listener_ < 0 ? errno : 0;
}

void Server::Stop() {
    const uint64_t one = 1;
    if (stop_ >= 0) {
        const ssize_t written = ::write(stop_, &one, sizeof one);
        (void)written;
    }
}

int Server::Run(Store &store, const ManagerConfig &config) {
    const ServerOptions &options = options_;
    int signals = -1;
    if (options.stopOnSignals) {
        // The signals arrive through a descriptor, in the reading loop; the
        // threads made below inherit the blocked mask.
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
        signals = ::signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
    }
    char addressText[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, options.listen, addressText, sizeof addressText);
    const int listener = listener_;
    listener_ = -1;
    const int events = ::epoll_create1(EPOLL_CLOEXEC);
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (listener < 0 || stop_ < 0 || events < 0 || wake < 0 || (options.stopOnSignals && signals < 0)) {
        std::fprintf(stderr, "korvane-manager: cannot serve %s:%u: %s\n", addressText, MANAGER_PORT,
                     std::strerror(errno));
        if (listener >= 0) ::close(listener);
        if (signals >= 0) ::close(signals);
        if (events >= 0) ::close(events);
        if (wake >= 0) ::close(wake);
        return 1;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    for (const int fd : {stop_, wake, signals}) {
        if (fd >= 0) {
            event.data.fd = fd;
            ::epoll_ctl(events, EPOLL_CTL_ADD, fd, &event);
        }
    }
    LogWriter::Get().Begin();
    Sessions sessions;
    Serving serving{store, sessions, config, options, listener, wake};
    serving.spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<std::thread> threads;
    serving.accepting.store(options.workers);
    for (size_t i = 0; i < options.workers; ++i) {
        threads.emplace_back(Accept, std::ref(serving));
    }
    for (size_t i = 0; i < options.workers; ++i) {
        threads.emplace_back(AnswerLate, std::ref(serving));
    }
    LogLine("listening on %s:%u, %zu workers", addressText, MANAGER_PORT, options.workers);

    // The reading loop: stop requests, and the connections whose request
    // did not arrive within the grace, each until its read deadline.
    std::map<int, Reading> reading;
    bool stopping = false;
    for (;;) {
        // Read before the hand-offs are taken: a worker hands its last
        // connection off before it counts itself out.
        const bool workersDone = serving.accepting.load() == 0;
        std::vector<Reading> arrived;
        {
            std::lock_guard lock(serving.handoffMutex);
            arrived.swap(serving.handoffs);
        }
        for (Reading &connection : arrived) {
            epoll_event watch{};
            watch.events = EPOLLIN | EPOLLRDHUP;
            watch.data.fd = connection.socket;
            ::epoll_ctl(events, EPOLL_CTL_ADD, connection.socket, &watch);
            const int socket = connection.socket;
            reading.emplace(socket, std::move(connection));
        }
        if (stopping && workersDone && reading.empty()) {
            break;
        }
        // Wake at the nearest read deadline.
        Clock::time_point now = Clock::now();
        int wait = 1000;
        for (const auto &[socket, connection] : reading) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(connection.deadline - now).count();
            wait = std::max(0, std::min(wait, static_cast<int>(left)));
        }
        epoll_event ready[64];
        const int count = ::epoll_wait(events, ready, 64, wait);
        if (count < 0 && errno != EINTR) {
            std::this_thread::sleep_for(DESCRIPTOR_PAUSE);
        }
        now = Clock::now();
        for (int i = 0; i < count; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == wake) {
                uint64_t wakes = 0;
                const ssize_t got = ::read(wake, &wakes, sizeof wakes);
                (void)got;
                continue;
            }
            if (fd == signals || fd == stop_) {
                uint32_t signal = 0;
                if (fd == signals) {
                    signalfd_siginfo info{};
                    while (::read(signals, &info, sizeof info) == sizeof info) {
                        signal = info.ssi_signo;
                    }
                } else {
                    uint64_t requests = 0;
                    const ssize_t got = ::read(stop_, &requests, sizeof requests);
                    (void)got;
                }
                if (!stopping) {
                    if (signal != 0) {
                        LogLine("signal %u: finishing the requests in flight", signal);
                    } else {
                        LogLine("stop: finishing the requests in flight");
                    }
                    stopping = true;
                    serving.stopping.store(true);
                    // Wakes every worker blocked in accept4 (it fails with
                    // EINVAL); connections not yet accepted are refused.
                    ::shutdown(listener, SHUT_RD);
                }
                continue;
            }
            auto found = reading.find(fd);
            if (found == reading.end()) {
                continue;
            }
            Reading &connection = found->second;
            const char *drop = nullptr;
            const ReadState state = Receive(connection, &drop, MSG_DONTWAIT, now);
            if (state == ReadState::Pending) {
                continue;
            }
            ::epoll_ctl(events, EPOLL_CTL_DEL, fd, nullptr);
            if (state == ReadState::Complete) {
                serving.late.Push(Job{fd, connection.peer, std::move(connection.bytes), connection.accepted});
            } else {
                LogDrop(connection.peer.text, connection.Command(), connection.accepted, drop);
                ::close(fd);
                serving.open.fetch_sub(1);
            }
            reading.erase(found);
        }
        // Drop the connections whose request did not arrive in time.
        for (auto it = reading.begin(); it != reading.end();) {
            if (it->second.deadline <= now) {
                const Reading &connection = it->second;
                LogDrop(connection.peer.text, connection.Command(), connection.accepted, "timeout");
                ::epoll_ctl(events, EPOLL_CTL_DEL, it->first, nullptr);
                ::close(it->first);
                serving.open.fetch_sub(1);
                it = reading.erase(it);
            } else {
                ++it;
            }
        }
    }
    serving.late.Close();
    for (std::thread &thread : threads) {
        thread.join();
    }
    ::close(listener);
    if (signals >= 0) ::close(signals);
    if (serving.spare >= 0) ::close(serving.spare);
    ::close(events);
    ::close(wake);
    LogLine("stopped");
    LogWriter::Get().End();
    return 0;
}
