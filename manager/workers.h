// The threads that answer whole requests: the request workers, and the hash
// pool that answers logins and makes the hashes of new passwords, so that a
// flood of password guesses waits in a bounded queue of its own instead of
// holding the workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "descriptor.h"
#include "protocol.h"
#include "server.h"

// "255.255.255.255:65535"
struct PeerText {
    char text[22] = "-";
};
PeerText PeerTextOf(PeerAddress peer, uint16_t port);

// A whole request and its connection, for a worker to answer.
struct Job {
    Descriptor socket;
    PeerAddress peer = 0;
    uint16_t port = 0;  // host byte order
    std::vector<uint8_t> frame;
    Clock::time_point accepted;
};

// Tasks for a pool of threads. TryPush refuses a task when limit tasks wait
// already; Push never does.
class TaskQueue {
public:
    explicit TaskQueue(size_t limit) : limit_(limit) {}
    bool TryPush(std::function<void()> task);
    void Push(std::function<void()> task);
    // False once the queue is closed and empty.
    bool Pop(std::function<void()> *task);
    void Close();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    size_t limit_;
    bool closed_ = false;
};

// Whole requests for the workers.
class JobQueue {
public:
    void Push(Job job);
    // False once the queue is closed and empty.
    bool Pop(Job *job);
    void Close();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    bool closed_ = false;
};

// What the reading loop and the threads share while the server runs.
struct Serving {
    Serving(Store &store_, const ManagerConfig &config_, const ServerOptions &options_);

    Store &store;
    Sessions sessions;
    ManagerConfig config;  // with runHash sending hashes to the hash pool
    const ServerOptions &options;
    std::atomic<size_t> open{0};  // connections accepted and not yet closed
    JobQueue work;                // whole requests
    TaskQueue hashes;             // logins and password hashes

    // Hands a whole request to the workers.
    void Dispatch(Job job) { work.Push(std::move(job)); }
};

// A request worker: answers whole requests until the work queue is closed
// and empty; logins go on to the hash pool.
void AnswerRequests(Serving &serving);
// A hash thread: runs tasks until the queue is closed and empty.
void RunTasks(TaskQueue &queue);

// Logins that wait for the hash pool, per hash thread; a login that finds
// the queue fuller is answered "busy" at once.
inline constexpr size_t HASH_QUEUE_PER_THREAD = 4;
