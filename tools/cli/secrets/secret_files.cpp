// Secret files read against a deadline. A FIFO is opened without waiting for
// its writer, and every read waits at most until the deadline, so that
// `--password-file <(pass show admin)` works and a FIFO nobody writes to ends
// with a message instead of hanging.
#include "secrets/secret_files.h"
#include "failure.h"
#include "settings/settings.h"

#include "output/escape.h"
#include "support/wipe.h"
#include "system/system.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

std::string seconds_of(long long ms) {
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// Waits until fd can be read or the deadline passes; false at the deadline.
bool wait_readable(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        if (sys::wait_readable(fd, left)) return true;
    }
}

// Reads fd up to its first line end, its end or SECRET_FILE_MAX + 1 bytes.
// Returns the errno of a failed read, or ETIMEDOUT at the deadline. A FIFO
// opened without a writer reads as ended until one comes, so its end counts
// only once poll has seen it ready.
int read_until_line_end(int fd, bool fifo, char *buffer, std::size_t &used, Clock::time_point deadline) {
    used = 0;
    bool writer_seen = !fifo;
    while (used <= SECRET_FILE_MAX) {
        const long long got = sys::read_some(fd, buffer + used, SECRET_FILE_MAX + 1 - used);
        if (got > 0) {
            writer_seen = true;
            const bool ended = std::memchr(buffer + used, '\n', static_cast<std::size_t>(got)) != nullptr;
            used += static_cast<std::size_t>(got);
            if (ended) return 0;
        } else if (got == 0 && writer_seen) {
            return 0;
        } else if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_readable(fd, deadline)) return ETIMEDOUT;
            writer_seen = true;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

std::string size_text(std::size_t limit) {
    if (limit % (1024 * 1024) == 0) return std::to_string(limit / (1024 * 1024)) + " MiB";
    return std::to_string(limit) + " bytes";
}

}  // namespace

int open_to_read(const std::string &path, const std::string &what, std::size_t limit, bool pipe_allowed,
                 sys::FileInfo &info, const std::string &rule) {
    const std::string hint =
        pipe_allowed ? "give a regular file, or a pipe" : "give a regular file (or - for standard input)";
    // O_NONBLOCK: opening a FIFO waits for no writer.
    const int fd = sys::open_file(path, sys::Open::read_no_wait);
    if (fd < 0) fail(EXIT_USAGE, "cannot read " + what + " from " + path + ": " + sys::error_text(errno), hint);
    if (!sys::file_info(fd, path, info)) {
        const int error = errno;
        sys::close_file(fd);
        fail(EXIT_USAGE, "cannot read " + what + " from " + path + ": " + sys::error_text(error), hint);
    }
    std::string problem;
    if (!info.regular && !(pipe_allowed && info.pipe)) {
        problem = path + " is " + info.kind + ", not a regular file";
        if (!rule.empty()) {
            problem += ' ';
            problem += rule;
        }
        if (pipe_allowed) problem += " nor a pipe";
    } else if (info.regular && info.size > limit)
        problem = path + " is longer than " + size_text(limit) + ", more than " + what + " can be";
    if (!problem.empty()) {
        sys::close_file(fd);
        fail(EXIT_USAGE, problem, hint);
    }
    return fd;
}

int open_to_write(const std::string &path, sys::Open how, const std::string &what, const std::string &hint,
                  int cannot_exit) {
    const int fd = sys::open_file(path, how);
    if (fd < 0) {
        const int error = errno;
        // ENXIO: a FIFO that nobody reads; ELOOP: O_NOFOLLOW met a link.
        if (error == ENXIO)
            fail(EXIT_USAGE, path + " is a FIFO; the tool writes " + what + " into a regular file", hint);
        if (error == ELOOP)
            fail(EXIT_USAGE, path + " is a symbolic link; the tool writes " + what + " into no file through one", hint);
        if (error == EEXIST)
            fail(EXIT_USAGE, path + " exists already; the tool writes " + what + " into a new file", hint);
        fail(cannot_exit, "cannot write " + what + " to " + path + ": " + sys::error_text(error), hint);
    }
    sys::FileInfo info;
    if (!sys::file_info(fd, path, info) || !info.regular) {
        const int error = errno;
        sys::close_file(fd);
        if (info.kind.empty())
            fail(cannot_exit, "cannot write " + what + " to " + path + ": " + sys::error_text(error), hint);
        fail(EXIT_USAGE, path + " is " + info.kind + "; the tool writes " + what + " into a regular file", hint);
    }
    return fd;
}

long long secret_wait_ms() {
    const char *setting = sys::environment(VAR_TIMEOUT_MS);
    if (setting == nullptr || *setting == '\0') return SECRET_WAIT_DEFAULT_MS;
    char *end = nullptr;
    errno = 0;
    const long long ms = std::strtoll(setting, &end, 10);
    if (errno != 0 || *end != '\0' || ms <= 0) return SECRET_WAIT_DEFAULT_MS;
    return ms;
}

Secret read_secret_line(int fd, const std::string &shown, const std::string &what) {
    sys::FileInfo info;
    const bool known = sys::file_info(fd, shown, info);
    if (known && info.regular && info.size > SECRET_FILE_MAX)
        fail(EXIT_USAGE,
             shown + " is longer than " + std::to_string(SECRET_FILE_MAX) + " bytes, more than " + what + " can be",
             "give a file whose first line is the password");
    if (known && info.directory)
        fail(EXIT_USAGE, shown + " is a directory", "give a file whose first line is the password");
    // Non-blocking for the deadline; the flags of a shared descriptor
    // (standard input) are put back as they were.
    const long long wait_ms = secret_wait_ms();
    char buffer[SECRET_FILE_MAX + 1];
    std::size_t used = 0;
    int error = 0;
    {
        const sys::NoWait no_wait(fd);
        error = read_until_line_end(fd, known && info.fifo, buffer, used, Clock::now() + std::chrono::milliseconds(wait_ms));
    }
    const std::size_t line_end =
        static_cast<std::size_t>(std::find(buffer, buffer + std::min(used, SECRET_FILE_MAX), '\n') - buffer);
    std::string line(buffer, line_end);
    WipeSecret(buffer, sizeof buffer);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // UTF-8 with or without a byte-order mark (what Notepad saves), as every
    // text file the tool reads; UTF-16 is refused, naming its form.
    try {
        if (error == 0) take_utf8_text(line, shown, what);
    } catch (...) {
        WipeSecret(line.data(), line.size());
        throw;
    }
    Secret secret(std::move(line));
    if (error == ETIMEDOUT)
        fail(EXIT_USAGE, "no line of " + what + " came from " + shown + " within " + seconds_of(wait_ms),
             "a FIFO or pipe needs a writer that sends the line (for example --password-file <(pass show NAME)); "
             "allow more time with --timeout SECONDS");
    if (error != 0) fail(EXIT_USAGE, "cannot read " + what + " from " + shown + ": " + sys::error_text(error));
    if (used > SECRET_FILE_MAX && line_end == SECRET_FILE_MAX)
        fail(EXIT_USAGE,
             shown + " holds more than " + std::to_string(SECRET_FILE_MAX) +
                 " bytes before its first line end, more than " + what + " can be",
             "give a file whose first line is the password");
    return secret;
}

Secret read_secret_file(const std::string &path, const std::string &what) {
    if (path == "-") return read_secret_stdin(what);
    sys::FileInfo info;
    const int fd = open_to_read(path, what, SECRET_FILE_MAX, true, info);
    warn_if_readable(path, fd);
    try {
        Secret secret = read_secret_line(fd, path, what);
        sys::close_file(fd);
        return secret;
    } catch (...) {
        sys::close_file(fd);
        throw;
    }
}

Secret read_secret_stdin(const std::string &what) {
    if (sys::is_terminal(sys::standard_input()))
        fail(EXIT_USAGE, "standard input is a terminal, where " + what + " would be shown as it is typed",
             "leave out --password-stdin to be asked without echo, or pipe the password in");
    return read_secret_line(sys::standard_input(), "standard input", what);
}

void warn_if_key_file_readable() {
    const char *setting = sys::environment(VAR_PASSWORD_KEY_FILE);
    if (setting == nullptr || *setting == '\0') return;
    const std::string path = setting;
    const int fd = sys::open_file(path, sys::Open::read_no_wait);
    if (fd < 0) return;  // the library says what is wrong with it
    warn_if_readable(path, fd);
    sys::close_file(fd);
}

}  // namespace cli
