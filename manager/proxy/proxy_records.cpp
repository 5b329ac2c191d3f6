// The proxy's record writer: a queue of frames and events bounded by bytes,
// and one thread that decodes, formats and writes them.
#include "proxy/proxy_records.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/files.h"
#include "proxy/proxy.h"

namespace {

// What a record costs the queue beside its frame's bytes: its strings and
// the queue's own node.
constexpr size_t RECORD_OVERHEAD = 256;
// How long the writer waits on a descriptor that takes nothing before it
// looks again whether it should give up.
constexpr int POLL_SLICE_MS = 50;

size_t CostOf(const QueuedRecord &record) {
    return record.bytes.size() + RECORD_OVERHEAD;
}

std::string EventRecord(const QueuedRecord &record) {
    std::string line = "{\"time\":";
    AppendJsonString(line, UtcText(record.at));
    line += ",\"connection\":" + std::to_string(record.connection) + ",\"peer\":";
    AppendJsonString(line, record.peer);
    line += ",\"event\":";
    AppendJsonString(line, record.event);
    if (record.hasDetail) {
        line += ",\"detail\":";
        AppendJsonString(line, record.detail);
    }
    return line + "}";
}

std::string FrameRecordOf(const QueuedRecord &record) {
    DecodedFrame decoded = DecodeFrame(record.direction, record.bytes.data(), record.bytes.size());
    if (record.index > 0 && decoded.problem.empty()) {
        decoded.problem = record.direction == FrameDirection::Request
                              ? "past the first request: the manager reads one request a connection"
                              : "past the first reply: the library reads one reply a connection";
    }
    RecordContext context;
    context.time = UtcText(record.at);
    context.connection = record.connection;
    context.peer = record.peer;
    context.direction = record.direction;
    context.index = record.index;
    context.upstreamMs = record.upstreamMs;
    return FrameRecord(context, decoded);
}

size_t LinesIn(const char *text, size_t length) {
    return static_cast<size_t>(std::count(text, text + length, '\n'));
}

}  // namespace

std::string UtcText(const timespec &at) {
    tm utc{};
    ::gmtime_r(&at.tv_sec, &utc);
    char text[40];
    const size_t used = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + used, sizeof text - used, ".%03ldZ", at.tv_nsec / 1000000);
    return text;
}

std::string FormatRecord(const QueuedRecord &record) {
    return record.kind == QueuedRecord::Kind::Event ? EventRecord(record) : FrameRecordOf(record);
}

void RecordQueue::Start(int fd, size_t maxBytes) {
    struct stat info {};
    fd_ = fd;
    maxBytes_ = maxBytes;
    pipeLike_ = ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode);
    writer_ = std::thread([this] { Write(); });
}

bool RecordQueue::QueueLocked(QueuedRecord &record) {
    const size_t cost = CostOf(record);
    const bool reopen = record.kind == QueuedRecord::Kind::Reopen;
    if (!reopen && (finishing_ || queuedBytes_ + cost > maxBytes_)) {
        ++dropped_;
        return false;
    }
    queuedBytes_ += cost;
    queue_.push_back(std::move(record));
    return true;
}

bool RecordQueue::Push(QueuedRecord record) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool first = queue_.empty();
    const bool queued = QueueLocked(record);
    if (first && queued) {
        ready_.notify_one();
    }
    return queued;
}

void RecordQueue::PushAll(std::vector<QueuedRecord> &records) {
    if (records.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool first = queue_.empty();
        for (QueuedRecord &record : records) {
            QueueLocked(record);
        }
        if (first && !queue_.empty()) {
            ready_.notify_one();
        }
    }
    records.clear();
}

void RecordQueue::Finish(std::chrono::milliseconds wait) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!writer_.joinable()) {
            return;
        }
        finishing_ = true;
        giveUpAt_ = Clock::now() + wait;
        ready_.notify_one();
    }
    writer_.join();
}

bool RecordQueue::WaitWritten(std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return written_.wait_for(lock, wait, [&] { return queue_.empty() && !writing_; });
}

uint64_t RecordQueue::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

bool RecordQueue::GivenUp() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finishing_ && Clock::now() >= giveUpAt_;
}

// The writer: takes everything queued at once, formats it into one text and
// writes it, with a reopen done at its place among the records.
void RecordQueue::Write() {
    std::deque<QueuedRecord> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            writing_ = false;
            written_.notify_all();
            ready_.wait(lock, [&] { return !queue_.empty() || finishing_; });
            if (queue_.empty()) {
                return;
            }
            batch.swap(queue_);
            queuedBytes_ = 0;
            writing_ = true;
        }
        if (GivenUp()) {
            // The stop's wait ran out on a descriptor that takes nothing.
            std::lock_guard<std::mutex> lock(mutex_);
            dropped_ += static_cast<uint64_t>(std::count_if(batch.begin(), batch.end(), [](const QueuedRecord &r) {
                return r.kind != QueuedRecord::Kind::Reopen;
            }));
            batch.clear();
            continue;
        }
        std::string text;
        for (const QueuedRecord &record : batch) {
            if (record.kind == QueuedRecord::Kind::Reopen) {
                WriteOut(text);
                text.clear();
                Reopen(record.event);
                continue;
            }
            text += FormatRecord(record);
            text += '\n';
        }
        WriteOut(text);
        batch.clear();
    }
}

// Writes text whole; what the descriptor refused, or did not take before
// Finish's wait ran out, is counted as dropped lines.
void RecordQueue::WriteOut(const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        if (pipeLike_) {
            pollfd ready{fd_, POLLOUT, 0};
            const int seen = ::poll(&ready, 1, POLL_SLICE_MS);
            if (seen == 0 || (seen < 0 && errno == EINTR)) {
                if (GivenUp()) {
                    break;
                }
                continue;
            }
        }
        const size_t piece = pipeLike_ ? std::min<size_t>(text.size() - done, PIPE_BUF) : text.size() - done;
        const ssize_t wrote = ::write(fd_, text.data() + done, piece);
        if (wrote < 0 && (errno == EINTR || errno == EAGAIN)) {
            if (GivenUp()) {
                break;
            }
            continue;
        }
        if (wrote <= 0) {
            break;
        }
        done += static_cast<size_t>(wrote);
    }
    if (done == text.size()) {
        return;
    }
    // A line cut by the failure is counted with the lines that follow it.
    const size_t lost = LinesIn(text.data() + done, text.size() - done);
    std::lock_guard<std::mutex> lock(mutex_);
    dropped_ += lost;
}

// The records written so far stay in the file they went to; the next go to
// the file now at the path. The new file takes the old one's descriptor.
void RecordQueue::Reopen(const std::string &path) {
    std::string error;
    const Descriptor file = OpenLogFile(path, PROXY_RECORDS_MODE, &error);
    if (!file.valid() || ::dup3(file.get(), fd_, O_CLOEXEC) < 0) {
        std::fprintf(stderr,
                     "korvane-manager: proxy: signal %d (SIGHUP): %s; the records go on in the file opened before\n",
                     SIGHUP, file.valid() ? std::strerror(errno) : error.c_str());
        return;
    }
    std::fprintf(stderr, "korvane-manager: proxy: signal %d (SIGHUP): reopened the log file %s\n", SIGHUP,
                 path.c_str());
}
