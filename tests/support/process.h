// Starting the project's programs from the tests and the benchmarks (POSIX):
// a child with its standard streams where the caller wants them (the
// caller's own, /dev/null, a pipe back to the caller, or a log file), an
// environment of the caller's choosing, and a bounded wait for its end. A
// child still running when its Process goes is killed and reaped, so no test
// leaves one behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace test_process {

// Where one standard stream of a child goes.
struct Stream {
    enum class Kind {
        Inherit,     // the caller's own
        Null,        // /dev/null
        Pipe,        // a pipe whose other end the Process holds
        File,        // appended to path (created with mode 0600)
        ToOutput,    // standard error only: wherever standard output goes
        ClosedPipe,  // standard output or error: a pipe whose reader is gone before the start
    };
    Kind kind = Kind::Inherit;
    std::string path;

    static Stream Inherit() { return {}; }
    static Stream Null() { return {Kind::Null, {}}; }
    static Stream Pipe() { return {Kind::Pipe, {}}; }
    static Stream File(std::string path) { return {Kind::File, std::move(path)}; }
    static Stream ToOutput() { return {Kind::ToOutput, {}}; }
    static Stream ClosedPipe() { return {Kind::ClosedPipe, {}}; }
};

struct Launch {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // The child's whole environment, NAME=value each; none: the caller's.
    std::optional<std::vector<std::string>> environment;
    Stream input;
    Stream output;
    Stream error;
    bool newSession = false;  // no controlling terminal, as under CI
};

// The caller's environment, NAME=value each.
std::vector<std::string> CurrentEnvironment();

class Process {
public:
    Process() = default;
    // Starts the child; started() tells whether it runs.
    explicit Process(const Launch &launch);
    ~Process();
    Process(Process &&other) noexcept;
    Process &operator=(Process &&other) noexcept;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The caller's ends of the pipes (-1 where the stream is no pipe, or
    // once closed). The Process closes them when it goes.
    int input() const { return input_; }
    int output() const { return output_; }
    int error() const { return error_; }
    void CloseInput();
    void CloseOutput();
    void CloseError();

    // True with the wait status when the child has ended (it is reaped);
    // false while it runs.
    bool Ended(int *status);
    // Waits at most limit for the end; true with the wait status when it came.
    bool WaitFor(std::chrono::milliseconds limit, int *status);
    // Waits for the end however long it takes; the wait status.
    int Wait();
    void Signal(int number);
    // SIGKILL and reap; the wait status (0 when no child ran).
    int Kill();
    // SIGTERM, then SIGKILL when the child has not ended within limit;
    // the wait status.
    int Stop(std::chrono::milliseconds limit);

    // The child's exit code, or -1 when it did not exit by itself.
    static int ExitCode(int status);

private:
    void Forget();
    void CloseAll();

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
};

}  // namespace test_process
