// The reading loop.
//
// A connection whose request was not whole when it was accepted is read
// here with MSG_DONTWAIT as its bytes arrive; a worker sees it again only
// once its whole request is in memory, so a host that opens connections and
// sends nothing ties up no thread, only a descriptor and a few bytes until
// its read deadline. Connections still short of their request ("pending")
// are limited twice: per peer address (maxPendingPerPeer) and, with those
// being answered, in all (maxConnections). At either limit the oldest
// pending connection of the peer address with the most pending connections
// is closed, so a host that floods the manager pushes out its own
// connections, not those of others. With none pending, the logins waiting
// for a hash whose client has gone are dropped. A trusted address's
// connections are never pushed out for another's room; a trusted newcomer
// that still finds no room has an untrusted waiting login answered busy,
// and with none of those takes one of TRUSTED_ROOM places beyond the limit.
// Any other newcomer is then refused.
#include "server/connections.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>

#include "common/log.h"
#include "common/notify.h"
#include "wire/frame.h"

namespace {

// epoll keys of the loop's own descriptors; connections have keys from
// FIRST_CONNECTION on, in the order they were handed on.
constexpr uint64_t KEY_WAKE = 0;
constexpr uint64_t KEY_STOP = 1;
constexpr uint64_t KEY_SIGNALS = 2;
constexpr uint64_t FIRST_CONNECTION = 16;
constexpr int EVENT_BATCH = 128;
constexpr std::chrono::milliseconds TROUBLE_PAUSE{10};

class ReadingLoop {
public:
    ReadingLoop(RunningServer &server, int stop, int signals)
        : server_(server), options_(server.options), stop_(stop), signals_(signals) {}

    void Run() {
        events_.Reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!events_.valid()) {
            LogLine("cannot watch connections: %s", std::strerror(errno));
            BeginStop(0);
        } else {
            Watch(server_.wake, KEY_WAKE);
            Watch(stop_, KEY_STOP);
            if (signals_ >= 0) {
                Watch(signals_, KEY_SIGNALS);
            }
        }
        Clock::time_point summaryDue = Clock::now() + options_.logSummary;
        epoll_event ready[EVENT_BATCH];
        for (;;) {
            // Read before the hand-offs are taken: a worker hands its last
            // connection on before it counts itself out.
            const bool acceptorsDone = server_.accepting.load() == 0;
            TakeHandoffs();
            if (stopping_ && acceptorsDone && pending_.empty()) {
                break;
            }
            Clock::time_point now = Clock::now();
            Clock::time_point wake = summaryDue;
            if (!pending_.empty()) {
                wake = std::min(wake, pending_.begin()->second.accepted + options_.readTimeout);
            }
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
            const int count = events_.valid() ? ::epoll_wait(events_.get(), ready, EVENT_BATCH,
                                                             static_cast<int>(std::clamp<int64_t>(wait, 0, 1000)))
                                              : 0;
            if (count < 0 && errno != EINTR) {
                std::this_thread::sleep_for(TROUBLE_PAUSE);
            }
            if (!events_.valid()) {
                std::this_thread::sleep_for(TROUBLE_PAUSE);
            }
            for (int i = 0; i < count; ++i) {
                const uint64_t key = ready[i].data.u64;
                if (key == KEY_WAKE) {
                    uint64_t wakes = 0;
                    const ssize_t got = ::read(server_.wake, &wakes, sizeof wakes);
                    (void)got;
                } else if (key == KEY_SIGNALS) {
                    TakeSignals();
                } else if (key == KEY_STOP) {
                    BeginStop(0);
                } else {
                    auto found = pending_.find(key);
                    if (found != pending_.end()) {
                        ReadMore(found);
                    }
                }
            }
            now = Clock::now();
            // Handed on in order of their acceptance (nearly): the oldest
            // deadline comes first.
            while (!pending_.empty() && pending_.begin()->second.accepted + options_.readTimeout <= now) {
                End(pending_.begin(), WithoutRequest::TimedOut);
            }
            if (now >= summaryDue) {
                LogSummary();
                summaryDue = now + options_.logSummary;
            }
        }
        LogSummary();
    }

private:
    using Entry = std::map<uint64_t, Pending>::iterator;

    void Watch(int fd, uint64_t key) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = key;
        ::epoll_ctl(events_.get(), EPOLL_CTL_ADD, fd, &event);
    }

    // SIGHUP reopens the log; SIGINT and SIGTERM stop.
    void TakeSignals() {
        signalfd_siginfo info{};
        while (::read(signals_, &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGHUP) {
                LogHangUp();
            } else {
                BeginStop(info.ssi_signo);
            }
        }
    }

    // signal: the stop signal, or 0 for Stop().
    void BeginStop(uint32_t signal) {
        if (signal == 0 && stop_ >= 0) {
            uint64_t requests = 0;
            const ssize_t got = ::read(stop_, &requests, sizeof requests);
            (void)got;
        }
        if (stopping_) {
            return;
        }
        // Before the requests in flight are finished: the service manager
        // knows the stop has begun, and waits for it.
        NotifyServiceManager(NOTIFY_STOPPING);
        if (signal != 0) {
            LogLine("signal %u: finishing the requests in flight", signal);
        } else {
            LogLine("stop: finishing the requests in flight");
        }
        stopping_ = true;
        server_.stopping.store(true);
        // Wakes every worker blocked in accept4 (it fails with EINVAL);
        // connections not yet accepted are refused.
        ::shutdown(server_.listener, SHUT_RD);
    }

    void TakeHandoffs() {
        std::vector<Pending> arrived;
        {
            std::lock_guard lock(server_.handoffMutex);
            arrived.swap(server_.handoffs);
        }
        for (Pending &connection : arrived) {
            Admit(std::move(connection));
        }
    }

    // The per-peer limit counts the connections of one address group.
    PeerAddress GroupOf(const Pending &connection) const {
        return PeerGroup(connection.peer, server_.config.peerPrefix);
    }

    void Admit(Pending connection) {
        const PeerAddress peer = connection.peer;
        const PeerAddress group = GroupOf(connection);
        const bool trusted = PeerTrusted(peer);
        if (connection.needsRoom) {
            if (!MakeRoom(trusted)) {
                // Every open connection is being answered: none can be pushed
                // out, and the peer is not one that room beyond is kept for
                // (or that room is used up).
                server_.CountWithoutRequest(peer, WithoutRequest::Refused);
                if (trusted) {
                    server_.config.counters->refusedTrusted.fetch_add(1, std::memory_order_relaxed);
                }
                connection.socket.Close();
                server_.waiting.fetch_sub(1);
                return;
            }
            server_.open.fetch_add(1);  // the room made, or of TRUSTED_ROOM
        }
        if (connection.held == connection.bytes.size()) {
            server_.waiting.fetch_sub(1);
            server_.Dispatch(JobOf(connection));  // whole, and room was made
            return;
        }
        // A trusted address's pending connection is never pushed out for
        // another's room: it is left out of byPeer_, from which Evict and
        // the per-peer limit choose (it holds room, so the limit still
        // bounds it, and the read deadline still ends it).
        const uint64_t key = next_++;
        const int fd = connection.socket.get();
        if (!trusted) {
            auto mine = byPeer_.find(group);
            if (mine != byPeer_.end() && mine->second.size() >= std::max<size_t>(options_.maxPendingPerPeer, 1)) {
                End(pending_.find(mine->second.front()), WithoutRequest::Evicted);
            }
            byPeer_[group].push_back(key);
        }
        pending_.emplace(key, std::move(connection));
        Watch(fd, key);
    }

    bool PeerTrusted(PeerAddress peer) { return server_.guard.Trusted(peer, WallSeconds(), server_.config); }

    // True while TRUSTED_ROOM, the places beyond the limit, is not used up.
    bool TrustedRoomLeft() const { return server_.open.load() < options_.maxConnections + TRUSTED_ROOM; }

    // Room for a newcomer at the limit, in this order: a pending connection
    // pushed out, the waiting logins and the whole requests whose client has
    // gone dropped, and for a trusted address an untrusted waiting login
    // answered busy, then one of TRUSTED_ROOM places. False when no room can
    // be had.
    bool MakeRoom(bool trusted) {
        if (Evict() || server_.hashes.DropGone() > 0 || server_.DropGoneRequests() > 0) {
            return true;
        }
        return trusted && (server_.hashes.PushOutUntrusted() || TrustedRoomLeft());
    }

    // Closes the oldest pending connection of the peer address with the
    // most of them; false when none is pending.
    bool Evict() {
        auto most = byPeer_.end();
        for (auto it = byPeer_.begin(); it != byPeer_.end(); ++it) {
            if (!it->second.empty() &&
                (most == byPeer_.end() || it->second.size() > most->second.size() ||
                 (it->second.size() == most->second.size() && it->second.front() < most->second.front()))) {
                most = it;
            }
        }
        if (most == byPeer_.end()) {
            return false;
        }
        End(pending_.find(most->second.front()), WithoutRequest::Evicted);
        return true;
    }

    // Reads more of a pending connection: hands it on once whole, ends it
    // when it fails.
    void ReadMore(Entry at) {
        WithoutRequest why = WithoutRequest::Closed;
        const ReadState state = ReceiveRequest(at->second, &why);
        if (state == ReadState::Complete) {
            server_.Dispatch(JobOf(at->second));
            Forget(at);
        } else if (state == ReadState::Dropped) {
            End(at, why);
        }
    }

    // Closes a pending connection that ends without a whole request.
    void End(Entry at, WithoutRequest why) {
        if (at == pending_.end()) {
            return;
        }
        server_.CountWithoutRequest(at->second.peer, why);
        at->second.socket.Close();  // closing removes it from epoll as well
        server_.open.fetch_sub(1);
        Forget(at);
    }

    void Forget(Entry at) {
        server_.waiting.fetch_sub(1);
        auto mine = byPeer_.find(GroupOf(at->second));
        if (mine != byPeer_.end()) {
            auto &keys = mine->second;
            const auto found = std::find(keys.begin(), keys.end(), at->first);
            if (found != keys.end()) {  // (a trusted address's is not there)
                keys.erase(found);
            }
            if (keys.empty()) {
                byPeer_.erase(mine);
            }
        }
        pending_.erase(at);
    }

    // One line per peer address for the connections that ended without a
    // whole request since the last summary.
    void LogSummary() {
        server_.bursts.Flush(server_.config.peerPrefix, options_.logSummary);
        for (const auto &[peer, counts] : server_.TakeWithoutRequestCounts()) {
            size_t total = 0;
            char detail[160] = {};
            size_t used = 0;
            for (size_t i = 0; i < counts.size(); ++i) {
                total += counts[i];
                if (counts[i] > 0 && used < sizeof detail) {
                    const int n = std::snprintf(detail + used, sizeof detail - used, " %s=%zu",
                                                WITHOUT_REQUEST_NAMES[i], counts[i]);
                    used += n > 0 ? static_cast<size_t>(n) : 0;
                }
            }
            // A sum has no port: the address alone.
            LogLine("peer=%s without-request=%zu%s", PeerTextOf(peer).text, total, detail);
        }
    }

    RunningServer &server_;
    const ServerOptions &options_;
    int stop_;
    int signals_;
    Descriptor events_;
    bool stopping_ = false;
    uint64_t next_ = FIRST_CONNECTION;
    std::map<uint64_t, Pending> pending_;                           // by hand-off order
    std::unordered_map<PeerAddress, std::deque<uint64_t>> byPeer_;  // per group, oldest first
};

}  // namespace

void RunReadingLoop(RunningServer &server, int stop, int signals) {
    ReadingLoop loop(server, stop, signals);
    loop.Run();
}
