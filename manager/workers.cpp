// Answering whole requests: HandleRequest, the reply, the close, one log line.
#include "workers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <memory>

#include "session/frame.h"
#include "status.h"

PeerText PeerTextOf(PeerAddress peer, uint16_t port) {
    PeerText out;
    in_addr address{};
    address.s_addr = peer;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    std::snprintf(out.text, sizeof out.text, "%s:%u", text, static_cast<unsigned>(port));
    return out;
}

bool TaskQueue::TryPush(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (tasks_.size() >= limit_) {
            return false;
        }
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
    return true;
}

void TaskQueue::Push(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
}

bool TaskQueue::Pop(std::function<void()> *task) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !tasks_.empty(); });
    if (tasks_.empty()) {
        return false;
    }
    *task = std::move(tasks_.front());
    tasks_.pop_front();
    return true;
}

void TaskQueue::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

void JobQueue::Push(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
}

bool JobQueue::Pop(Job *job) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
    if (jobs_.empty()) {
        return false;
    }
    *job = std::move(jobs_.front());
    jobs_.pop_front();
    return true;
}

void JobQueue::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

void RunTasks(TaskQueue &queue) {
    std::function<void()> task;
    while (queue.Pop(&task)) {
        task();
        task = nullptr;
    }
}

namespace {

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

}  // namespace

Serving::Serving(Store &store_, const ManagerConfig &config_, const ServerOptions &options_)
    : store(store_), config(config_), options(options_),
      hashes(std::max<size_t>(options_.hashThreads, 1) * HASH_QUEUE_PER_THREAD) {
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
        const bool login = request.frame.size() > FRAME_COMMAND && request.frame[FRAME_COMMAND] == MSG_LOGIN;
        // A login runs its hash: it goes to the hash pool, unless its peer
        // is refused without a hash anyway.
        if (!login || serving.sessions.LoginDelayed(request.peer, Clock::now(), serving.config)) {
            Answer(serving, request);
            continue;
        }
        auto held = std::make_shared<Job>(std::move(request));
        if (serving.hashes.TryPush([&serving, held] { Answer(serving, *held); })) {
            continue;
        }
        const Outcome busy =
            RefuseLogin(serving.config, held->frame.data(), held->frame.size(), MANAGER_STATUS_BUSY);
        if (busy.reply.empty()) {
            Answer(serving, *held);  // no whole login: dropped as any such frame
        } else {
            Reply(serving, *held, busy);
        }
    }
}
