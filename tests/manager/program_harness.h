// The korvane-manager program started from a test: its output read back,
// its exit awaited within bounds, and a free loopback address to listen on.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "manager_harness.h"
#include "support/process.h"

namespace mgr {

// A started program with its stdout and stderr on pipes.
class Program {
public:
    // With errFile, stderr goes to that file instead of a pipe.
    // path: another program than korvane-manager. environment: the
    // program's whole environment (NAME=value each); none: the test's own.
    explicit Program(std::vector<std::string> args, const std::string &errFile = "",
                     const char *path = KORVANE_MANAGER_PATH,
                     std::optional<std::vector<std::string>> environment = std::nullopt) {
        args.insert(args.begin(), path);
        test_process::Launch launch;
        launch.argv = std::move(args);
        launch.environment = std::move(environment);
        launch.input = test_process::Stream::Null();
        launch.output = test_process::Stream::Pipe();
        launch.error = errFile.empty() ? test_process::Stream::Pipe() : test_process::Stream::File(errFile);
        process_ = test_process::Process(launch);
    }

    // Reads stderr until it holds text, or 20 s pass.
    bool WaitForError(const std::string &text) {
        for (int slice = 0; slice < 200 && stderr_.find(text) == std::string::npos; ++slice) {
            if (!ReadSome(process_.error(), &stderr_, 100)) break;
        }
        return stderr_.find(text) != std::string::npos;
    }

    // Waits (at most 30 s) for the exit and returns its code; -1 otherwise.
    int Wait() {
        for (int slice = 0; slice < 300; ++slice) {
            ReadSome(process_.output(), &stdout_, 0);
            ReadSome(process_.error(), &stderr_, 0);
            int status = 0;
            if (process_.Ended(&status)) {
                while (ReadSome(process_.output(), &stdout_, 0)) {
                }
                while (ReadSome(process_.error(), &stderr_, 0)) {
                }
                return test_process::Process::ExitCode(status);
            }
            ::poll(nullptr, 0, 100);
        }
        return -1;
    }

    void Signal(int number) { process_.Signal(number); }
    pid_t pid() const { return process_.pid(); }
    const std::string &out() const { return stdout_; }
    const std::string &err() const { return stderr_; }

private:
    // Appends what one read gives within wait ms; false at end of file (and
    // for a stream that is no pipe).
    static bool ReadSome(int fd, std::string *into, int waitMs) {
        if (fd < 0) return false;
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, waitMs) <= 0) return true;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        into->append(chunk, static_cast<size_t>(n));
        return true;
    }

    test_process::Process process_;
    std::string stdout_;
    std::string stderr_;
};

struct Result {
    int code;
    std::string out;
    std::string err;
};

inline Result RunProgram(std::vector<std::string> args) {
    Program program(std::move(args));
    const int code = program.Wait();
    return {code, program.out(), program.err()};
}

inline std::string IpText(const std::array<uint8_t, 4> &ip) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

// A free loopback address of the tests' range for the program to listen on,
// held for as long as the lease lives (support/test_net.h).
inline test_net::Lease FreeAddress() {
    return test_net::TakeAddress();
}

}  // namespace mgr
