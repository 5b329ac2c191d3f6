// Answering whole requests: HandleRequest, the reply, the close, one log line.
#include "server/workers.h"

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

#include "common/log.h"
#include "common/status.h"
#include "wire/frame.h"

void RunTasks(HashQueue &queue) {
    Task task;
    while (queue.Pop(&task)) {
        task();
        task = nullptr;
    }
}

void RunTasks(TaskQueue &queue) {
    Task task;
    while (queue.Pop(&task)) {
        task();
        task = nullptr;
    }
}

bool FairQueue::TryPush(PeerAddress key, Task run, Task refuse, std::function<bool()> gone, Task *pushedOut) {
    auto &mine = byKey_[key];
    if (waiting_ >= limit_ && !(firstAlwaysIn_ && mine.empty())) {
        auto fullest = std::max_element(byKey_.begin(), byKey_.end(),
                                        [](const auto &a, const auto &b) { return a.second.size() < b.second.size(); });
        if (fullest->second.size() <= mine.size() + 1) {
            if (mine.empty()) byKey_.erase(key);
            return false;
        }
        *pushedOut = std::move(fullest->second.back().refuse);
        fullest->second.pop_back();  // it keeps one at least
        --waiting_;
    }
    if (mine.empty()) {
        turns_.push_back(key);
    }
    mine.push_back(Login{std::move(run), std::move(refuse), std::move(gone)});
    ++waiting_;
    return true;
}

Task FairQueue::TakeNext() {
    const PeerAddress key = turns_.front();
    turns_.pop_front();
    auto found = byKey_.find(key);
    Task run = std::move(found->second.front().run);
    found->second.pop_front();
    --waiting_;
    if (found->second.empty()) {
        byKey_.erase(found);
    } else {
        turns_.push_back(key);
    }
    return run;
}

void FairQueue::Forget(std::map<PeerAddress, std::deque<Login>>::iterator emptied) {
    turns_.erase(std::find(turns_.begin(), turns_.end(), emptied->first));
    byKey_.erase(emptied);
}

void FairQueue::TakeGone(std::vector<Task> *dropped) {
    for (auto it = byKey_.begin(); it != byKey_.end();) {
        auto &logins = it->second;
        const size_t before = logins.size();
        for (auto login = logins.begin(); login != logins.end();) {
            if (login->gone && login->gone()) {
                dropped->push_back(std::move(login->run));
                login = logins.erase(login);
            } else {
                ++login;
            }
        }
        waiting_ -= before - logins.size();
        if (logins.empty()) {
            Forget(it++);
        } else {
            ++it;
        }
    }
}

Task FairQueue::TakeNewestOfFullest() {
    auto fullest = std::max_element(byKey_.begin(), byKey_.end(),
                                    [](const auto &a, const auto &b) { return a.second.size() < b.second.size(); });
    if (fullest == byKey_.end()) {
        return nullptr;
    }
    Task refuse = std::move(fullest->second.back().refuse);
    fullest->second.pop_back();
    --waiting_;
    if (fullest->second.empty()) {
        Forget(fullest);
    }
    return refuse;
}

bool HashQueue::TryPushLogin(PeerAddress key, bool trusted, Task run, Task refuse, std::function<bool()> gone) {
    Task pushedOut;
    {
        std::lock_guard lock(mutex_);
        if (!(trusted ? trusted_ : untrusted_)
                 .TryPush(key, std::move(run), std::move(refuse), std::move(gone), &pushedOut)) {
            return false;
        }
    }
    ready_.notify_one();
    if (pushedOut) {
        pushedOut();
    }
    return true;
}

size_t HashQueue::DropGone() {
    std::vector<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        trusted_.TakeGone(&dropped);
        untrusted_.TakeGone(&dropped);
    }
    for (Task &drop : dropped) {
        drop();
    }
    return dropped.size();
}

bool HashQueue::PushOutUntrusted() {
    Task refuse;
    {
        std::lock_guard lock(mutex_);
        refuse = untrusted_.TakeNewestOfFullest();
    }
    if (!refuse) {
        return false;
    }
    refuse();
    return true;
}

void HashQueue::Push(Task run) {
    {
        std::lock_guard lock(mutex_);
        first_.push_back(std::move(run));
    }
    ready_.notify_one();
}

bool HashQueue::Pop(Task *run) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !first_.empty() || !trusted_.empty() || !untrusted_.empty(); });
    if (!first_.empty()) {
        *run = std::move(first_.front());
        first_.pop_front();
    } else if (!trusted_.empty()) {
        *run = trusted_.TakeNext();
    } else if (!untrusted_.empty()) {
        *run = untrusted_.TakeNext();
    } else {
        return false;
    }
    return true;
}

void HashQueue::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

ReadState ReceiveRequest(Pending &connection, WithoutRequest *why) {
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
            *why = WithoutRequest::Closed;
            return ReadState::Dropped;
        }
        connection.held += static_cast<size_t>(got);
        if (connection.held == FRAME_HEADER_SIZE && connection.bytes.size() == FRAME_HEADER_SIZE) {
            size_t total = 0;
            if (CheckRequestHeader(connection.bytes.data(), &total) != HeaderCheck::Good) {
                *why = WithoutRequest::BadHeader;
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

bool MayWait(RunningServer &server, Clock::time_point now) {
    if (server.waiting.load(std::memory_order_relaxed) >= QUIET_PENDING) {
        return false;
    }
    const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    int64_t window = server.graceWindow.load(std::memory_order_relaxed);
    if (window != second && server.graceWindow.compare_exchange_strong(window, second)) {
        server.graceMisses.store(0, std::memory_order_relaxed);
    }
    return server.graceMisses.load(std::memory_order_relaxed) < GRACE_MISSES_PER_SECOND;
}
// Pause of a worker that can neither get a descriptor nor give one back.
constexpr std::chrono::milliseconds DESCRIPTOR_PAUSE{10};

double Milliseconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// True when the outcome is a refused login (wrong, busy or delayed) that its
// group's burst counts instead of a line of its own. For untrusted peers.
bool CountedNotLogged(RunningServer &server, const Job &job, const Outcome &outcome) {
    const bool refused = outcome.status == MANAGER_STATUS_LOGIN_REFUSED || outcome.status == MANAGER_STATUS_BUSY ||
                         outcome.status == MANAGER_STATUS_LOGIN_DELAYED;
    if (outcome.command != MSG_LOGIN || !refused) {
        return false;
    }
    return !server.bursts.Admit(PeerGroup(job.peer, server.config.peerPrefix),
                                outcome.status == MANAGER_STATUS_LOGIN_DELAYED);
}

// Logs a request's line with write: its peer, command, status and time.
void LogReply(const Job &job, const Outcome &outcome, double ms, FaultKind fault, bool sent,
              void (*write)(const char *, ...));

// Sends the outcome's reply, closes the connection, logs the request, and
// then writes what the store is to keep of it (a trusted address's login).
// The socket is blocking, with the send time-out and TCP_NODELAY it took
// from the listener.
void Reply(RunningServer &server, Job &job, const Outcome &outcome) {
    const ServerOptions &options = server.options;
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
    server.open.fetch_sub(1);
    // A trusted address's logins are logged each in full, and past the log
    // file's limits too.
    const bool trustedLogin =
        outcome.command == MSG_LOGIN && server.guard.Trusted(job.peer, WallSeconds(), server.config);
    if (trustedLogin || !CountedNotLogged(server, job, outcome)) {
        LogReply(job, outcome, ms, fault, sent, trustedLogin ? LogLine : LogRequestLine);
    }
    if (outcome.recordTrust) {
        // On the change pool: the thread that answered the login waits for
        // no commit.
        Outcome record;
        record.recordTrust = true;
        record.trustedPeer = outcome.trustedPeer;
        record.trustedAt = outcome.trustedAt;
        server.changes.Push([&server, record] { RecordTrust(server.store, record); });
    }
}

void LogReply(const Job &job, const Outcome &outcome, double ms, FaultKind fault, bool sent,
              void (*write)(const char *, ...)) {
    const PeerText peer = PeerTextOf(job.peer, job.port);
    const char *command = CommandName(outcome.command);
    if (outcome.reply.empty()) {
        write("peer=%s command=%s status=- ms=%.1f drop=unparsed", peer.text, command, ms);
    } else {
        char delayed[40] = "";
        if (outcome.delayLeftSeconds > 0) {
            std::snprintf(delayed, sizeof delayed, " delayed=%llds", static_cast<long long>(outcome.delayLeftSeconds));
        }
        write("peer=%s command=%s status=%d ms=%.1f%s%s%s%s", peer.text, command, outcome.status, ms, delayed,
              fault == FaultKind::None ? "" : " fault=", fault == FaultKind::None ? "" : FaultName(fault),
              sent ? "" : " send=failed");
    }
}

void Answer(RunningServer &server, Job &job) {
    const Outcome outcome = HandleRequest(server.store, server.sessions, server.guard, server.config, job.frame.data(),
                                          job.frame.size(), Clock::now(), job.peer);
    Reply(server, job, outcome);
}

// True when the client closed or reset its connection: its login is not
// worth a hash, nobody would read the reply.
bool ClientGone(const Job &job) {
    pollfd ready{job.socket.get(), POLLRDHUP, 0};
    return ::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A login's turn on the hash pool: dropped when its client has gone, else
// answered (HandleRequest hashes, unless a delay or the budget says no).
void AnswerLogin(RunningServer &server, Job &job) {
    if (ClientGone(job)) {
        server.config.counters->gone.fetch_add(1, std::memory_order_relaxed);
        server.CountWithoutRequest(job.peer, WithoutRequest::Closed);
        job.socket.Close();
        server.open.fetch_sub(1);
        return;
    }
    Answer(server, job);
}

void AnswerBusy(RunningServer &server, Job &job, bool trusted) {
    const Outcome busy = RefuseLogin(server.config, job.frame.data(), job.frame.size(), MANAGER_STATUS_BUSY);
    if (busy.reply.empty()) {
        Answer(server, job);  // no whole login: dropped as any such frame
        return;
    }
    (trusted ? server.config.counters->busyTrusted : server.config.counters->busy).fetch_add(1);
    Reply(server, job, busy);
}

// Answers a whole request: a login on the hash pool, unless it is refused
// without a hash anyway (the peer's delay, or the spent budget for an
// untrusted address) or the pool has no room for it ("busy"); any other
// request here.
void Respond(RunningServer &server, Job &request) {
    const bool login = request.frame.size() > FRAME_COMMAND && request.frame[FRAME_COMMAND] == MSG_LOGIN;
    if (ChangesStore(request.frame.data(), request.frame.size())) {
        auto held = std::make_shared<Job>(std::move(request));
        server.changes.Push([&server, held] { Answer(server, *held); });
        return;
    }
    if (!login) {
        Answer(server, request);
        return;
    }
    const LoginQueue queue = server.guard.QueueFor(request.peer, Clock::now(), server.config);
    if (queue.kind == LoginQueue::Kind::AnswerNow) {
        Answer(server, request);
        return;
    }
    auto held = std::make_shared<Job>(std::move(request));
    const bool trusted = queue.kind == LoginQueue::Kind::Trusted;
    if (!server.hashes.TryPushLogin(
            queue.key, trusted, [&server, held] { AnswerLogin(server, *held); },
            [&server, held, trusted] { AnswerBusy(server, *held, trusted); }, [held] { return ClientGone(*held); })) {
        AnswerBusy(server, *held, trusted);
    }
}

// Out of descriptors: accept4 fails at once while connections wait, so a
// waiting connection is taken on the spare descriptor's place and closed.
// One worker at a time; the others wait on the lock instead of spinning.
void RefuseWithoutDescriptor(RunningServer &server) {
    std::unique_lock lock(server.spareMutex);
    if (!server.stopping.load() && server.spare.valid()) {
        server.spare.Close();
        sockaddr_in from{};
        socklen_t size = sizeof from;
        Descriptor refused(
            ::accept4(server.listener, reinterpret_cast<sockaddr *>(&from), &size, SOCK_CLOEXEC | SOCK_NONBLOCK));
        const bool took = refused.valid();
        refused.Close();
        server.spare.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (took) {
            lock.unlock();
            server.CountWithoutRequest(from.sin_addr.s_addr, WithoutRequest::Refused);
            return;
        }
    }
    lock.unlock();
    std::this_thread::sleep_for(DESCRIPTOR_PAUSE);
}

}  // namespace

bool TakeRoom(RunningServer &server) {
    size_t open = server.open.load();
    while (open < server.options.maxConnections) {
        if (server.open.compare_exchange_weak(open, open + 1)) {
            return true;
        }
    }
    return false;
}

void RunningServer::HandOff(Pending connection) {
    waiting.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(handoffMutex);
        handoffs.push_back(std::move(connection));
    }
    Wake();
}

void RunningServer::Wake() {
    const uint64_t one = 1;
    const ssize_t written = ::write(wake, &one, sizeof one);
    (void)written;
}

void RunningServer::CountWithoutRequest(PeerAddress peer, WithoutRequest why) {
    std::lock_guard lock(withoutRequestMutex_);
    ++withoutRequest_[peer][static_cast<size_t>(why)];
}

std::map<PeerAddress, WithoutRequestCounts> RunningServer::TakeWithoutRequestCounts() {
    std::lock_guard lock(withoutRequestMutex_);
    std::map<PeerAddress, WithoutRequestCounts> taken;
    taken.swap(withoutRequest_);
    return taken;
}

void AcceptConnections(RunningServer &server) {
    while (!server.stopping.load(std::memory_order_relaxed)) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const int fd = ::accept4(server.listener, reinterpret_cast<sockaddr *>(&from), &size, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINVAL || errno == EBADF || errno == ENOTSOCK) {
                break;  // the listener was shut down: stopping
            }
            if (errno == EMFILE || errno == ENFILE) {
                RefuseWithoutDescriptor(server);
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
        connection.needsRoom = !TakeRoom(server);
        // Whatever has arrived, and while the reading loop is quiet what
        // arrives within ACCEPT_GRACE: on loopback and quiet networks the
        // whole request is usually there already.
        WithoutRequest why = WithoutRequest::Closed;
        ReadState state = ReceiveRequest(connection, &why);
        if (state == ReadState::Pending && MayWait(server, connection.accepted)) {
            const Clock::time_point until = connection.accepted + ACCEPT_GRACE;
            for (Clock::time_point now = Clock::now(); state == ReadState::Pending && now < until; now = Clock::now()) {
                pollfd ready{connection.socket.get(), POLLIN, 0};
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
                if (::poll(&ready, 1, static_cast<int>(left)) <= 0) {
                    break;
                }
                state = ReceiveRequest(connection, &why);
            }
            if (state == ReadState::Pending) {
                server.graceMisses.fetch_add(1, std::memory_order_relaxed);
            }
        }
        if (state == ReadState::Complete && !connection.needsRoom) {
            Job job = JobOf(connection);
            Respond(server, job);
        } else if (state == ReadState::Dropped) {
            server.CountWithoutRequest(connection.peer, why);
            connection.socket.Close();
            if (!connection.needsRoom) {
                server.open.fetch_sub(1);
            }
        } else {
            server.HandOff(std::move(connection));
        }
    }
    server.accepting.fetch_sub(1);
    server.Wake();
}

size_t RunningServer::DropGoneRequests() {
    std::vector<Job> gone = work.TakeIf([](const Job &job) { return ClientGone(job); });
    for (Job &job : gone) {
        config.counters->gone.fetch_add(1, std::memory_order_relaxed);
        CountWithoutRequest(job.peer, WithoutRequest::Closed);
        job.socket.Close();
        open.fetch_sub(1);
    }
    return gone.size();
}

RunningServer::RunningServer(Store &store_, const ManagerConfig &config_, const ServerOptions &options_, int listener_,
                             int wake_)
    : store(store_),
      config(config_),
      options(options_),
      listener(listener_),
      wake(wake_),
      hashes(std::max<size_t>(options_.hashThreads, 1) * HASH_QUEUE_PER_THREAD) {
    spare.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    LoadTrustedPeers(store, config, &guard);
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

void AnswerLateRequests(RunningServer &server) {
    Job request;
    while (server.work.Pop(&request)) {
        Respond(server, request);
    }
}
