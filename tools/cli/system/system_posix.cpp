// The tool's system interface on Linux: POSIX files and terminals, getrandom,
// posix_spawn, sigaction and utf8proc.
#include "system/system.h"

#include "support/wipe.h"

#include "conventions/messages.h"

#include <utf8proc.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

namespace cli::sys {

bool arguments(int argc, char **argv, std::vector<std::string> &words, std::string &) {
    words.assign(argv, argv + argc);
    return true;
}

void prepare_streams() { std::signal(SIGPIPE, SIG_IGN); }

bool output_reader_gone() noexcept { return reader_gone(STDOUT_FILENO) || reader_gone(STDERR_FILENO); }

int open_file(const std::string &path, Open how) {
    switch (how) {
    case Open::read_no_wait:
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    case Open::create_new_private: {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) ::fchmod(fd, 0600); // the mode whatever the umask
        return fd;
    }
    case Open::append_private:
        return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                      0600);
    case Open::create_new:
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    errno = EINVAL;
    return -1;
}

int close_file(int fd) { return ::close(fd); }

long long read_some(int fd, void *buffer, std::size_t length) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, length);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

bool write_all(int fd, const void *bytes, std::size_t length) {
    const char *text = static_cast<const char *>(bytes);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t now = ::write(fd, text + done, length - done);
        if (now < 0 && errno == EINTR) continue;
        if (now <= 0) return false;
        done += static_cast<std::size_t>(now);
    }
    return true;
}

bool sync_file(int fd) {
    int result = 0;
    do result = ::fsync(fd);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

bool truncate_file(int fd, unsigned long long size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }

void sync_folder(const std::string &folder) {
    if (const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)sync_file(dir);
        ::close(dir);
    }
}

bool rename_file(const std::string &from, const std::string &to) { return std::rename(from.c_str(), to.c_str()) == 0; }

void remove_file(const std::string &path) { ::unlink(path.c_str()); }

bool make_private_folder(const std::string &path) { return ::mkdir(path.c_str(), 0700) == 0; }

int standard_input() { return STDIN_FILENO; }

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

bool shows_colour(int fd) {
    return ::isatty(fd) == 1;
}

// A pipe (or socket) whose reader has gone: poll tells with POLLERR (POLLHUP
// for a socket) at once, whether or not a write has failed yet.
bool reader_gone(int fd) noexcept {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !(S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) return false;
    pollfd entry{fd, POLLOUT, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLERR | POLLHUP)) != 0;
}

namespace {

// "NAME (uid N)", or "uid N" for a user without a name.
std::string user_text(uid_t uid) {
    passwd entry{};
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

}  // namespace

bool file_info(int fd, const std::string &, FileInfo &info) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    info.regular = S_ISREG(status.st_mode);
    info.directory = S_ISDIR(status.st_mode);
    info.fifo = S_ISFIFO(status.st_mode);
    info.pipe = info.fifo;
    info.kind = conventions::file_kind(status.st_mode);
    info.owned_by_other = status.st_uid != ::geteuid() && status.st_uid != 0;
    info.owner = user_text(status.st_uid);
    info.size = static_cast<unsigned long long>(status.st_size);
    info.others_may_read = (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
    info.others_may_use = (status.st_mode & (S_IRWXG | S_IRWXO)) != 0;
    info.others_may_write =
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0);
    char mode[16];
    std::snprintf(mode, sizeof mode, "mode %04o", static_cast<unsigned>(status.st_mode & 07777));
    info.access = mode;
    return true;
}

std::string private_command(const std::string &path, Use) {
    return "chmod 600 " + path;
}

NoWait::NoWait(int fd) : fd_(fd), saved_(::fcntl(fd, F_GETFL)) {
    if (saved_ >= 0 && (saved_ & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, saved_ | O_NONBLOCK);
}

NoWait::~NoWait() {
    if (saved_ >= 0 && (saved_ & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, saved_);
}

bool wait_readable(int fd, long long ms) {
    pollfd watched{fd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(ms));
    return ready != 0; // an error: the read that follows says what is wrong
}

std::string profile_folder(std::string &missing) {
    const char *base = environment("XDG_CONFIG_HOME");
    if (base != nullptr && *base != '\0') return std::string(base) + "/korvane/";
    const char *home = environment("HOME");
    if (home != nullptr && *home != '\0') return std::string(home) + "/.config/korvane/";
    missing = "neither XDG_CONFIG_HOME nor HOME is set";
    return {};
}

std::string profile_folder_shown() { return "~/.config/korvane"; }

const char *environment(const char *name) { return std::getenv(name); }

void set_environment(const char *name, const std::string &value) { ::setenv(name, value.c_str(), 1); }

void remove_environment(const char *name) {
    if (char *value = std::getenv(name)) WipeSecret(value, std::strlen(value));
    ::unsetenv(name);
}

std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    for (char **entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

bool random_bytes(void *bytes, std::size_t length) {
    auto *out = static_cast<std::uint8_t *>(bytes);
    std::size_t got = 0;
    while (got < length) {
        const ssize_t now = ::getrandom(out + got, length - got, 0);
        if (now < 0 && errno == EINTR) continue;
        if (now <= 0) return false;
        got += static_cast<std::size_t>(now);
    }
    return true;
}

std::string error_text(int error) { return std::strerror(error); }

bool is_nfc(const std::string &utf8) {
    utf8proc_uint8_t *normalized = nullptr;
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t *>(utf8.data()), static_cast<utf8proc_ssize_t>(utf8.size()),
                     &normalized, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (length < 0) return true;
    const bool same = utf8 == std::string(reinterpret_cast<const char *>(normalized), static_cast<std::size_t>(length));
    std::free(normalized);
    return same;
}

std::string own_program() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    return std::string(path, static_cast<std::size_t>(length));
}

namespace {

// The terminal whose echo is off while a password is typed, restored when a
// signal ends the tool meanwhile.
int prompt_fd = -1;
struct termios prompt_saved;

extern "C" void restore_terminal(int signal_number) {
    if (prompt_fd >= 0) tcsetattr(prompt_fd, TCSANOW, &prompt_saved);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Reads the first line of fd (up to `max` bytes), without its end. Returns
// false when the line is longer than that.
bool read_first_line(int fd, std::size_t max, std::string &line, int &error) {
    std::string buffer(max + 1, '\0');
    std::size_t used = 0;
    bool ended = false;
    error = 0;
    while (used < buffer.size() && !ended) {
        const ssize_t got = ::read(fd, buffer.data() + used, 1);
        if (got < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (got == 0) break;
        if (buffer[used] == '\n') ended = true;
        else ++used;
    }
    const bool fits = used <= max;
    if (fits) {
        if (used > 0 && buffer[used - 1] == '\r') --used;
        line.assign(buffer.data(), used);
    }
    WipeSecret(buffer.data(), buffer.size());
    return fits;
}

} // namespace

Prompted read_hidden_line(const std::string &prompt, std::size_t max, std::string &line, int &error) {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Prompted::no_console;
    struct termios saved {};
    if (tcgetattr(fd, &saved) != 0) {
        ::close(fd);
        return Prompted::no_console;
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
    const bool fits = read_first_line(fd, max, line, error);
    tcsetattr(fd, TCSANOW, &saved);
    [[maybe_unused]] const ssize_t newline = ::write(fd, "\n", 1);

    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    prompt_fd = -1;
    ::close(fd);
    if (error != 0) return Prompted::failed;
    return fits ? Prompted::read : Prompted::too_long;
}

namespace {

// Waits until the connection is made or refused; returns its error, or
// ETIMEDOUT when `bound_ms` passed first.
int wait_connected(int fd, long long bound_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ETIMEDOUT;
        pollfd ready = {fd, POLLOUT, 0};
        const int got = ::poll(&ready, 1, static_cast<int>(left));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return ETIMEDOUT;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
        return error;
    }
}

} // namespace

int connect_error(const std::array<std::uint8_t, 4> &address, std::uint16_t port, long long bound_ms) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    std::memcpy(&where.sin_addr.s_addr, address.data(), 4);
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&where), sizeof where) != 0)
        error = errno == EINPROGRESS ? wait_connected(fd, bound_ms) : errno;
    ::close(fd);
    return error;
}

bool start_child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                 const std::string &input, Child &child, std::string &error) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        error = std::string("cannot make pipes for a child: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal_number : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, signal_number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    std::vector<char *> args, vars;
    for (const std::string &word : argv) args.push_back(const_cast<char *>(word.c_str()));
    for (const std::string &entry : env) vars.push_back(const_cast<char *>(entry.c_str()));
    args.push_back(nullptr);
    vars.push_back(nullptr);
    pid_t pid = 0;
    const int status = ::posix_spawn(&pid, argv.front().c_str(), &actions, &attributes, args.data(), vars.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (status != 0) {
        for (int fd : {in[1], out[0], err[0]}) ::close(fd);
        error = std::string("cannot start a child process: ") + std::strerror(status);
        return false;
    }
    child.id = pid;
    child.out = out[0];
    child.err = err[0];
    // A child that ends before reading its input must not end this process.
    std::signal(SIGPIPE, SIG_IGN);
    (void)write_all(in[1], input.data(), input.size());
    ::close(in[1]);
    return true;
}

namespace {

// Reads what a child printed; closes the stream at its end.
void drain(int &fd, short revents, std::string &sink) {
    if (fd < 0 || (revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buffer[8192];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
        sink.append(buffer, static_cast<std::size_t>(got));
        return;
    }
    if (got < 0 && errno == EINTR) return;
    ::close(fd);
    fd = -1;
}

} // namespace

void wait_children(const std::vector<Child *> &children) {
    std::vector<pollfd> fds;
    for (const Child *child : children) {
        fds.push_back({child->out, POLLIN, 0});
        fds.push_back({child->err, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) return; // EINTR: a signal, seen by the caller
    for (std::size_t i = 0; i < children.size(); ++i) {
        drain(children[i]->out, fds[2 * i].revents, children[i]->out_text);
        drain(children[i]->err, fds[2 * i + 1].revents, children[i]->err_text);
    }
}

int reap_child(Child &child) {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(child.id), &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void interrupt_child(long long id, int signal_number) noexcept { ::kill(-static_cast<pid_t>(id), signal_number); }

namespace {

struct sigaction saved_int {}, saved_term {};

} // namespace

void catch_interruptions(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    // No SA_RESTART: a wait of the tool's own (poll for children) wakes up;
    // the library retries its interrupted calls itself.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, &saved_int);
    sigaction(SIGTERM, &action, &saved_term);
}

void restore_interruptions() {
    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGTERM, &saved_term, nullptr);
}

void say_now(const char *text) noexcept {
    [[maybe_unused]] const ssize_t wrote = ::write(STDERR_FILENO, text, std::strlen(text));
}

void end_now(int code) noexcept { ::_exit(code); }

} // namespace cli::sys
