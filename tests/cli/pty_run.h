// The tool on a pseudo-terminal: its standard streams are a terminal, as
// when an administrator runs it, and the test answers its questions.
#pragma once

#include "harness.h"

#include <pty.h>

namespace harness {

// Runs the tool on a pseudo-terminal, answering its prompts.
class PtyRun {
public:
    explicit PtyRun(const std::vector<std::string> &argv, const EnvChanges &env) {
        // Everything the child needs is made before the fork.
        const std::vector<std::string> environment = harness::child_environment(env);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char *> envp;
        for (const auto &e : environment) envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
    }
    ~PtyRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    PtyRun(const PtyRun &) = delete;
    PtyRun &operator=(const PtyRun &) = delete;

    // Reads (bounded) until `text` has appeared in the output.
    bool expect(const std::string &text) {
        const auto deadline = harness::Clock::now() + std::chrono::seconds(30);
        while (seen_.find(text, consumed_) == std::string::npos) {
            if (harness::Clock::now() > deadline || !read_some(deadline)) return false;
        }
        consumed_ = seen_.find(text, consumed_) + text.size();
        return true;
    }
    void type(const std::string &line) {
        [[maybe_unused]] const ssize_t wrote = ::write(master_, line.data(), line.size());
    }
    // Reads to the end and returns the exit code; -1 for a child that is
    // still running after the deadline, which is then killed.
    int finish() {
        const auto deadline = harness::Clock::now() + std::chrono::seconds(30);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (read_some(deadline)) continue;
            if (harness::Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            // The terminal is closed; the child is about to end.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        while (read_some(harness::Clock::now() + std::chrono::milliseconds(200))) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string &seen() const { return seen_; }

private:
    bool read_some(harness::Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - harness::Clock::now());
        if (left.count() <= 0) return false;
        pollfd fd = {master_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) != 1) return false;
        char buffer[1024];
        const ssize_t got = ::read(master_, buffer, sizeof buffer);
        if (got <= 0) return false;
        seen_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    std::string seen_;
    std::size_t consumed_ = 0;
};

}  // namespace harness
