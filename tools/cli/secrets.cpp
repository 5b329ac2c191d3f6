// Passwords come from files, standard input or the terminal, never from the
// command line, where every user of the machine can read them.
#include "cli.h"

#include "support/wipe.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace cli {

// Wipes the old value before the new one replaces it. Assigning a Secret to itself must change
// nothing, since clear() would destroy the only copy.
Secret &Secret::operator=(Secret &&other) noexcept {
    if (this != &other) {
        clear();
        value_ = std::move(other.value_);
        // Moving a short string can copy its characters and leave them in the source, so the
        // source is wiped too.
        other.clear();
    }
    return *this;
}

// Covers the capacity, not just the size, because bytes of earlier contents can stay behind the
// end: when take_utf8_text cuts a mark from 20 bytes, the text is 17 long but its old last bytes
// are still in the block.
void Secret::wipe_string(std::string &text) noexcept {
    WipeSecret(text.data(), text.capacity());
    text.clear();
}

void Secret::clear() noexcept { wipe_string(value_); }

namespace {

// No password is longer than 15 UTF-16 units, that is 60 bytes of UTF-8; a
// line longer than this is refused rather than cut.
constexpr std::size_t SECRET_LINE_MAX = 1024;
// A batch or a file of users or rights is far smaller than this.
constexpr std::size_t TEXT_FILE_MAX = 16 * 1024 * 1024;

// Reads the first line of fd (up to SECRET_LINE_MAX bytes), without its end.
// Returns false when the line is longer than that.
bool read_first_line(int fd, std::string &line, int &error) {
    char buffer[SECRET_LINE_MAX + 1];
    std::size_t used = 0;
    bool ended = false;
    error = 0;
    while (used < sizeof buffer && !ended) {
        const ssize_t got = ::read(fd, buffer + used, 1);
        if (got < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (got == 0) break;
        if (buffer[used] == '\n') ended = true;
        else ++used;
    }
    const bool fits = used <= SECRET_LINE_MAX;
    if (fits) {
        if (used > 0 && buffer[used - 1] == '\r') --used;
        line.assign(buffer, used);
    }
    WipeSecret(buffer, sizeof buffer);
    return fits;
}

// The terminal whose echo is off while a password is typed, restored when a
// signal ends the tool meanwhile.
int prompt_fd = -1;
struct termios prompt_saved;

extern "C" void restore_terminal(int signal_number) {
    if (prompt_fd >= 0) tcsetattr(prompt_fd, TCSANOW, &prompt_saved);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

} // namespace

void warn_if_readable(const std::string &path, int fd) {
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & (S_IRGRP | S_IROTH)) != 0)
        warn(path + " can be read by other users; chmod 600 it");
}

Secret read_text_file(const std::string &path, const std::string &what, bool private_file) {
    const bool from_stdin = path == "-";
    const std::string shown = from_stdin ? std::string("standard input") : path;
    // A file of passwords must be a regular file: O_NONBLOCK keeps a FIFO from
    // holding the tool at its open until it is refused.
    const int fd = from_stdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (private_file ? O_NONBLOCK : 0));
    if (fd < 0) fail(EXIT_USAGE, "cannot read " + what + " from " + path + ": " + std::strerror(errno));
    struct stat info {};
    const bool have_info = fstat(fd, &info) == 0;
    if (!from_stdin && private_file &&
        (!have_info || !S_ISREG(info.st_mode) || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)) {
        ::close(fd);
        fail(EXIT_USAGE, path + " holds passwords but is not a regular file of mode 0600 or stricter",
             "chmod 600 " + path + " (and keep it a regular file)");
    }
    if (from_stdin && ::isatty(fd) == 1)
        fail(EXIT_USAGE, "standard input is a terminal; " + what + " would be read from what is typed",
             "give a file, or pipe the text in");
    std::string text;
    char buffer[65536];
    int error = 0;
    while (text.size() <= TEXT_FILE_MAX) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        // Grown by hand, so that no copy of a password is left in a freed block.
        if (text.size() + static_cast<std::size_t>(got) > text.capacity()) {
            std::string bigger;
            bigger.reserve(std::max(2 * text.capacity(), text.size() + static_cast<std::size_t>(got)));
            bigger = text;
            Secret::wipe_string(text);
            text.swap(bigger);
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    WipeSecret(buffer, sizeof buffer);
    if (!from_stdin) ::close(fd);
    Secret secret(std::move(text));
    if (error != 0) fail(EXIT_USAGE, "cannot read " + what + " from " + shown + ": " + std::strerror(error));
    if (secret.value().size() > TEXT_FILE_MAX)
        fail(EXIT_USAGE, shown + " is longer than " + std::to_string(TEXT_FILE_MAX / (1024 * 1024)) +
                             " MiB, more than " + what + " can be");
    return secret;
}

Secret prompt_secret(const std::string &prompt, const std::string &what, const std::string &hint) {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fail(EXIT_USAGE, "no terminal to ask for " + what, hint);
    struct termios saved {};
    const bool is_terminal = tcgetattr(fd, &saved) == 0;
    if (!is_terminal) {
        ::close(fd);
        fail(EXIT_USAGE, "no terminal to ask for " + what, hint);
    }
    struct termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    quiet.c_lflag |= ICANON;

    prompt_fd = fd;
    prompt_saved = saved;
    struct sigaction restore {}, old_int {}, old_term {}, old_hup {};
    restore.sa_handler = restore_terminal;
    sigemptyset(&restore.sa_mask);
    sigaction(SIGINT, &restore, &old_int);
    sigaction(SIGTERM, &restore, &old_term);
    sigaction(SIGHUP, &restore, &old_hup);

    // Echo goes off (dropping what was typed ahead) before the prompt shows,
    // so nothing typed after the prompt is echoed or lost.
    tcsetattr(fd, TCSAFLUSH, &quiet);
    [[maybe_unused]] const ssize_t shown = ::write(fd, prompt.data(), prompt.size());
    std::string line;
    int error = 0;
    const bool fits = read_first_line(fd, line, error);
    tcsetattr(fd, TCSANOW, &saved);
    [[maybe_unused]] const ssize_t newline = ::write(fd, "\n", 1);

    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    prompt_fd = -1;
    ::close(fd);

    Secret secret(std::move(line));
    if (error != 0) fail(EXIT_USAGE, "cannot read " + what + " from the terminal: " + std::strerror(error));
    if (!fits) fail(EXIT_USAGE, what + " is too long");
    return secret;
}

} // namespace cli
