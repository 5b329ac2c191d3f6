// The log writer: a queue of whole lines and one thread that writes them.
//
// Writes of many threads to one file queue on the file's lock in the kernel;
// with one line per request that queue, not the network, bounded the
// requests per second. So lines are gathered for a few milliseconds and
// written by one thread, several in one write. The thread is made once and
// lives as long as the process: a writer stuck in write(2) on a full pipe
// then holds nothing but itself.
#include "common/log.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "common/files.h"
#include "support/send_all.h"

namespace {

constexpr std::chrono::milliseconds LOG_GATHER{5};
constexpr size_t LINE_LIMIT = 640;

// The time stamp of the log, made once per second and thread.
size_t TimeStamp(const timespec &now, char *out, size_t room) {
    thread_local time_t second = -1;
    thread_local char text[24] = {};
    if (now.tv_sec != second) {
        tm utc{};
        ::gmtime_r(&now.tv_sec, &utc);
        if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc) == 0) {
            text[0] = '\0';
        }
        second = now.tv_sec;
    }
    const int length = std::snprintf(out, room, "%s.%03ldZ ", text, now.tv_nsec / 1000000);
    return length < 0 ? 0 : std::min(static_cast<size_t>(length), room - 1);
}

// Formats one line with its time stamp and newline; returns its length.
size_t FormatLine(char *line, size_t room, const char *format, va_list arguments) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    size_t length = TimeStamp(now, line, room);
    const int message = std::vsnprintf(line + length, room - length - 1, format, arguments);
    if (message > 0) {
        length += std::min(static_cast<size_t>(message), room - length - 2);
    }
    line[length++] = '\n';
    return length;
}

// False when fd took less than all of it (a full disk, a file-size limit, a
// closed pipe).
bool WriteAll(int fd, const char *bytes, size_t length) {
    const auto writeSome = [fd](const uint8_t *from, size_t count) -> long {
        for (;;) {
            const ssize_t written = ::write(fd, from, count);
            if (written >= 0 || errno != EINTR) {
                return static_cast<long>(written);
            }
        }
    };
    return SendAll(writeSome, reinterpret_cast<const uint8_t *>(bytes), length) == 0;
}

// The length of the whole lines at the start of bytes[0, length).
size_t WholeLines(const char *bytes, size_t length) {
    const void *last = length == 0 ? nullptr : ::memrchr(bytes, '\n', length);
    return last == nullptr ? 0 : static_cast<size_t>(static_cast<const char *>(last) - bytes) + 1;
}

// Writes whole lines or none into a regular file: what the file-size limit
// leaves room for is cut at the last line end within it, and a line that a
// full disk cut short is taken back. Anything else is written as it is.
// False when not all of it was written.
bool WriteWholeLines(int fd, const char *bytes, size_t length) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return WriteAll(fd, bytes, length);
    }
    const uint64_t start = static_cast<uint64_t>(info.st_size);  // appended: the end
    size_t fits = length;
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const uint64_t room = limit.rlim_cur > start ? limit.rlim_cur - start : 0;
        if (room < length) {
            fits = WholeLines(bytes, static_cast<size_t>(room));
        }
    }
    size_t written = 0;
    while (written < fits) {
        const ssize_t n = ::write(fd, bytes + written, fits - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    if (written < fits && WholeLines(bytes, written) < written) {
        const int ignored = ::ftruncate(fd, static_cast<off_t>(start + WholeLines(bytes, written)));
        (void)ignored;
    }
    return written == length;
}

class LogWriter {
public:
    static LogWriter &Get() {
        // Never destroyed: its thread may still be inside write(2) while the
        // process ends.
        static LogWriter *writer = new LogWriter;
        return *writer;
    }

    void Begin(size_t queueLines) {
        std::lock_guard lock(mutex_);
        limit_ = std::max<size_t>(queueLines, 1);
        ++users_;
        if (!started_) {
            started_ = true;
            std::thread([this] { Loop(); }).detach();
        }
    }

    void End(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        if (users_ > 0) {
            --users_;
        }
        idle_.wait_for(lock, wait, [&] { return queue_.empty() && !writing_; });
    }

    void Add(const char *line, size_t length, bool request) {
        std::unique_lock lock(mutex_);
        if (users_ == 0 && queue_.empty() && !writing_) {
            // No server runs: write at once, under the lock so lines keep
            // their order.
            std::string batch;
            if (Keep(request, length, &batch)) {
                batch.append(line, length);
            }
            if (!batch.empty() && !Output(batch.data(), batch.size())) {
                ++dropped_;
            }
            return;
        }
        if (queue_.size() >= limit_) {
            ++dropped_;
            ++unreported_;
            return;
        }
        const bool first = queue_.empty();
        queue_.push_back(Queued{std::string(line, length), request});
        lock.unlock();
        if (first) {
            ready_.notify_one();
        }
    }

    size_t Dropped() {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

    // The log goes to file from now on; the file it went to before is closed.
    // The request lines' limits count from here.
    void UseFile(Descriptor file) {
        std::lock_guard lock(outputMutex_);
        file_ = std::move(file);
        output_ = file_.valid() ? file_.get() : STDERR_FILENO;
        fileBytes_ = 0;
        stopped_ = false;
    }

    void Limit(uint64_t maxBytes, uint64_t minFreeBytes) {
        std::lock_guard lock(mutex_);
        maxBytes_ = maxBytes;
        minFreeBytes_ = minFreeBytes;
    }

private:
    // Writes under the output's lock, so that a reopened file takes whole
    // lines only: the write that is under way ends in the file it began in.
    bool Output(const char *bytes, size_t length) {
        std::lock_guard lock(outputMutex_);
        const bool whole = WriteWholeLines(output_, bytes, length);
        fileBytes_ += whole ? length : 0;
        return whole;
    }

    // Under mutex_: whether a line, with adding bytes to what the file holds,
    // is written. Request lines stop at a log file's limits; the first one
    // stopped appends, to batch, the line that says so. Others always go.
    bool Keep(bool request, size_t adding, std::string *batch) {
        if (!request || (maxBytes_ == 0 && minFreeBytes_ == 0)) {
            return true;
        }
        std::lock_guard lock(outputMutex_);
        if (!file_.valid()) {
            return true;
        }
        if (stopped_) {
            return false;
        }
        char why[160] = "";
        struct statvfs space {};
        if (maxBytes_ > 0 && fileBytes_ + adding > maxBytes_) {
            std::snprintf(why, sizeof why, "the log file holds %llu bytes (--log-max-bytes %llu)",
                          static_cast<unsigned long long>(fileBytes_), static_cast<unsigned long long>(maxBytes_));
        } else if (minFreeBytes_ > 0 && ::fstatvfs(file_.get(), &space) == 0 &&
                   static_cast<uint64_t>(space.f_bavail) * space.f_frsize < minFreeBytes_) {
            std::snprintf(why, sizeof why, "its filesystem has %llu bytes free (--log-min-free-bytes %llu)",
                          static_cast<unsigned long long>(space.f_bavail) * space.f_frsize,
                          static_cast<unsigned long long>(minFreeBytes_));
        } else {
            return true;
        }
        stopped_ = true;
        char line[LINE_LIMIT];
        const size_t length = Format(line, sizeof line,
                                     "log: request lines stop here, %s; start and stop, trusted addresses' logins "
                                     "and the summaries go on; they start again when the file is reopened (SIGHUP)",
                                     why);
        batch->append(line, length);
        return false;
    }

    void Loop() {
        std::string batch;
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [&] { return !queue_.empty(); });
            if (users_ > 0) {
                // Let the lines of the next moments join this write.
                lock.unlock();
                std::this_thread::sleep_for(LOG_GATHER);
                lock.lock();
            }
            batch.clear();
            size_t lines = 0;
            for (const Queued &line : queue_) {
                if (Keep(line.request, batch.size() + line.text.size(), &batch)) {
                    batch += line.text;
                    ++lines;
                }
            }
            queue_.clear();
            if (unreported_ > 0) {
                char line[LINE_LIMIT];
                const size_t length = Format(line, sizeof line, "dropped %zu lines", unreported_);
                batch.append(line, length);
                ++lines;
                unreported_ = 0;
            }
            writing_ = true;
            lock.unlock();
            const bool written = Output(batch.data(), batch.size());
            lock.lock();
            writing_ = false;
            if (!written) {
                // Part may have gone out; the lines are counted as lost.
                dropped_ += lines;
            }
            if (queue_.empty()) {
                idle_.notify_all();
            }
        }
    }

    static size_t Format(char *line, size_t room, const char *format, ...) {
        va_list arguments;
        va_start(arguments, format);
        const size_t length = FormatLine(line, room, format, arguments);
        va_end(arguments);
        return length;
    }

    std::mutex mutex_;
    std::mutex outputMutex_;  // taken after mutex_ when both are held
    int output_ = STDERR_FILENO;
    Descriptor file_;  // the log file, when the log goes to one
    std::condition_variable ready_;
    std::condition_variable idle_;
    struct Queued {
        std::string text;
        bool request;  // a request's line, stopped at the file's limits
    };
    std::deque<Queued> queue_;
    uint64_t maxBytes_ = 0;      // of request lines in a log file; 0: none
    uint64_t minFreeBytes_ = 0;  // on the log file's filesystem; 0: none
    uint64_t fileBytes_ = 0;     // written into the log file since it was opened (under outputMutex_)
    bool stopped_ = false;       // request lines stopped in this file (under outputMutex_)
    size_t limit_ = 10000;
    size_t users_ = 0;
    size_t dropped_ = 0;
    size_t unreported_ = 0;  // dropped from the queue since the last "dropped" line
    bool started_ = false;
    bool writing_ = false;
};

}  // namespace

namespace {

void AddLine(bool request, const char *format, va_list arguments) {
    char line[LINE_LIMIT];
    const size_t length = FormatLine(line, sizeof line, format, arguments);
    LogWriter::Get().Add(line, length, request);
}

}  // namespace

void LogLine(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    AddLine(false, format, arguments);
    va_end(arguments);
}

void LogRequestLine(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    AddLine(true, format, arguments);
    va_end(arguments);
}

void LogLimitFile(uint64_t maxBytes, uint64_t minFreeBytes) {
    LogWriter::Get().Limit(maxBytes, minFreeBytes);
}

void LogBegin(size_t queueLines) {
    LogWriter::Get().Begin(queueLines);
}

void LogEnd(std::chrono::milliseconds wait) {
    LogWriter::Get().End(wait);
}

size_t LogDroppedLines() {
    return LogWriter::Get().Dropped();
}

namespace {

// The log file's path, set once before any thread writes the log; empty
// while the log goes to stderr.
std::string &LogFilePath() {
    static std::string *path = new std::string;
    return *path;
}

}  // namespace

bool LogToFile(const std::string &path, std::string *error) {
    Descriptor file = OpenLogFile(path, LOG_FILE_MODE, error);
    if (!file.valid()) {
        return false;
    }
    LogFilePath() = path;
    LogWriter::Get().UseFile(std::move(file));
    return true;
}

void LogHangUp() {
    const std::string &path = LogFilePath();
    if (path.empty()) {
        LogLine("signal %d (SIGHUP): the log goes to standard error, there is no log file to reopen; going on", SIGHUP);
        return;
    }
    std::string error;
    Descriptor file = OpenLogFile(path, LOG_FILE_MODE, &error);
    if (!file.valid()) {
        // The line goes to the file opened before, which is kept.
        LogLine("signal %d (SIGHUP): %s; the log goes on in the file opened before", SIGHUP, error.c_str());
        return;
    }
    LogWriter::Get().UseFile(std::move(file));
    LogLine("signal %d (SIGHUP): reopened the log file %s", SIGHUP, path.c_str());
}
