// The tests' and benchmarks' one way to start a program: posix_spawn with
// file actions for each standard stream, and waits that poll the child's
// state in short slices up to a deadline.
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

// Turns a Launch into spawn actions and pointer arrays, starts the child, and leaves its pid and
// the caller's pipe ends with the Process. A positive pid_ stands for a child not yet reaped;
// Ended and Wait reap it and then call Forget, after which signals and waits do nothing. This
// matters because the system may give a reaped pid to another process. Stop and Kill build on
// those waits, and the destructor and move assignment kill and reap before they close the pipes.
extern char **environ;

namespace test_process {

namespace {

constexpr auto WAIT_SLICE = std::chrono::milliseconds(10);

// The reset to -1 makes a repeated call harmless; closing the old number again could hit a
// descriptor opened since.
void Close(int *fd) {
    if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
    }
}

// The child's side of one stream, added to actions. For a pipe, the
// caller's end goes to *parentEnd and the child's end to *childEnd (closed
// by the caller after the spawn). False when a pipe could not be made.
bool AddStream(posix_spawn_file_actions_t *actions, const Stream &stream, int target, bool childReads, int *parentEnd,
               int *childEnd) {
    switch (stream.kind) {
    case Stream::Kind::Inherit:
        return true;
    case Stream::Kind::Null:
        posix_spawn_file_actions_addopen(actions, target, "/dev/null", childReads ? O_RDONLY : O_WRONLY, 0);
        return true;
    case Stream::Kind::File:
        posix_spawn_file_actions_addopen(actions, target, stream.path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        return true;
    case Stream::Kind::ToOutput:
        posix_spawn_file_actions_adddup2(actions, STDOUT_FILENO, target);
        return true;
    case Stream::Kind::Pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return false;
        }
        *parentEnd = childReads ? ends[1] : ends[0];
        *childEnd = childReads ? ends[0] : ends[1];
        // dup2 clears close-on-exec on the child's copy only.
        posix_spawn_file_actions_adddup2(actions, *childEnd, target);
        return true;
    }
    case Stream::Kind::ClosedPipe: {
        // Every write of the child fails with EPIPE (or raises SIGPIPE).
        int ends[2];
        if (childReads || ::pipe2(ends, O_CLOEXEC) != 0) {
            return false;
        }
        ::close(ends[0]);
        *childEnd = ends[1];
        posix_spawn_file_actions_adddup2(actions, *childEnd, target);
        return true;
    }
    }
    return false;
}

// The pointers borrow from texts, which must stay unchanged until the spawn is done. The closing
// null is the end mark that posix_spawn needs.
std::vector<char *> Pointers(const std::vector<std::string> &texts) {
    std::vector<char *> pointers;
    pointers.reserve(texts.size() + 1);
    for (const std::string &text : texts) {
        pointers.push_back(const_cast<char *>(text.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    return environment;
}

Process::Process(const Launch &launch) {
    if (launch.argv.empty()) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int childEnds[3] = {-1, -1, -1};
    // Stops at the first pipe that fails; the ends made before it are already recorded and are
    // closed below.
    const bool streams = AddStream(&actions, launch.input, STDIN_FILENO, true, &input_, &childEnds[0]) &&
                         AddStream(&actions, launch.output, STDOUT_FILENO, false, &output_, &childEnds[1]) &&
                         AddStream(&actions, launch.error, STDERR_FILENO, false, &error_, &childEnds[2]);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (launch.newSession) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    }
    std::vector<char *> argv = Pointers(launch.argv);
    std::vector<char *> envp;
    // A given but empty environment still counts as given: the child then starts with no variables
    // at all.
    if (launch.environment) {
        envp = Pointers(*launch.environment);
    }
    if (!streams || ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(),
                                  launch.environment ? envp.data() : environ) != 0) {
        // After a failed spawn the content of pid_ is unspecified, so it is set back by hand.
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While the caller kept a write end of the child's output open, its own reads would never
    // reach end of file.
    for (int &end : childEnds) {
        Close(&end);
    }
    if (pid_ < 0) {
        CloseAll();
    }
}

Process::~Process() {
    (void)Kill();
    CloseAll();
}

Process::Process(Process &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      error_(std::exchange(other.error_, -1)) {}

Process &Process::operator=(Process &&other) noexcept {
    // A self-move would otherwise kill the very child it is meant to keep.
    if (this != &other) {
        (void)Kill();
        CloseAll();
        pid_ = std::exchange(other.pid_, -1);
        input_ = std::exchange(other.input_, -1);
        output_ = std::exchange(other.output_, -1);
        error_ = std::exchange(other.error_, -1);
    }
    return *this;
}

void Process::CloseInput() {
    Close(&input_);
}
void Process::CloseOutput() {
    Close(&output_);
}
void Process::CloseError() {
    Close(&error_);
}

void Process::CloseAll() {
    CloseInput();
    CloseOutput();
    CloseError();
}

void Process::Forget() {
    pid_ = -1;
}

bool Process::Ended(int *status) {
    if (pid_ <= 0) {
        return false;
    }
    const pid_t done = ::waitpid(pid_, status, WNOHANG);
    // waitpid gives 0 while the child runs. An error such as ECHILD, when the child was reaped
    // elsewhere, also drops the pid but returns false, with no status to report.
    if (done == pid_ || (done < 0 && errno != EINTR)) {
        Forget();
        return done > 0;
    }
    return false;
}

bool Process::WaitFor(std::chrono::milliseconds limit, int *status) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        if (Ended(status)) {
            return true;
        }
        // Checked after the poll, so a limit of 0 still looks once. A limit of 25 ms polls at
        // about 0, 10, 20 and 30 ms before it gives up.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(WAIT_SLICE);
    }
    return false;
}

// A wait interrupted by a signal is repeated. The status stays 0 when there is no child or waitpid
// fails.
int Process::Wait() {
    int status = 0;
    while (pid_ > 0) {
        const pid_t done = ::waitpid(pid_, &status, 0);
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            Forget();
        }
    }
    return status;
}

void Process::Signal(int number) {
    // The guard is vital: kill with -1 would signal every process the caller may signal.
    if (pid_ > 0) {
        ::kill(pid_, number);
    }
}

int Process::Kill() {
    if (pid_ <= 0) {
        return 0;
    }
    Signal(SIGKILL);
    // The status can still show a normal exit, if the child ended before the signal reached it.
    return Wait();
}

int Process::Stop(std::chrono::milliseconds limit) {
    if (pid_ <= 0) {
        return 0;
    }
    Signal(SIGTERM);
    int status = 0;
    if (WaitFor(limit, &status)) {
        return status;
    }
    return Kill();
}

int Process::ExitCode(int status) {
    // Exit codes run from 0 to 255, so the -1 for a child ended by a signal cannot be mistaken for
    // one.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace test_process
