// End-to-end test support: a real korvane-manager in its own temporary
// directory, listening on its own loopback address, and a way to run programs
// with a given environment and standard input and collect what they print.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/test_net.h"

extern char **environ;

namespace harness {

using Clock = std::chrono::steady_clock;

inline std::string random_hex(std::size_t digits) {
    std::random_device device;
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < digits; ++i) text.push_back(hex[device() % 16]);
    return text;
}

inline void write_file(const std::string &path, const std::string &content, mode_t mode = 0600) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    const ssize_t wrote = ::write(fd, content.data(), content.size());
    ::fchmod(fd, mode);
    ::close(fd);
    if (wrote != static_cast<ssize_t>(content.size())) throw std::runtime_error("cannot write " + path);
}

// A directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/korvane-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        ::nftw(
            path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct Result {
    int exit_code = -1;  // -1 when the program did not end within the limit
    std::string out;
    std::string err;
};

inline std::vector<std::string> child_environment(const EnvChanges &changes) {
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        // The korvane settings of the test's own environment never leak into a child.
        if (name.rfind("KORVANE_", 0) == 0 || changes.count(name) != 0) continue;
        env.push_back(text);
    }
    for (const auto &[name, value] : changes)
        if (value) env.push_back(name + "=" + *value);
    return env;
}

// Which of a child's output streams is a pipe whose reader is gone before it starts.
enum class Gone { none, output, error };

// A child process with its standard streams on pipes.
class Child {
public:
    Child(const std::vector<std::string> &argv, const EnvChanges &env, const std::string &input = {},
          Gone gone = Gone::none) {
        test_process::Launch launch;
        launch.argv = argv;
        launch.environment = child_environment(env);
        launch.input = test_process::Stream::Pipe();
        launch.output = gone == Gone::output ? test_process::Stream::ClosedPipe() : test_process::Stream::Pipe();
        launch.error = gone == Gone::error ? test_process::Stream::ClosedPipe() : test_process::Stream::Pipe();
        // A new session: the child has no controlling terminal, as under CI.
        launch.newSession = true;
        process_ = test_process::Process(launch);
        if (!process_.started()) throw std::runtime_error("cannot start " + argv[0]);
        // Small inputs fit the pipe; the child reads them whenever it wants.
        // A child that ends without reading closes the pipe: the write then
        // fails with EPIPE instead of ending this test program.
        static const bool pipe_signal_ignored = (::signal(SIGPIPE, SIG_IGN), true);
        (void)pipe_signal_ignored;
        [[maybe_unused]] const ssize_t wrote = ::write(process_.input(), input.data(), input.size());
        process_.CloseInput();
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return process_.pid(); }
    // Closes this end of the child's standard output: its reader goes away.
    void close_output() { process_.CloseOutput(); }
    void signal(int number) { process_.Signal(number); }

    // Collects the output until standard output or standard error holds
    // `text`, the child ends or `limit` passes; true when the text came.
    // wait() returns what was collected here too.
    bool wait_for_output(const std::string &text, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = Clock::now() + limit;
        while (seen_.out.find(text) == std::string::npos && seen_.err.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || (process_.output() < 0 && process_.error() < 0)) return false;
            pollfd fds[2] = {{process_.output(), POLLIN, 0}, {process_.error(), POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) return false;
            if (drain(fds[0], seen_.out)) process_.CloseOutput();
            if (drain(fds[1], seen_.err)) process_.CloseError();
        }
        return true;
    }

    // Collects the output until the child ends; kills it after `limit`.
    Result wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        Result result = seen_;
        const auto deadline = Clock::now() + limit;
        bool timed_out = false;
        while (process_.output() >= 0 || process_.error() >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                timed_out = true;
                break;
            }
            pollfd fds[2] = {{process_.output(), POLLIN, 0}, {process_.error(), POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
            if (drain(fds[0], result.out)) process_.CloseOutput();
            if (drain(fds[1], result.err)) process_.CloseError();
        }
        if (timed_out) process_.Signal(SIGKILL);
        const int status = process_.Wait();
        if (!timed_out) result.exit_code = test_process::Process::ExitCode(status);
        return result;
    }

private:
    // Appends what one read gives; true when the stream has ended.
    static bool drain(const pollfd &fd, std::string &sink) {
        if (fd.fd < 0 || (fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return false;
        char buffer[4096];
        const ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
        if (got > 0) {
            sink.append(buffer, static_cast<std::size_t>(got));
            return false;
        }
        return got == 0 || errno != EINTR;
    }

    test_process::Process process_;
    Result seen_; // what wait_for_output collected
};

inline Result run(const std::vector<std::string> &argv, const EnvChanges &env, const std::string &input = {}) {
    Child child(argv, env, input);
    return child.wait();
}

inline sockaddr_in endpoint(const std::string &address) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(9734);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    return where;
}

// An address where nothing listens, for the life of the test process.
inline std::string unused_address() {
    return test_net::Text(test_net::UnusedAddress());
}

inline bool accepts_connections(const std::string &address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in where = endpoint(address);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&where), sizeof where) == 0;
    ::close(fd);
    return ok;
}

struct ServerEntry {
    std::string name;
    unsigned value1;
    unsigned value2;
};

// A korvane-manager with a fresh store: a random key and administrator
// password (files of mode 0600), the given servers, serving on a loopback
// address of the tests' range of its own (support/test_net.h).
class Manager {
public:
    // serve_args: further options of "korvane-manager serve".
    // key and admin_password: those of another manager, for tests of many
    // managers that share them; random when empty.
    explicit Manager(const std::vector<ServerEntry> &servers, const std::vector<std::string> &serve_args = {},
                     const std::string &key = {}, const std::string &admin_password = {})
        : lease_(test_net::TakeAddress()),
          address_(lease_.text()),
          key_(key.empty() ? random_hex(48) : key),
          admin_password_(admin_password.empty() ? "adm-" + random_hex(8) : admin_password) {
        write_file(key_file(), key_ + "\n");
        write_file(admin_password_file(), admin_password_ + "\n");
        const std::string db = dir_.file("store.db");
        const EnvChanges env = {{"KORVANE_PASSWORD_KEY_FILE", key_file()}};
        expect_ok({KORVANE_MANAGER_BIN, "init", "--db", db, "--admin-password-file", admin_password_file(),
                   "--hash-iterations", "1000"},
                  env);
        for (const ServerEntry &server : servers)
            expect_ok({KORVANE_MANAGER_BIN, "servers", "add", "--db", db, server.name, std::to_string(server.value1),
                       std::to_string(server.value2)},
                      env);
        std::vector<std::string> argv = {KORVANE_MANAGER_BIN, "serve", "--db", db, "--listen", address_,
                                         "--hash-iterations", "1000"};
        argv.insert(argv.end(), serve_args.begin(), serve_args.end());
        test_process::Launch launch;
        launch.argv = std::move(argv);
        launch.environment = child_environment(env);
        launch.input = test_process::Stream::Null();
        launch.output = test_process::Stream::File(dir_.file("manager.log"));
        launch.error = test_process::Stream::ToOutput();
        process_ = test_process::Process(launch);
        if (!process_.started()) throw std::runtime_error("cannot start korvane-manager");
        // Bounded wait until the listener is up.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!accepts_connections(address_)) {
            int status = 0;
            if (process_.Ended(&status)) throw std::runtime_error("korvane-manager ended at start:\n" + log_text());
            if (Clock::now() > deadline) throw std::runtime_error("korvane-manager does not listen:\n" + log_text());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Manager() { (void)process_.Stop(std::chrono::seconds(15)); }
    Manager(const Manager &) = delete;
    Manager &operator=(const Manager &) = delete;

    const std::string &address() const { return address_; }
    const std::string &key() const { return key_; }
    const std::string &admin_password() const { return admin_password_; }
    std::string key_file() const { return dir_.file("key"); }
    std::string admin_password_file() const { return dir_.file("admin.pw"); }
    const TempDir &dir() const { return dir_; }
    std::string log_text() const {
        std::ifstream in(dir_.file("manager.log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    static void expect_ok(const std::vector<std::string> &argv, const EnvChanges &env) {
        const Result result = run(argv, env);
        if (result.exit_code != 0) throw std::runtime_error("korvane-manager " + argv[1] + " failed: " + result.err);
    }

    TempDir dir_;
    test_net::Lease lease_;
    std::string address_;
    std::string key_;
    std::string admin_password_;
    test_process::Process process_;
};


// A listener that accepts connections and never answers: a manager that hangs.
// With a backlog of 0 and its queue filled (fill_queue), further connections
// get no answer at all: an address that is silent. Its address is one of the
// tests' range of its own.
class SilentListener {
public:
    explicit SilentListener(int backlog = 8) : lease_(test_net::TakeAddress()), address_(lease_.text()) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in where = endpoint(address_);
        if (::bind(fd_, reinterpret_cast<const sockaddr *>(&where), sizeof where) != 0)
            throw std::runtime_error("cannot bind " + address_ + ": " + std::strerror(errno));
        if (::listen(fd_, backlog) != 0)
            throw std::runtime_error("cannot listen on " + address_ + ": " + std::strerror(errno));
    }
    ~SilentListener() {
        for (int fd : accepted_) ::close(fd);
        for (int fd : queued_) ::close(fd);
        ::close(fd_);
    }

    // Connects once without accepting, so that a queue of backlog 0 is full.
    bool fill_queue() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in where = endpoint(address_);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&where), sizeof where) != 0) {
            ::close(fd);
            return false;
        }
        queued_.push_back(fd);
        return true;
    }
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;

    // Waits (bounded) for one client to connect and keeps its connection open.
    bool accept_one(std::chrono::seconds limit) {
        pollfd fd = {fd_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) != 1) return false;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return false;
        accepted_.push_back(client);
        return true;
    }

    const std::string &address() const { return address_; }

private:
    test_net::Lease lease_;
    std::string address_;
    int fd_ = -1;
    std::vector<int> accepted_;
    std::vector<int> queued_;
};

// The exit code and both streams of a run, for failure messages.
inline std::string describe(const Result &r) {
    return "exit " + std::to_string(r.exit_code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// How often what stands in text.
inline std::size_t count(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The manager's log once it has settled (bounded, 10 s): every login has its
// log-out and the log has stopped growing. The manager writes a line a few
// milliseconds after its request, and a tool ended by a signal logs out last.
inline std::string settled_log(const Manager &manager) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::string log = manager.log_text();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string later = manager.log_text();
        const bool settled = later == log && count(log, "command=login ") == count(log, "command=logout ");
        log = later;
        if (settled || Clock::now() > deadline) return log;
    }
}

#ifdef KORVANE_CLI_BIN
// A suite whose tests share one korvane-manager, on an address of its own
// with the servers of Suite::servers(), and a folder for their files;
// korvane() runs the tool against that manager.
template <typename Suite>
class ToolSuite : public ::testing::Test {
public:
    static std::vector<ServerEntry> servers() { return {}; }

protected:
    static void SetUpTestSuite() {
        manager_ = new Manager(Suite::servers());
        dir_ = new TempDir;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        delete manager_;
        manager_ = nullptr;
    }

    // The key setting and the address of the suite's manager.
    static EnvChanges env() {
        return {{"KORVANE_PASSWORD_KEY_FILE", manager_->key_file()}, {"KORVANE_MANAGER", manager_->address()}};
    }
    // korvane --no-prompt --password-file ADMIN args..., with env() and changes.
    static Result korvane(const std::vector<std::string> &args, const EnvChanges &changes = {},
                          const std::string &input = {}) {
        EnvChanges environment = env();
        for (const auto &[name, value] : changes) environment[name] = value;
        std::vector<std::string> argv = {KORVANE_CLI_BIN, "--no-prompt", "--password-file",
                                         manager_->admin_password_file()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, environment, input);
    }
    // Writes a file of the suite's folder and gives its path.
    static std::string file(const std::string &name, const std::string &content, mode_t mode = 0600) {
        const std::string path = dir_->file(name);
        write_file(path, content, mode);
        return path;
    }

    static inline Manager *manager_ = nullptr;
    static inline TempDir *dir_ = nullptr;
};
#endif

}  // namespace harness
