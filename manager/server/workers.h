// The threads of the server. Accepting workers take connections from the
// listener and answer those whose whole request is there at once; any other
// connection goes on to the reading loop (after a wait of 2 ms at most, and
// only while the loop holds few connections), so no worker is held by a
// client that sends slowly or not at all. Late workers
// answer the requests that the reading loop saw become whole. Changes of
// the store go on to the change pool, whose threads wait for their commit,
// so that no worker waits for the disk and reads, probes and logins are
// answered meanwhile. The hash pool answers logins and makes the hashes of
// new passwords, so that a flood of password guesses waits in a bounded
// queue of its own.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/descriptor.h"
#include "common/options.h"
#include "protocol/protocol.h"
#include "server/login_bursts.h"

// A connection while its request is read.
struct Pending {
    Descriptor socket;
    PeerAddress peer = 0;
    uint16_t port = 0;           // host byte order
    std::vector<uint8_t> bytes;  // the header first, then the whole frame
    size_t held = 0;
    Clock::time_point accepted;
    bool needsRoom = false;  // accepted at --max-connections: it holds no room until the reading loop makes some
};

enum class ReadState { Complete, Pending, Dropped };

// Why a connection ended without a whole request, for the summary lines.
enum class WithoutRequest { Closed, TimedOut, Evicted, Refused, BadHeader, Count };
inline constexpr const char *WITHOUT_REQUEST_NAMES[] = {"closed", "timeout", "evicted", "refused", "bad-header"};
static_assert(std::size(WITHOUT_REQUEST_NAMES) == static_cast<size_t>(WithoutRequest::Count));
using WithoutRequestCounts = std::array<size_t, static_cast<size_t>(WithoutRequest::Count)>;

// Takes what has arrived, without waiting; on Dropped, *why says why.
ReadState ReceiveRequest(Pending &connection, WithoutRequest *why);

// A whole request and its connection, for a worker to answer.
struct Job {
    Descriptor socket;
    PeerAddress peer = 0;
    uint16_t port = 0;  // host byte order
    std::vector<uint8_t> frame;
    Clock::time_point accepted;
};

// A queue that threads wait on until an item comes or the queue is closed.
// TryPush refuses an item when limit items wait already (0: no limit); Push
// never refuses.
template <typename Item>
class WaitQueue {
public:
    explicit WaitQueue(size_t limit = 0) : limit_(limit) {}

    bool TryPush(Item item) {
        {
            std::lock_guard lock(mutex_);
            if (limit_ != 0 && items_.size() >= limit_) {
                return false;
            }
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    void Push(Item item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }

    // False once the queue is closed and empty.
    bool Pop(Item *item) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) {
            return false;
        }
        *item = std::move(items_.front());
        items_.pop_front();
        return true;
    }

    void Close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    // Takes out, in their order, the waiting items for which taken(item) is
    // true; taken runs under the queue's lock.
    template <typename Predicate>
    std::vector<Item> TakeIf(Predicate taken) {
        std::vector<Item> out;
        std::lock_guard lock(mutex_);
        for (auto it = items_.begin(); it != items_.end();) {
            if (taken(*it)) {
                out.push_back(std::move(*it));
                it = items_.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Item> items_;
    size_t limit_;
    bool closed_ = false;
};

// Tasks for a pool of threads.
using Task = std::function<void()>;
using TaskQueue = WaitQueue<Task>;

// Logins waiting in one queue per key, served in turn. When limit logins
// wait, a login of a key holding fewer than the fullest key takes the place
// of that key's newest login, which is refused (so no key holds more than
// its share however fast it sends); else the arriving login is refused.
// With firstAlwaysIn (the trusted addresses' queue), a key's first login is
// taken whatever the others hold: its share comes first, and the number of
// such logins is bounded by the connections that may be open.
// Not locked: the HashQueue holds it under its lock.
class FairQueue {
public:
    FairQueue(size_t limit, bool firstAlwaysIn) : limit_(std::max<size_t>(limit, 1)), firstAlwaysIn_(firstAlwaysIn) {}
    // False when refused; *pushedOut: the refusal of the login that made room.
    // gone: whether the login's client has gone, so that nobody waits for it.
    bool TryPush(PeerAddress key, Task run, Task refuse, std::function<bool()> gone, Task *pushedOut);
    bool empty() const { return turns_.empty(); }
    Task TakeNext();  // not empty
    // Takes out the logins whose client has gone and appends their run (which
    // drops a login whose client has gone) to *dropped.
    void TakeGone(std::vector<Task> *dropped);
    // Takes out the newest login of the fullest key and returns its refusal;
    // empty when none waits.
    Task TakeNewestOfFullest();

private:
    struct Login {
        Task run;
        Task refuse;
        std::function<bool()> gone;
    };
    void Forget(std::map<PeerAddress, std::deque<Login>>::iterator emptied);
    size_t limit_;
    bool firstAlwaysIn_;
    std::map<PeerAddress, std::deque<Login>> byKey_;
    std::deque<PeerAddress> turns_;  // keys with logins waiting, next first
    size_t waiting_ = 0;
};

// The hash pool's queue: the hashes of live sessions' changes first (never
// refused), then the logins of trusted addresses (one queue per exact
// address), then those of untrusted ones (one queue per peer group), so
// that untrusted work never holds a trusted login back.
class HashQueue {
public:
    explicit HashQueue(size_t limit) : trusted_(limit, true), untrusted_(limit, false) {}

    // A login: run when its turn comes, or refuse (answer it busy), now or
    // when pushed out later; gone tells whether its client has gone. False
    // when refused at once.
    bool TryPushLogin(PeerAddress key, bool trusted, Task run, Task refuse, std::function<bool()> gone = {});
    // Work that is never refused (the hash of a live session's change).
    void Push(Task run);
    // False once the queue is closed and empty.
    bool Pop(Task *run);
    void Close();
    // Drops the waiting logins whose client has gone (each closes its
    // connection); how many were dropped.
    size_t DropGone();
    // Answers busy the newest login of the fullest untrusted group, closing
    // its connection; false when no untrusted login waits.
    bool PushOutUntrusted();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Task> first_;
    FairQueue trusted_;
    FairQueue untrusted_;
    bool closed_ = false;
};

// Whole requests for the late workers.
using JobQueue = WaitQueue<Job>;

// What the reading loop and the threads share while the server runs.
struct RunningServer {
    RunningServer(Store &store_, const ManagerConfig &config_, const ServerOptions &options_, int listener_, int wake_);

    Store &store;
    Sessions sessions;
    LoginGuard guard;
    ManagerConfig config;  // with runHash sending hashes to the hash pool
    const ServerOptions &options;
    int listener;  // blocking; shut down to stop the accepting workers
    int wake;      // eventfd of the reading loop
    std::atomic<bool> stopping{false};
    std::atomic<size_t> open{0};           // connections that hold room (see TakeRoom), not yet closed
    std::atomic<size_t> accepting{0};      // accepting workers still running
    std::atomic<size_t> waiting{0};        // connections handed to the reading loop and not yet done there
    std::atomic<int64_t> graceWindow{0};   // the second the misses below are counted in
    std::atomic<uint32_t> graceMisses{0};  // waits for a request at accept that ran out
    JobQueue work;                         // whole requests, for the late workers
    TaskQueue changes;                     // changes of the store and trusted addresses' records, for the change pool
    HashQueue hashes;                      // logins and password hashes
    LoginBursts bursts;                    // refused logins, counted per peer group for the log

    std::mutex handoffMutex;
    std::vector<Pending> handoffs;  // for the reading loop

    std::mutex spareMutex;
    Descriptor spare;  // kept to accept, and close, a connection with when no descriptor is left

    // Hands a whole request to the late workers.
    void Dispatch(Job job) { work.Push(std::move(job)); }
    // Closes the whole requests waiting for a late worker whose client has
    // gone (nobody would read their reply), each giving back its room;
    // how many were closed.
    size_t DropGoneRequests();
    // Hands a connection to the reading loop.
    void HandOff(Pending connection);
    void Wake();

    // Connections that ended without a whole request, per peer address,
    // until the reading loop sums them up.
    void CountWithoutRequest(PeerAddress peer, WithoutRequest why);
    std::map<PeerAddress, WithoutRequestCounts> TakeWithoutRequestCounts();

private:
    std::mutex withoutRequestMutex_;
    std::map<PeerAddress, WithoutRequestCounts> withoutRequest_;
};

Job JobOf(Pending &connection);

// An accepting worker: accepts connections, answers those whose whole
// request is there at once and hands the others to the reading loop, until
// the listener is shut down.
void AcceptConnections(RunningServer &server);
// A late worker: answers the requests that the reading loop read whole,
// until the work queue is closed and empty.
void AnswerLateRequests(RunningServer &server);
// A hash thread: runs tasks until the queue is closed and empty.
void RunTasks(HashQueue &queue);
// A thread of the change pool: runs tasks until the queue is closed and empty.
void RunTasks(TaskQueue &queue);

// Threads of the change pool per accepting worker: the changes that wait
// for one commit together, at most.
inline constexpr size_t CHANGE_THREADS_PER_WORKER = 4;

// Logins that wait for the hash pool, per hash thread; a login that finds
// the queue fuller is answered "busy" at once.
inline constexpr size_t HASH_QUEUE_PER_THREAD = 4;

// Room beyond --max-connections that only trusted addresses' connections
// take, when the manager is full and nothing can be pushed out: a flood that
// fills the limit with connections being answered never shuts a trusted
// administrator out, and the descriptors stay bounded.
inline constexpr size_t TRUSTED_ROOM = 16;

// Takes room for one connection within --max-connections; false when the
// manager is full. A connection accepted then holds none, so that those
// waiting to be refused never fill the limit themselves.
bool TakeRoom(RunningServer &server);
