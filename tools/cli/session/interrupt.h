// Interruption of a run of many changes (a batch, a bulk form, apply, and
// the runs of many managers): the first SIGINT or SIGTERM asks the run to
// stop once the call under way has finished; a second ends the process at
// once. The tool's own handling (sigaction; on Windows the console's
// Ctrl-C and Ctrl-Break), in the tool only: the library never touches signals.
// A reader of standard output or error that went away (`korvane apply | head`)
// stops a run the same way, as SIGPIPE: the tool ignores the signal itself and
// sees the closed pipe between two calls.
#pragma once

#include <string>

namespace cli::interrupt {

// Catches SIGINT and SIGTERM while it lives; the handlers before it come back
// when it goes.
class Guard {
public:
    Guard();
    ~Guard();
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

// SIGPIPE's number on the systems that have it; Windows has no such signal,
// but a closed pipe there stops a run as it does here, with the same exit code.
inline constexpr int BROKEN_PIPE = 13;

// The signal that asked the run to stop (SIGINT, SIGTERM, or BROKEN_PIPE once
// the reader of standard output or error has gone), 0 when none. The first
// time it finds the reader gone it passes SIGTERM on to the children.
int requested() noexcept;
// The exit code of a run that a signal stopped: 128 + the signal (130, 143, 141).
int exit_code(int signal) noexcept;
// "SIGINT", "SIGTERM" or "SIGPIPE": the signal's name in the JSON forms, the
// same on every system.
std::string signal_name(int signal);
// What stopped the run, for messages: the signal's name on Linux; on
// Windows "Ctrl-C or Ctrl-Break", "the console closing or the session
// ending" or "a closed output pipe".
std::string stop_cause(int signal);

// The child processes that each signal is passed on to (by process group:
// each child leads one of its own), so that they stop as this process does.
void add_child(long long child) noexcept;
void remove_child(long long child) noexcept;

} // namespace cli::interrupt
