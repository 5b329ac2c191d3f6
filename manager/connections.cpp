// The reading loop.
//
// Every connection is accepted here and read with MSG_DONTWAIT as its bytes
// arrive; a worker sees a connection only once its whole request is in
// memory, so a host that opens connections and sends nothing ties up no
// thread, only a descriptor and a few bytes until its read deadline.
// Connections still short of their request ("pending") are limited twice:
// per peer address (maxPendingPerPeer) and, with those being answered, in
// all (maxConnections). At either limit the oldest pending connection of the
// peer address with the most pending connections is closed, so a host that
// floods the manager pushes out its own connections, not those of others.
#include "connections.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <cerrno>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>

#include "session/frame.h"

namespace {

// epoll keys of the loop's own descriptors; connections have keys from
// FIRST_CONNECTION on, in the order they were accepted.
constexpr uint64_t KEY_LISTENER = 0;
constexpr uint64_t KEY_STOP = 1;
constexpr uint64_t KEY_SIGNALS = 2;
constexpr uint64_t FIRST_CONNECTION = 16;
// Connections accepted in one go before the loop looks at the others.
constexpr int ACCEPT_BATCH = 256;
constexpr int EVENT_BATCH = 128;
// Room for the first receive: the header and the body of every request
// but the rights table, without a second allocation.
constexpr size_t FIRST_READ_ROOM = 256;
// Pause of the loop when the system has no memory for a connection.
constexpr std::chrono::milliseconds SHORTAGE_PAUSE{10};

enum class ReadState { Complete, Pending, Dropped };

// Why a connection ended without a whole request, for the summary lines.
enum class Bare { Closed, TimedOut, Evicted, Refused, BadHeader, Count };
constexpr const char *BARE_NAMES[] = {"closed", "timeout", "evicted", "refused", "bad-header"};
static_assert(std::size(BARE_NAMES) == static_cast<size_t>(Bare::Count));

struct Pending {
    Descriptor socket;
    PeerAddress peer = 0;
    uint16_t port = 0;
    std::vector<uint8_t> bytes;  // the header first, then the whole frame
    size_t held = 0;
    Clock::time_point accepted;
};

class ReadingLoop {
public:
    ReadingLoop(Serving &serving, Descriptor listener, int stop, int signals)
        : serving_(serving), options_(serving.options), listener_(std::move(listener)), stop_(stop),
          signals_(signals) {}

    void Run() {
        events_.Reset(::epoll_create1(EPOLL_CLOEXEC));
        spare_.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!events_.valid()) {
            LogLine("cannot watch connections: %s", std::strerror(errno));
            return;
        }
        Watch(listener_.get(), KEY_LISTENER);
        Watch(stop_, KEY_STOP);
        if (signals_ >= 0) {
            Watch(signals_, KEY_SIGNALS);
        }
        Clock::time_point summaryDue = Clock::now() + options_.logSummary;
        epoll_event ready[EVENT_BATCH];
        while (!stopping_ || !pending_.empty()) {
            Clock::time_point now = Clock::now();
            Clock::time_point wake = summaryDue;
            if (!pending_.empty()) {
                wake = std::min(wake, pending_.begin()->second.accepted + options_.readTimeout);
            }
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
            const int count = ::epoll_wait(events_.get(), ready, EVENT_BATCH,
                                           static_cast<int>(std::clamp<int64_t>(wait, 0, 1000)));
            if (count < 0 && errno != EINTR) {
                std::this_thread::sleep_for(SHORTAGE_PAUSE);
            }
            for (int i = 0; i < count; ++i) {
                const uint64_t key = ready[i].data.u64;
                if (key == KEY_LISTENER) {
                    AcceptWaiting();
                } else if (key == KEY_STOP || key == KEY_SIGNALS) {
                    BeginStop(key == KEY_SIGNALS);
                } else {
                    auto found = pending_.find(key);
                    if (found != pending_.end()) {
                        ReadMore(found);
                    }
                }
            }
            now = Clock::now();
            // Accepted in order, so the oldest deadline comes first.
            while (!pending_.empty() && pending_.begin()->second.accepted + options_.readTimeout <= now) {
                End(pending_.begin(), Bare::TimedOut);
            }
            if (now >= summaryDue) {
                LogSummary();
                summaryDue = now + options_.logSummary;
            }
        }
        LogSummary();
    }

private:
    void Watch(int fd, uint64_t key) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = key;
        ::epoll_ctl(events_.get(), EPOLL_CTL_ADD, fd, &event);
    }

    void BeginStop(bool fromSignal) {
        uint32_t signal = 0;
        if (fromSignal) {
            signalfd_siginfo info{};
            while (::read(signals_, &info, sizeof info) == sizeof info) {
                signal = info.ssi_signo;
            }
        } else {
            uint64_t requests = 0;
            const ssize_t got = ::read(stop_, &requests, sizeof requests);
            (void)got;
        }
        if (stopping_) {
            return;
        }
        if (signal != 0) {
            LogLine("signal %u: finishing the requests in flight", signal);
        } else {
            LogLine("stop: finishing the requests in flight");
        }
        stopping_ = true;
        // Connections not yet accepted are refused from here on.
        ::epoll_ctl(events_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
        listener_.Close();
    }

    void AcceptWaiting() {
        for (int taken = 0; taken < ACCEPT_BATCH && listener_.valid(); ++taken) {
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr *>(&from), &size, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                if (errno == EMFILE || errno == ENFILE) {
                    if (!MakeRoomForDescriptor()) {
                        return;
                    }
                    continue;
                }
                if (errno == ENOBUFS || errno == ENOMEM) {
                    std::this_thread::sleep_for(SHORTAGE_PAUSE);
                }
                return;  // EAGAIN: none is waiting
            }
            Admit(Descriptor(fd), from.sin_addr.s_addr, ntohs(from.sin_port));
        }
    }

    // Out of descriptors: a pending connection is closed to make room, or,
    // with none pending, the waiting connection is accepted on the spare
    // descriptor's place and closed. False when nothing could be done.
    bool MakeRoomForDescriptor() {
        if (Evict()) {
            return true;
        }
        if (!spare_.valid()) {
            return false;
        }
        spare_.Close();
        sockaddr_in from{};
        socklen_t size = sizeof from;
        Descriptor refused(::accept4(listener_.get(), reinterpret_cast<sockaddr *>(&from), &size, SOCK_CLOEXEC));
        const bool took = refused.valid();
        refused.Close();
        spare_.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (took) {
            Count(from.sin_addr.s_addr, Bare::Refused);
        }
        return took;
    }

    void Admit(Descriptor socket, PeerAddress peer, uint16_t port) {
        if (serving_.open.fetch_add(1) >= options_.maxConnections && !Evict()) {
            // Every open connection is being answered: none can be pushed out.
            socket.Close();
            serving_.open.fetch_sub(1);
            Count(peer, Bare::Refused);
            return;
        }
        Pending connection;
        connection.socket = std::move(socket);
        connection.peer = peer;
        connection.port = port;
        connection.bytes.reserve(FIRST_READ_ROOM);
        connection.bytes.resize(FRAME_HEADER_SIZE);
        connection.accepted = Clock::now();
        // On loopback and quiet networks the request is often there already:
        // then it goes to a worker without ever being pending.
        Bare why = Bare::Closed;
        const ReadState state = Receive(connection, &why);
        if (state == ReadState::Complete) {
            HandOn(connection);
            return;
        }
        if (state == ReadState::Dropped) {
            Count(peer, why);
            connection.socket.Close();
            serving_.open.fetch_sub(1);
            return;
        }
        auto mine = byPeer_.find(peer);
        if (mine != byPeer_.end() && mine->second.size() >= std::max<size_t>(options_.maxPendingPerPeer, 1)) {
            End(pending_.find(mine->second.front()), Bare::Evicted);
        }
        const uint64_t key = next_++;
        const int fd = connection.socket.get();
        pending_.emplace(key, std::move(connection));
        byPeer_[peer].push_back(key);
        Watch(fd, key);
    }

    void HandOn(Pending &connection) {
        Job job;
        job.socket = std::move(connection.socket);
        job.peer = connection.peer;
        job.port = connection.port;
        job.frame = std::move(connection.bytes);
        job.accepted = connection.accepted;
        serving_.Dispatch(std::move(job));
    }

    // Closes the oldest pending connection of the peer address with the
    // most of them; false when none is pending.
    bool Evict() {
        auto most = byPeer_.end();
        for (auto it = byPeer_.begin(); it != byPeer_.end(); ++it) {
            if (!it->second.empty() && (most == byPeer_.end() || it->second.size() > most->second.size() ||
                                        (it->second.size() == most->second.size() &&
                                         it->second.front() < most->second.front()))) {
                most = it;
            }
        }
        if (most == byPeer_.end()) {
            return false;
        }
        End(pending_.find(most->second.front()), Bare::Evicted);
        return true;
    }

    // Takes what has arrived; on Dropped, *why says why.
    static ReadState Receive(Pending &connection, Bare *why) {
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

    // Reads more of a pending connection: hands it on once whole, ends it
    // when it fails.
    void ReadMore(std::map<uint64_t, Pending>::iterator at) {
        Bare why = Bare::Closed;
        const ReadState state = Receive(at->second, &why);
        if (state == ReadState::Complete) {
            HandOn(at->second);
            Forget(at);
        } else if (state == ReadState::Dropped) {
            End(at, why);
        }
    }

    // Closes a pending connection that ends without a whole request.
    void End(std::map<uint64_t, Pending>::iterator at, Bare why) {
        if (at == pending_.end()) {
            return;
        }
        Count(at->second.peer, why);
        at->second.socket.Close();  // closing removes it from epoll as well
        serving_.open.fetch_sub(1);
        Forget(at);
    }

    void Forget(std::map<uint64_t, Pending>::iterator at) {
        auto mine = byPeer_.find(at->second.peer);
        if (mine != byPeer_.end()) {
            auto &keys = mine->second;
            keys.erase(std::find(keys.begin(), keys.end(), at->first));
            if (keys.empty()) {
                byPeer_.erase(mine);
            }
        }
        pending_.erase(at);
    }

    void Count(PeerAddress peer, Bare why) { ++bare_[peer][static_cast<size_t>(why)]; }

    // One line per peer address for the connections that ended without a
    // whole request since the last summary.
    void LogSummary() {
        for (const auto &[peer, counts] : bare_) {
            size_t total = 0;
            for (size_t count : counts) {
                total += count;
            }
            char detail[160] = {};
            size_t used = 0;
            for (size_t i = 0; i < counts.size(); ++i) {
                if (counts[i] > 0 && used < sizeof detail) {
                    const int n = std::snprintf(detail + used, sizeof detail - used, " %s=%zu", BARE_NAMES[i],
                                                counts[i]);
                    used += n > 0 ? static_cast<size_t>(n) : 0;
                }
            }
            const PeerText text = PeerTextOf(peer, 0);
            // The port is meaningless for a sum: print the address alone.
            std::string address(text.text);
            address.resize(address.rfind(':'));
            LogLine("peer=%s without-request=%zu%s", address.c_str(), total, detail);
        }
        bare_.clear();
    }

    Serving &serving_;
    const ServerOptions &options_;
    Descriptor listener_;
    int stop_;
    int signals_;
    Descriptor events_;
    Descriptor spare_;  // kept to accept, and close, a connection with when no descriptor is left
    bool stopping_ = false;
    uint64_t next_ = FIRST_CONNECTION;
    std::map<uint64_t, Pending> pending_;                            // by age
    std::unordered_map<PeerAddress, std::deque<uint64_t>> byPeer_;  // oldest first
    std::map<PeerAddress, std::array<size_t, static_cast<size_t>(Bare::Count)>> bare_;
};

}  // namespace

void RunReadingLoop(Serving &serving, Descriptor listener, int stop, int signals) {
    ReadingLoop loop(serving, std::move(listener), stop, signals);
    loop.Run();
}
