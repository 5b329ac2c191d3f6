// The listener, the reading loop and the worker pool.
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
#include <string>
#include <thread>
#include <vector>

#include "session/frame.h"

namespace {

std::mutex logMutex;

// A connection while its request is read.
struct Reading {
    std::string peer;
    std::vector<uint8_t> bytes;  // the header first, then the whole frame
    size_t held = 0;
    Clock::time_point accepted;
    Clock::time_point deadline;
};

// A whole request, handed to a worker.
struct Job {
    int socket;
    std::string peer;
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

std::string PeerText(const sockaddr_in &peer) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

void LogDrop(const std::string &peer, const char *command, Clock::time_point accepted, const char *reason) {
    LogLine("peer=%s command=%s status=- ms=%.1f drop=%s", peer.c_str(), command,
            Milliseconds(accepted, Clock::now()), reason);
}

void SetBlocking(int socket, std::chrono::milliseconds sendTimeout) {
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags >= 0) {
        ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
    }
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(sendTimeout.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>(sendTimeout.count() % 1000 * 1000);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Work(JobQueue &queue, Store &store, Sessions &sessions, const ManagerConfig &config,
          const ServerOptions &options, std::atomic<size_t> &open) {
    Job job;
    while (queue.Pop(&job)) {
        SetBlocking(job.socket, options.readTimeout);
        const Outcome outcome =
            HandleRequest(store, sessions, config, job.frame.data(), job.frame.size(), Clock::now());
        const char *command = CommandName(outcome.command);
        if (outcome.reply.empty()) {
            LogDrop(job.peer, command, job.accepted, "unparsed");
        } else {
            const FaultKind fault =
                FaultApplies(options.fault, outcome.command) ? options.fault.kind : FaultKind::None;
            const bool sent = SendReply(job.socket, outcome.reply, fault, options.fault.delay);
            LogLine("peer=%s command=%s status=%d ms=%.1f%s%s%s", job.peer.c_str(), command, outcome.status,
                    Milliseconds(job.accepted, Clock::now()), fault == FaultKind::None ? "" : " fault=",
                    fault == FaultKind::None ? "" : FaultName(fault), sent ? "" : " send=failed");
        }
        ::close(job.socket);
        open.fetch_sub(1);
    }
}

int OpenListener(const uint8_t address[4]) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return -1;
    }
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(MANAGER_PORT);
    std::memcpy(&local.sin_addr, address, 4);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::listen(listener, SOMAXCONN) != 0) {
        const int saved = errno;
        ::close(listener);
        errno = saved;
        return -1;
    }
    return listener;
}

}  // namespace

void LogLine(const char *format, ...) {
    char message[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);

    std::lock_guard lock(logMutex);
    std::fprintf(stderr, "%s.%03ldZ %s\n", stamp, now.tv_nsec / 1000000, message);
    std::fflush(stderr);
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
    listener_ = OpenListener(options.listen);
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
        // The signals arrive through a descriptor, in the reading loop.
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
        signals = ::signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
    }
    char addressText[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, options.listen, addressText, sizeof addressText);
    int listener = listener_;
    listener_ = -1;
    const int events = ::epoll_create1(EPOLL_CLOEXEC);
    if (listener < 0 || stop_ < 0 || events < 0 || (options.stopOnSignals && signals < 0)) {
        std::fprintf(stderr, "korvane-manager: cannot serve %s:%u: %s\n", addressText, MANAGER_PORT,
                     std::strerror(errno));
        if (listener >= 0) ::close(listener);
        if (signals >= 0) ::close(signals);
        if (events >= 0) ::close(events);
        return 1;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(events, EPOLL_CTL_ADD, listener, &event);
    event.data.fd = stop_;
    ::epoll_ctl(events, EPOLL_CTL_ADD, stop_, &event);
    if (signals >= 0) {
        event.data.fd = signals;
        ::epoll_ctl(events, EPOLL_CTL_ADD, signals, &event);
    }
    Sessions sessions;
    JobQueue queue;
    std::atomic<size_t> open{0};
    std::vector<std::thread> workers;
    for (size_t i = 0; i < options.workers; ++i) {
        workers.emplace_back(Work, std::ref(queue), std::ref(store), std::ref(sessions), std::cref(config),
                             std::cref(options), std::ref(open));
    }
    LogLine("listening on %s:%u, %zu workers", addressText, MANAGER_PORT, options.workers);

    std::map<int, Reading> reading;
    bool stopping = false;
    int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    while (!stopping || !reading.empty()) {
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
            break;
        }
        now = Clock::now();
        for (int i = 0; i < count; ++i) {
            const int fd = ready[i].data.fd;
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
                    ::epoll_ctl(events, EPOLL_CTL_DEL, listener, nullptr);
                    ::close(listener);
                    listener = -1;
                }
                continue;
            }
            if (fd == listener) {
                for (;;) {
                    sockaddr_in peer{};
                    socklen_t size = sizeof peer;
                    const int socket = ::accept4(listener, reinterpret_cast<sockaddr *>(&peer), &size,
                                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (socket < 0 && (errno == EMFILE || errno == ENFILE) && spare >= 0) {
                        // Out of descriptors: the pending connection would keep
                        // the listener ready forever. Accept it on the spare
                        // descriptor's place and close it at once.
                        ::close(spare);
                        const int refused = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                        if (refused >= 0) {
                            ::close(refused);
                            LogDrop("-", "-", now, "no-descriptor");
                        }
                        spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                        break;
                    }
                    if (socket < 0) {
                        break;
                    }
                    if (open.load() >= options.maxConnections) {
                        ::close(socket);
                        LogDrop(PeerText(peer), "-", now, "busy");
                        continue;
                    }
                    open.fetch_add(1);
                    Reading connection;
                    connection.peer = PeerText(peer);
                    connection.bytes.resize(FRAME_HEADER_SIZE);
                    connection.accepted = now;
                    connection.deadline = now + options.readTimeout;
                    epoll_event watch{};
                    watch.events = EPOLLIN | EPOLLRDHUP;
                    watch.data.fd = socket;
                    ::epoll_ctl(events, EPOLL_CTL_ADD, socket, &watch);
                    reading.emplace(socket, std::move(connection));
                }
                continue;
            }
            auto found = reading.find(fd);
            if (found == reading.end()) {
                continue;
            }
            Reading &connection = found->second;
            const char *drop = nullptr;
            bool complete = false;
            for (;;) {
                const ssize_t got =
                    ::recv(fd, connection.bytes.data() + connection.held, connection.bytes.size() - connection.held, 0);
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    break;
                }
                if (got <= 0) {
                    drop = got == 0 ? "closed" : "read-error";
                    break;
                }
                connection.held += static_cast<size_t>(got);
                if (connection.held == FRAME_HEADER_SIZE && connection.bytes.size() == FRAME_HEADER_SIZE) {
                    size_t total = 0;
                    const HeaderCheck check = CheckRequestHeader(connection.bytes.data(), &total);
                    if (check == HeaderCheck::TooShort) {
                        drop = "too-short";
                        break;
                    }
                    if (check == HeaderCheck::TooLong) {
                        drop = "too-long";
                        break;
                    }
                    connection.bytes.resize(total);
                }
                if (connection.held == connection.bytes.size()) {
                    complete = true;
                    break;
                }
            }
            if (complete || drop != nullptr) {
                ::epoll_ctl(events, EPOLL_CTL_DEL, fd, nullptr);
                if (complete) {
                    queue.Push(Job{fd, connection.peer, std::move(connection.bytes), connection.accepted});
                } else {
                    const char *command =
                        connection.held > FRAME_COMMAND ? CommandName(connection.bytes[FRAME_COMMAND]) : "-";
                    LogDrop(connection.peer, command, connection.accepted, drop);
                    ::close(fd);
                    open.fetch_sub(1);
                }
                reading.erase(found);
            }
        }
        // Drop the connections whose request did not arrive in time.
        for (auto it = reading.begin(); it != reading.end();) {
            if (it->second.deadline <= now) {
                const Reading &connection = it->second;
                const char *command =
                    connection.held > FRAME_COMMAND ? CommandName(connection.bytes[FRAME_COMMAND]) : "-";
                LogDrop(connection.peer, command, connection.accepted, "timeout");
                ::epoll_ctl(events, EPOLL_CTL_DEL, it->first, nullptr);
                ::close(it->first);
                open.fetch_sub(1);
                it = reading.erase(it);
            } else {
                ++it;
            }
        }
    }
    queue.Close();
    for (std::thread &worker : workers) {
        worker.join();
    }
    if (listener >= 0) ::close(listener);
    if (signals >= 0) ::close(signals);
    if (spare >= 0) ::close(spare);
    ::close(events);
    LogLine("stopped");
    return 0;
}
