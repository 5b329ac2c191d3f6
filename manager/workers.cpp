// Answering whole requests: HandleRequest, the reply, the close, one log line.
#include "workers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "log.h"
#include "wire/frame.h"
#include "status.h"

PeerText PeerTextOf(PeerAddress peer) {
    PeerText out;
    in_addr address{};
    address.s_addr = peer;
    static_assert(sizeof out.text >= INET_ADDRSTRLEN);
    ::inet_ntop(AF_INET, &address, out.text, sizeof out.text);
    return out;
}

PeerText PeerTextOf(PeerAddress peer, uint16_t port) {
    PeerText out = PeerTextOf(peer);
    const size_t length = std::strlen(out.text);
    std::snprintf(out.text + length, sizeof out.text - length, ":%u", static_cast<unsigned>(port));
    return out;
}

void RunTasks(TaskQueue &queue) {
    std::function<void()> task;
    while (queue.Pop(&task)) {
        task();
        task = nullptr;
    }
}

ReadState ReceiveRequest(Pending &connection, Bare *why) {
    for (;;) {
        const ssize_t got = ::recv(connection.socket.get(), connection.bytes.data() + connection.held,
                                   connection.bytes.size() - connection.held, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return ReadState::Pending;
        }
        if (got <= 0) {
            *why = Bare::Closed;
            return ReadState::Dropped;
        }
        connection.held += static_cast<size_t>(got);
        if (connection.held == FRAME_HEADER_SIZE && connection.bytes.size() == FRAME_HEADER_SIZE) {
            size_t total = 0;
            if (CheckRequestHeader(connection.bytes.data(), &total) != HeaderCheck::Good) {
                *why = Bare::BadHeader;
                return ReadState::Dropped;
            }
            connection.bytes.resize(total);
        }
        if (connection.held == connection.bytes.size()) {
            return ReadState::Complete;
        }
    }
}

Job JobOf(Pending &connection) {
    Job job;
    job.socket = std::move(connection.socket);
    job.peer = connection.peer;
    job.port = connection.port;
    job.frame = std::move(connection.bytes);
    job.accepted = connection.accepted;
    return job;
}

namespace {

// Room for the first receive: the header and the body of every request
// but the rights table, without a second allocation.
constexpr size_t FIRST_READ_ROOM = 256;
// While few connections wait in the reading loop, an accepting worker waits
// this long for a request that is not there yet: on loopback and quiet
// networks it follows its connection within moments, and the way through the
// reading loop costs two more thread hand-offs. Once more connections wait
// there than QUIET_PENDING (a flood of silent ones), or more than
// GRACE_MISSES_PER_SECOND waits ran out in the current second (a host that
// connects, waits and closes), every request that is not there at once is
// handed on without a wait: the waits cost all workers together at most
// 2 ms x 50 a second.
constexpr std::chrono::milliseconds ACCEPT_GRACE{2};
constexpr size_t QUIET_PENDING = 16;
constexpr uint32_t GRACE_MISSES_PER_SECOND = 50;

bool MayWait(Serving &serving, Clock::time_point now) {
    if (serving.waiting.load(std::memory_order_relaxed) >= QUIET_PENDING) {
        return false;
    }
    const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    int64_t window = serving.graceWindow.load(std::memory_order_relaxed);
    if (window != second && serving.graceWindow.compare_exchange_strong(window, second)) {
        serving.graceMisses.store(0, std::memory_order_relaxed);
    }
    return serving.graceMisses.load(std::memory_order_relaxed) < GRACE_MISSES_PER_SECOND;
}
// Pause of a worker that can neither get a descriptor nor give one back.
constexpr std::chrono::milliseconds DESCRIPTOR_PAUSE{10};

double Milliseconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Sends the outcome's reply, closes the connection and logs the request.
// The socket is blocking, with the send time-out and TCP_NODELAY it took
// from the listener.
void Reply(Serving &serving, Job &job, const Outcome &outcome) {
    const ServerOptions &options = serving.options;
    FaultKind fault = FaultKind::None;
    bool sent = false;
    if (!outcome.reply.empty()) {
        fault = FaultApplies(options.fault, outcome.command) ? options.fault.kind : FaultKind::None;
        sent = SendReply(job.socket.get(), outcome.reply, fault, options.fault.delay);
    }
    // Close before logging: the side that closes first keeps the
    // connection's TIME_WAIT, and a client left holding it pays for every
    // later connect with a longer search for a free port.
    const double ms = Milliseconds(job.accepted, Clock::now());
    job.socket.Close();
    serving.open.fetch_sub(1);
    const PeerText peer = PeerTextOf(job.peer, job.port);
    const char *command = CommandName(outcome.command);
    if (outcome.reply.empty()) {
        LogLine("peer=%s command=%s status=- ms=%.1f drop=unparsed", peer.text, command, ms);
    } else {
        LogLine("peer=%s command=%s status=%d ms=%.1f%s%s%s", peer.text, command, outcome.status, ms,
                fault == FaultKind::None ? "" : " fault=", fault == FaultKind::None ? "" : FaultName(fault),
                sent ? "" : " send=failed");
    }
}

void Answer(Serving &serving, Job &job) {
    const Outcome outcome = HandleRequest(serving.store, serving.sessions, serving.config, job.frame.data(),
                                          job.frame.size(), Clock::now(), job.peer);
    Reply(serving, job, outcome);
}

// Answers a whole request: a login on the hash pool, unless its peer is
// refused without a hash anyway or the pool's queue is full ("busy"); any
// other request here.
void Respond(Serving &serving, Job &request) {
    const bool login = request.frame.size() > FRAME_COMMAND && request.frame[FRAME_COMMAND] == MSG_LOGIN;
    if (!login || serving.sessions.LoginDelayed(request.peer, Clock::now(), serving.config)) {
        Answer(serving, request);
        return;
    }
    auto held = std::make_shared<Job>(std::move(request));
    if (serving.hashes.TryPush([&serving, held] { Answer(serving, *held); })) {
        return;
    }
    const Outcome busy = RefuseLogin(serving.config, held->frame.data(), held->frame.size(), MANAGER_STATUS_BUSY);
    if (busy.reply.empty()) {
        Answer(serving, *held);  // no whole login: dropped as any such frame
    } else {
        Reply(serving, *held, busy);
    }
}

// Out of descriptors: accept4 fails at once while connections wait, so a
// waiting connection is taken on the spare descriptor's place and closed.
// One worker at a time; the others wait on the lock instead of spinning.
void RefuseWithoutDescriptor(Serving &serving) {
    std::unique_lock lock(serving.spareMutex);
    if (!serving.stopping.load() && serving.spare.valid()) {
        serving.spare.Close();
        sockaddr_in from{};
        socklen_t size = sizeof from;
        Descriptor refused(
            ::accept4(serving.listener, reinterpret_cast<sockaddr *>(&from), &size, SOCK_CLOEXEC | SOCK_NONBLOCK));
        const bool took = refused.valid();
        refused.Close();
        serving.spare.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (took) {
            lock.unlock();
            serving.CountBare(from.sin_addr.s_addr, Bare::Refused);
            return;
        }
    }
    lock.unlock();
    std::this_thread::sleep_for(DESCRIPTOR_PAUSE);
}

}  // namespace

void Serving::HandOff(Pending connection) {
    waiting.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(handoffMutex);
        handoffs.push_back(std::move(connection));
    }
    Wake();
}

void Serving::Wake() {
    const uint64_t one = 1;
    const ssize_t written = ::write(wake, &one, sizeof one);
    (void)written;
}

void Serving::CountBare(PeerAddress peer, Bare why) {
    std::lock_guard lock(bareMutex_);
    ++bare_[peer][static_cast<size_t>(why)];
}

std::map<PeerAddress, BareCounts> Serving::TakeBare() {
    std::lock_guard lock(bareMutex_);
    std::map<PeerAddress, BareCounts> taken;
    taken.swap(bare_);
    return taken;
}

void AcceptRequests(Serving &serving) {
    while (!serving.stopping.load(std::memory_order_relaxed)) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const int fd = ::accept4(serving.listener, reinterpret_cast<sockaddr *>(&from), &size, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINVAL || errno == EBADF || errno == ENOTSOCK) {
                break;  // the listener was shut down: stopping
            }
            if (errno == EMFILE || errno == ENFILE) {
                RefuseWithoutDescriptor(serving);
            } else if (errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(DESCRIPTOR_PAUSE);
            }
            continue;  // EINTR, ECONNABORTED, ...
        }
        Pending connection;
        connection.socket.Reset(fd);
        connection.peer = from.sin_addr.s_addr;
        connection.port = ntohs(from.sin_port);
        connection.bytes.reserve(FIRST_READ_ROOM);
        connection.bytes.resize(FRAME_HEADER_SIZE);
        connection.accepted = Clock::now();
        connection.needsRoom = serving.open.fetch_add(1) >= serving.options.maxConnections;
        // Whatever has arrived, and while the reading loop is quiet what
        // arrives within ACCEPT_GRACE: on loopback and quiet networks the
        // whole request is usually there already.
        Bare why = Bare::Closed;
        ReadState state = ReceiveRequest(connection, &why);
        if (state == ReadState::Pending && MayWait(serving, connection.accepted)) {
            const Clock::time_point until = connection.accepted + ACCEPT_GRACE;
            for (Clock::time_point now = Clock::now(); state == ReadState::Pending && now < until;
                 now = Clock::now()) {
                pollfd ready{connection.socket.get(), POLLIN, 0};
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
                if (::poll(&ready, 1, static_cast<int>(left)) <= 0) {
                    break;
                }
                state = ReceiveRequest(connection, &why);
            }
            if (state == ReadState::Pending) {
                serving.graceMisses.fetch_add(1, std::memory_order_relaxed);
            }
        }
        if (state == ReadState::Complete && !connection.needsRoom) {
            Job job = JobOf(connection);
            Respond(serving, job);
        } else if (state == ReadState::Dropped) {
            serving.CountBare(connection.peer, why);
            connection.socket.Close();
            serving.open.fetch_sub(1);
        } else {
            serving.HandOff(std::move(connection));
        }
    }
    serving.accepting.fetch_sub(1);
    serving.Wake();
}

Serving::Serving(Store &store_, const ManagerConfig &config_, const ServerOptions &options_, int listener_,
                 int wake_)
    : store(store_), config(config_), options(options_), listener(listener_), wake(wake_),
      hashes(std::max<size_t>(options_.hashThreads, 1) * HASH_QUEUE_PER_THREAD) {
    spare.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    config.runHash = [this](const std::function<void()> &hash) {
        // A change from a live session waits for its hash, whatever the
        // queue holds: it is never refused as busy.
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        hashes.Push([&] {
            hash();
            std::lock_guard lock(mutex);
            finished = true;
            done.notify_one();
        });
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return finished; });
    };
}

void AnswerRequests(Serving &serving) {
    Job request;
    while (serving.work.Pop(&request)) {
        Respond(serving, request);
    }
}
