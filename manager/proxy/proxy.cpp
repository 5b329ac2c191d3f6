// The decoding proxy's event loop: accepting, connecting upstream,
// forwarding, and the summary of what passes. The frames themselves are
// read by proxy_decode.cpp, and their records written by proxy_records.cpp.
#include "proxy/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/listener.h"
#include "common/notify.h"
#include "common/peers.h"
#include "proxy/proxy_decode.h"
#include "wire/frame.h"

namespace {

using ProxyClock = std::chrono::steady_clock;

constexpr uint64_t KEY_LISTENER = 0;
constexpr uint64_t KEY_STOP = 1;
constexpr uint64_t KEY_SIGNALS = 2;
constexpr uint64_t KEY_HANDED = 3;
constexpr uint64_t FIRST_LINK = 8;  // link n has the keys 2n (client) and 2n + 1 (upstream)
constexpr int EVENT_BATCH = 128;
// Connections the primary loop accepts at a wake-up before it looks at the
// events of the links it holds.
constexpr int ACCEPT_BATCH = 16;
constexpr size_t PIPE_SIZE = 16384;
constexpr std::chrono::milliseconds STOP_GRACE{2000};
constexpr std::chrono::milliseconds TROUBLE_PAUSE{10};

timespec RealNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// True when the TCP connection on fd is made (a connect under way may have
// finished at once, as on loopback).
bool Established(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_ESTABLISHED;
}

double MsBetween(ProxyClock::time_point from, ProxyClock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The bytes read from one side of a link and not yet written to the other,
// with the frames they make.
struct Flow {
    explicit Flow(FrameDirection d) : direction(d) {}
    FrameDirection direction;
    // Left unset: only what was read into it is ever read from it.
    std::array<uint8_t, PIPE_SIZE> bytes;
    size_t start = 0;
    size_t end = 0;
    uint64_t read = 0;     // bytes read from the source so far
    uint64_t written = 0;  // bytes written to the destination so far
    bool ended = false;    // the source closed its side
    bool shut = false;     // the destination's writing side was shut
    FrameCutter cutter;
    size_t frames = 0;

    size_t pending() const { return end - start; }
    size_t room() const { return bytes.size() - end; }
};

struct Link {
    uint64_t id = 0;
    PeerAddress clientAddress = 0;
    std::string peer;
    Descriptor client;
    Descriptor upstream;
    bool connecting = true;
    Flow toUpstream{FrameDirection::Request};
    Flow toClient{FrameDirection::Reply};
    uint32_t clientEvents = 0;  // the events watched; 0: not in the epoll set
    uint32_t upstreamEvents = 0;
    uint64_t requestEnd = 0;  // the stream offset where the first request ends; 0: none yet
    bool requestSent = false;
    ProxyClock::time_point requestAt{};
    std::string call;  // of the first request
    bool replied = false;
    bool replyFailed = true;
    double upstreamMs = -1;
    ProxyClock::time_point drainBy = ProxyClock::time_point::max();
};

enum class Side { Client, Upstream };

class ProxyLoop;

// What the loops of one proxy share: the listener, the stop event, the
// records' queue, the numbers of the connections and the loops themselves.
struct LoopShared {
    const ProxyOptions &options;
    int listener;
    int stop;
    RecordQueue &records;
    std::atomic<uint64_t> nextId{FIRST_LINK};
    std::vector<ProxyLoop *> loops{};
    // Set once the primary loop takes no more connections: until then the
    // other loops may be handed one, so they do not end before.
    std::atomic<bool> acceptingDone{false};
};

// One loop of the proxy, with its links. The primary loop accepts every
// connection and opens its upstream connection, in the order they came (so
// that the manager sees the upstream connections in the clients' order),
// passes on what the client sent with it, and hands the link to the loops
// in turn. It also takes the signals and speaks to the service manager.
class ProxyLoop {
public:
    ProxyLoop(LoopShared &shared, bool primary, int signals, size_t maxLinks)
        : shared_(shared),
          primary_(primary),
          options_(shared.options),
          listener_(shared.listener),
          stop_(shared.stop),
          signals_(signals),
          maxLinks_(maxLinks),
          records_(shared.records),
          nextId_(shared.nextId),
          handedEvent_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

    int Run();
    const ProxySummary &summary() const { return summary_; }
    // Gives this loop a link made by the primary loop; safe from any thread.
    void Hand(std::unique_ptr<Link> link) {
        {
            const std::lock_guard<std::mutex> lock(handedMutex_);
            handed_.push_back(std::move(link));
        }
        Wake();
    }
    void Wake() {
        const uint64_t one = 1;
        const ssize_t written = ::write(handedEvent_.get(), &one, sizeof one);
        (void)written;
    }

private:
    bool primary() const { return primary_; }

    using Links = std::map<uint64_t, std::unique_ptr<Link>>;

    void Watch(int fd, uint64_t key, uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = key;
        ::epoll_ctl(events_.get(), EPOLL_CTL_ADD, fd, &event);
    }
    void Dispatch(uint64_t key, uint32_t events);
    void Settle(Links::iterator entry);
    void TakeHanded();
    void Adopt(std::unique_ptr<Link> link);
    bool Done();
    void BeginStop();
    void ReopenRecords();
    void Accept();
    void Open(Descriptor client, const sockaddr_in &from);
    bool StartUpstream(Link &link, int *error);
    void FinishConnect(Link &link);
    void OnEvent(Link &link, Side side, uint32_t events);
    bool ReadInto(Link &link, Flow &flow, int fd);
    bool FlushTo(Link &link, Flow &flow, int fd);
    void Frame(Link &link, Flow &flow, const uint8_t *frame, size_t length);
    void FlowEnded(Link &link, Flow &flow);
    void Rewatch(Link &link);
    void Rewatch(int fd, uint64_t key, uint32_t wanted, uint32_t *current);
    void End(Links::iterator entry, bool abortive, const char *event);
    void EvictForRoom();
    void CheckDrains(ProxyClock::time_point now);
    void Event(const Link &link, const char *event, const char *detail);

    LoopShared &shared_;
    bool primary_;
    const ProxyOptions &options_;
    int listener_;
    int stop_;
    int signals_;  // the primary's when the proxy stops on signals, else -1
    size_t maxLinks_;
    RecordQueue &records_;
    // The records of one batch of events, queued together after it.
    std::vector<QueuedRecord> batch_;
    std::atomic<uint64_t> &nextId_;
    ProxySummary summary_;
    Descriptor events_;
    Links links_;
    std::unordered_map<PeerAddress, size_t> perAddress_;
    bool stopping_ = false;
    size_t nextLoop_ = 0;  // the primary's: the loop the next link goes to
    Descriptor handedEvent_;
    std::mutex handedMutex_;
    std::vector<std::unique_ptr<Link>> handed_;
};

int ProxyLoop::Run() {
    events_.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!events_.valid() || !handedEvent_.valid()) {
        std::fprintf(stderr, "korvane-manager: proxy: cannot watch connections: %s\n", std::strerror(errno));
        // The other loops stop with this one.
        const uint64_t one = 1;
        const ssize_t written = ::write(stop_, &one, sizeof one);
        (void)written;
        return 1;
    }
    Watch(stop_, KEY_STOP, EPOLLIN);
    Watch(handedEvent_.get(), KEY_HANDED, EPOLLIN);
    if (signals_ >= 0) {
        Watch(signals_, KEY_SIGNALS, EPOLLIN);
    }
    if (primary()) {
        Watch(listener_, KEY_LISTENER, EPOLLIN);
        // The listener listens already: a connection made from now on is taken.
        NotifyServiceManager(NOTIFY_READY);
    }
    ProxyClock::time_point stopBy = ProxyClock::time_point::max();
    ProxyClock::time_point drainCheck = ProxyClock::now();
    epoll_event ready[EVENT_BATCH];
    while (!Done()) {
        const int count = ::epoll_wait(events_.get(), ready, EVENT_BATCH, 500);
        if (count < 0 && errno != EINTR) {
            std::this_thread::sleep_for(TROUBLE_PAUSE);
        }
        for (int i = 0; i < count; ++i) {
            Dispatch(ready[i].data.u64, ready[i].events);
        }
        records_.PushAll(batch_);
        const ProxyClock::time_point now = ProxyClock::now();
        if (stopping_ && stopBy == ProxyClock::time_point::max()) {
            stopBy = now + STOP_GRACE;
        }
        if (now >= stopBy) {
            while (!links_.empty()) {
                End(links_.begin(), true, "closed at the stop");
            }
        }
        if (now >= drainCheck) {
            CheckDrains(now);
            drainCheck = now + std::chrono::milliseconds(250);
        }
        records_.PushAll(batch_);
    }
    return 0;
}

// A loop ends once it stops and holds no link, and (but the primary) once
// the primary will hand it no more.
bool ProxyLoop::Done() {
    if (!stopping_ || !links_.empty()) {
        return false;
    }
    if (primary()) {
        return true;
    }
    if (!shared_.acceptingDone.load()) {
        return false;
    }
    TakeHanded();
    return links_.empty();
}

void ProxyLoop::TakeHanded() {
    uint64_t count = 0;
    const ssize_t got = ::read(handedEvent_.get(), &count, sizeof count);
    (void)got;
    std::vector<std::unique_ptr<Link>> taken;
    {
        const std::lock_guard<std::mutex> lock(handedMutex_);
        taken.swap(handed_);
    }
    for (std::unique_ptr<Link> &link : taken) {
        Adopt(std::move(link));
    }
}

// Takes a link in: at this loop's share, the oldest of its busiest client
// address makes room first.
void ProxyLoop::Adopt(std::unique_ptr<Link> link) {
    while (links_.size() >= maxLinks_ && !links_.empty()) {
        EvictForRoom();
    }
    ++perAddress_[link->clientAddress];
    const uint64_t id = link->id;
    Settle(links_.emplace(id, std::move(link)).first);
}

void ProxyLoop::Dispatch(uint64_t key, uint32_t events) {
    if (key == KEY_LISTENER) {
        Accept();
        return;
    }
    if (key == KEY_HANDED) {
        TakeHanded();
        return;
    }
    if (key == KEY_SIGNALS) {
        signalfd_siginfo info{};
        while (::read(signals_, &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGHUP) {
                ReopenRecords();
            } else {
                // The stop event stops the other loops too.
                const uint64_t one = 1;
                const ssize_t written = ::write(stop_, &one, sizeof one);
                (void)written;
                BeginStop();
            }
        }
        return;
    }
    if (key == KEY_STOP) {
        BeginStop();
        return;
    }
    const auto found = links_.find(key >> 1);
    if (found == links_.end()) {
        return;
    }
    OnEvent(*found->second, (key & 1) == 0 ? Side::Client : Side::Upstream, events);
    Settle(found);
}

// After an event: a link whose reply was all passed on, or that broke, ends;
// any other waits for what it needs next.
void ProxyLoop::Settle(Links::iterator entry) {
    Link &link = *entry->second;
    const bool done = link.toClient.ended && link.toClient.pending() == 0;
    const bool broken = !link.client.valid() || !link.upstream.valid();
    if (done || broken) {
        End(entry, broken, nullptr);
    } else {
        Rewatch(link);
    }
}

void ProxyLoop::BeginStop() {
    if (stopping_) {
        return;
    }
    stopping_ = true;
    if (primary()) {
        NotifyServiceManager(NOTIFY_STOPPING);
        // No connection is taken from now on: the other loops may end.
        shared_.acceptingDone = true;
        for (ProxyLoop *loop : shared_.loops) {
            if (loop != this) {
                loop->Wake();
            }
        }
    }
    // The stop event stays readable: it leaves the set with the listener.
    ::epoll_ctl(events_.get(), EPOLL_CTL_DEL, listener_, nullptr);
    ::epoll_ctl(events_.get(), EPOLL_CTL_DEL, stop_, nullptr);
}

// The writer opens the file again at its place among the records queued.
void ProxyLoop::ReopenRecords() {
    const std::string &path = options_.recordsPath;
    if (path.empty()) {
        std::fprintf(stderr,
                     "korvane-manager: proxy: signal %d (SIGHUP): the records go to standard output, there is no "
                     "log file to reopen; going on\n",
                     SIGHUP);
        return;
    }
    QueuedRecord reopen;
    reopen.kind = QueuedRecord::Kind::Reopen;
    reopen.event = path;
    batch_.push_back(std::move(reopen));
}

void ProxyLoop::Accept() {
    for (int i = 0; i < ACCEPT_BATCH && !stopping_; ++i) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const int fd = ::accept4(listener_, reinterpret_cast<sockaddr *>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                // No descriptor left: make room for the next one, or wait.
                if (links_.empty()) {
                    std::this_thread::sleep_for(TROUBLE_PAUSE);
                } else {
                    EvictForRoom();
                }
            }
            return;
        }
        Open(Descriptor(fd), from);
    }
}

void ProxyLoop::Open(Descriptor client, const sockaddr_in &from) {
    // Default-initialised, so that the flows' buffers are not cleared first.
    std::unique_ptr<Link> link(new Link);
    link->id = nextId_.fetch_add(1, std::memory_order_relaxed);
    link->clientAddress = from.sin_addr.s_addr;
    link->peer = PeerTextOf(from.sin_addr.s_addr, ntohs(from.sin_port)).text;
    link->client = std::move(client);
    const int one = 1;
    ::setsockopt(link->client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int error = 0;
    if (!StartUpstream(*link, &error)) {
        // The client sees its connection closed without a reply, as it
        // would see a manager that is not there fail its exchange.
        Event(*link, "upstream unreachable", std::strerror(error));
        summary_.Add("(upstream unreachable)", true, -1);
        return;
    }
    // What the client sent with its connection is passed on at once where
    // the upstream connection is made already (as on loopback), without
    // waiting for a loop to see either.
    if (link->connecting && Established(link->upstream.get())) {
        link->connecting = false;
    }
    OnEvent(*link, Side::Client, EPOLLIN);
    ProxyLoop *to = shared_.loops[nextLoop_];
    nextLoop_ = (nextLoop_ + 1) % shared_.loops.size();
    const bool over = (link->toClient.ended && link->toClient.pending() == 0) || !link->client.valid() ||
                      !link->upstream.valid();
    if (to == this || over) {
        Adopt(std::move(link));
    } else {
        records_.PushAll(batch_);
        to->Hand(std::move(link));
    }
}

bool ProxyLoop::StartUpstream(Link &link, int *error) {
    link.upstream.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!link.upstream.valid()) {
        *error = errno;
        return false;
    }
    const int one = 1;
    ::setsockopt(link.upstream.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (options_.mirrorSource) {
        // The port is chosen at connect, by the whole address pair.
        ::setsockopt(link.upstream.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = link.clientAddress;
        if (::bind(link.upstream.get(), reinterpret_cast<sockaddr *>(&source), sizeof source) != 0) {
            *error = errno;
            return false;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(MANAGER_PORT);
    std::memcpy(&to.sin_addr, options_.upstream, 4);
    if (::connect(link.upstream.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
        link.connecting = false;
        return true;
    }
    *error = errno;
    return errno == EINPROGRESS;
}

void ProxyLoop::FinishConnect(Link &link) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(link.upstream.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        error = errno;
    }
    if (error != 0) {
        Event(link, "upstream unreachable", std::strerror(error));
        link.upstream.Close();
        return;
    }
    link.connecting = false;
}

void ProxyLoop::OnEvent(Link &link, Side side, uint32_t events) {
    if (side == Side::Upstream && link.connecting) {
        FinishConnect(link);
        if (!link.upstream.valid()) {
            return;
        }
    }
    const bool readable = (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
    const bool writable = (events & (EPOLLOUT | EPOLLERR)) != 0;
    if (side == Side::Client) {
        if (readable && !ReadInto(link, link.toUpstream, link.client.get())) {
            return;
        }
        if (writable && !FlushTo(link, link.toClient, link.client.get())) {
            return;
        }
    } else {
        if (readable && !ReadInto(link, link.toClient, link.upstream.get())) {
            return;
        }
        if (writable && !FlushTo(link, link.toUpstream, link.upstream.get())) {
            return;
        }
    }
    // What was read is passed on at once, where the other side takes it.
    if (!link.connecting && !FlushTo(link, link.toUpstream, link.upstream.get())) {
        return;
    }
    FlushTo(link, link.toClient, link.client.get());
}

// Reads what the source has into the flow; false when the link broke.
bool ProxyLoop::ReadInto(Link &link, Flow &flow, int fd) {
    if (flow.ended || flow.room() == 0) {
        return true;
    }
    const ssize_t got = ::recv(fd, flow.bytes.data() + flow.end, flow.room(), MSG_DONTWAIT);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return true;
        }
        FlowEnded(link, flow);
        // A reset is passed on as a reset.
        (&flow == &link.toUpstream ? link.client : link.upstream).Close();
        return false;
    }
    if (got == 0) {
        flow.ended = true;
        FlowEnded(link, flow);
        return true;
    }
    const uint8_t *bytes = flow.bytes.data() + flow.end;
    flow.end += static_cast<size_t>(got);
    flow.read += static_cast<uint64_t>(got);
    flow.cutter.Feed(bytes, static_cast<size_t>(got),
                     [&](const uint8_t *frame, size_t length) { Frame(link, flow, frame, length); });
    return true;
}

// Writes what the flow holds; false when the link broke. The records of
// what was read are queued first, so that a record is queued before
// anything that follows from the bytes it records (another loop's records
// among them).
bool ProxyLoop::FlushTo(Link &link, Flow &flow, int fd) {
    records_.PushAll(batch_);
    while (flow.pending() > 0) {
        const ssize_t sent = ::send(fd, flow.bytes.data() + flow.start, flow.pending(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return true;
            }
            if (errno == EINTR) {
                continue;
            }
            (&flow == &link.toUpstream ? link.upstream : link.client).Close();
            return false;
        }
        flow.start += static_cast<size_t>(sent);
        flow.written += static_cast<uint64_t>(sent);
    }
    flow.start = 0;
    flow.end = 0;
    if (&flow == &link.toUpstream && link.requestEnd != 0 && !link.requestSent && flow.written >= link.requestEnd) {
        link.requestSent = true;
        link.requestAt = ProxyClock::now();
    }
    if (flow.ended && !flow.shut) {
        flow.shut = true;
        ::shutdown(fd, SHUT_WR);
    }
    return true;
}

// The first frame of each direction is read for the summary's facts here;
// every frame is copied to the records' queue, decoded and formatted there.
void ProxyLoop::Frame(Link &link, Flow &flow, const uint8_t *frame, size_t length) {
    QueuedRecord record;
    record.at = RealNow();
    record.connection = link.id - FIRST_LINK + 1;
    record.peer = link.peer;
    record.direction = flow.direction;
    record.index = flow.frames++;
    if (record.index == 0) {
        const DecodedFrame facts = DecodeFrame(flow.direction, frame, length, DecodeDepth::Facts);
        if (flow.direction == FrameDirection::Request) {
            // The first request starts the stream: it ends where its length does.
            link.requestEnd = facts.problem.empty() ? length : 0;
            link.call = facts.call.empty() ? facts.commandName : facts.call;
        } else {
            link.replied = true;
            link.upstreamMs = link.requestSent ? MsBetween(link.requestAt, ProxyClock::now()) : -1;
            record.upstreamMs = link.upstreamMs;
            // A reply without a status byte (a version, a list with entries) was served.
            link.replyFailed = !facts.problem.empty() || (facts.status >= 0 && facts.status != 1);
        }
    }
    record.bytes.assign(frame, frame + length);
    batch_.push_back(std::move(record));
}

// The source of flow closed or failed: what it left of a frame is recorded.
void ProxyLoop::FlowEnded(Link &link, Flow &flow) {
    const std::vector<uint8_t> &held = flow.cutter.held();
    if (!held.empty()) {
        const std::vector<uint8_t> rest = held;
        Frame(link, flow, rest.data(), rest.size());
    }
    if (flow.cutter.lostBytes() > 0) {
        Event(link, "bytes that cannot be cut into frames", std::to_string(flow.cutter.lostBytes()).c_str());
    }
}

void ProxyLoop::Rewatch(Link &link) {
    uint32_t client = 0;
    uint32_t upstream = 0;
    if (!link.toUpstream.ended && link.toUpstream.room() > 0) {
        client |= EPOLLIN;
    }
    if (link.toClient.pending() > 0) {
        client |= EPOLLOUT;
    }
    if (link.connecting) {
        upstream = EPOLLOUT;
    } else {
        if (!link.toClient.ended && link.toClient.room() > 0) {
            upstream |= EPOLLIN;
        }
        if (link.toUpstream.pending() > 0) {
            upstream |= EPOLLOUT;
        }
    }
    Rewatch(link.client.get(), link.id << 1, client, &link.clientEvents);
    Rewatch(link.upstream.get(), link.id << 1 | 1, upstream, &link.upstreamEvents);
}

// A descriptor that waits for nothing leaves the epoll set, so that a hang-up
// it cannot act on yet does not wake the loop over and over.
void ProxyLoop::Rewatch(int fd, uint64_t key, uint32_t wanted, uint32_t *current) {
    if (wanted == *current) {
        return;
    }
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = key;
    if (wanted == 0) {
        ::epoll_ctl(events_.get(), EPOLL_CTL_DEL, fd, nullptr);
    } else {
        ::epoll_ctl(events_.get(), *current == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
    }
    *current = wanted;
}

// Ends a link: abortive closes send a reset where the peer would have seen
// one from the manager (or the manager from the client).
void ProxyLoop::End(Links::iterator entry, bool abortive, const char *event) {
    Link &link = *entry->second;
    if (event != nullptr) {
        Event(link, event, nullptr);
    }
    for (Flow *flow : {&link.toUpstream, &link.toClient}) {
        if (!flow->ended && (!flow->cutter.held().empty() || flow->cutter.lostBytes() > 0)) {
            flow->ended = true;
            FlowEnded(link, *flow);
        }
    }
    if (abortive) {
        const linger reset{1, 0};
        for (Descriptor *fd : {&link.client, &link.upstream}) {
            if (fd->valid()) {
                ::setsockopt(fd->get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
        }
    }
    if (link.toUpstream.frames > 0) {
        summary_.Add(link.call, !link.replied || link.replyFailed, link.replied ? link.upstreamMs : -1);
    }
    auto count = perAddress_.find(link.clientAddress);
    if (count != perAddress_.end() && --count->second == 0) {
        perAddress_.erase(count);
    }
    // The link's last records are queued before its client sees the close.
    records_.PushAll(batch_);
    // Closing a descriptor takes it out of the epoll set.
    links_.erase(entry);
}

// Closes the oldest link of the client address that holds the most.
void ProxyLoop::EvictForRoom() {
    PeerAddress busiest = 0;
    size_t most = 0;
    for (const auto &[address, count] : perAddress_) {
        if (count > most) {
            busiest = address;
            most = count;
        }
    }
    for (auto entry = links_.begin(); entry != links_.end(); ++entry) {
        if (entry->second->clientAddress == busiest) {
            End(entry, true, "closed to make room");
            return;
        }
    }
}

// A client that does not take what its closed upstream sent is dropped once
// the drain time has passed, as the manager drops a client that does not
// read its reply.
void ProxyLoop::CheckDrains(ProxyClock::time_point now) {
    for (auto entry = links_.begin(); entry != links_.end();) {
        Link &link = *entry->second;
        if (link.toClient.ended && link.drainBy == ProxyClock::time_point::max()) {
            link.drainBy = now + options_.drainTimeout;
        }
        auto next = std::next(entry);
        if (now >= link.drainBy) {
            End(entry, true, "client did not take the reply");
        }
        entry = next;
    }
}

void ProxyLoop::Event(const Link &link, const char *event, const char *detail) {
    QueuedRecord record;
    record.kind = QueuedRecord::Kind::Event;
    record.at = RealNow();
    record.connection = link.id - FIRST_LINK + 1;
    record.peer = link.peer;
    record.event = event;
    record.hasDetail = detail != nullptr;
    record.detail = detail != nullptr ? detail : "";
    // Queued at once: the client may see the close that follows an event.
    batch_.push_back(std::move(record));
    records_.PushAll(batch_);
}

}  // namespace

bool IsLoopback(const uint8_t address[4]) {
    return address[0] == 127;
}

Proxy::Proxy() : stop_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Proxy::~Proxy() = default;

int Proxy::Listen(const ProxyOptions &options) {
    options_ = options;
    ServerOptions listening;
    std::memcpy(listening.listen, options.listen, 4);
    listener_ = OpenListener(listening);
    if (!listener_.valid()) {
        return errno;
    }
    // Readiness can go stale (a client that reset at once): never wait in accept.
    ::fcntl(listener_.get(), F_SETFL, ::fcntl(listener_.get(), F_GETFL) | O_NONBLOCK);
    return 0;
}

void Proxy::Stop() {
    const uint64_t one = 1;
    if (stop_.valid()) {
        const ssize_t written = ::write(stop_.get(), &one, sizeof one);
        (void)written;
    }
}

int Proxy::Run(std::FILE *records) {
    Descriptor signals = options_.stopOnSignals ? OpenServiceSignals() : Descriptor();
    if (!listener_.valid() || !stop_.valid() || (options_.stopOnSignals && !signals.valid())) {
        std::fprintf(stderr, "korvane-manager: proxy: cannot run: %s\n", std::strerror(errno));
        return 1;
    }
    const Descriptor listener = std::move(listener_);
    std::fflush(records);
    records_.Start(::fileno(records), options_.recordQueueBytes);
    LoopShared shared{options_, listener.get(), stop_.get(), records_};
    // The connections are shared out among the loops; there are never more
    // loops than connections allowed.
    const size_t count = std::clamp<size_t>(options_.loops, 1, options_.maxConnections);
    std::vector<std::unique_ptr<ProxyLoop>> loops;
    for (size_t i = 0; i < count; ++i) {
        const size_t maxLinks = options_.maxConnections / count + (i < options_.maxConnections % count ? 1 : 0);
        loops.push_back(std::make_unique<ProxyLoop>(shared, i == 0, i == 0 ? signals.get() : -1, maxLinks));
        shared.loops.push_back(loops.back().get());
    }
    std::vector<int> codes(count, 0);
    std::vector<std::thread> threads;
    for (size_t i = 1; i < count; ++i) {
        threads.emplace_back([&, i] { codes[i] = loops[i]->Run(); });
    }
    codes[0] = loops[0]->Run();
    for (std::thread &thread : threads) {
        thread.join();
    }
    records_.Finish(options_.recordsWait);
    for (const auto &loop : loops) {
        summary_.Merge(loop->summary());
    }
    summary_.SetDroppedRecords(records_.dropped());
    const int code = *std::max_element(codes.begin(), codes.end());
    return code;
}
