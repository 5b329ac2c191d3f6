// The tool's exit codes and its one record of a failure, which every room
// throws and the output prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cli {

// Exit codes; `korvane --help` and docs/cli.md list them.
enum ExitCode : int {
    EXIT_OK = 0,      // the command was carried out
    EXIT_REFUSED = 1, // the manager answered and refused (its status byte)
    EXIT_USAGE = 2,   // bad command line or input; nothing was sent
    EXIT_NETWORK = 3, // no reply, an unexpected reply, a network fault or no answer in time
    EXIT_CONFIG = 4,  // a setting (key, time-out, manager, profile) is missing or malformed
    EXIT_OTHER = 5,   // an incompatible manager or an unexpected failure of the library
    EXIT_PENDING = 6, // diff: the manager does not match the state file, changes are pending
    EXIT_CONFIRM = 7, // apply: deletions need confirming (--yes, or an answer on the terminal); nothing was changed
};

// A failure that ends a command: what to print and how to exit.
struct Failure {
    int exit_code = EXIT_OTHER;
    std::string message;              // what went wrong, in one line
    std::optional<std::int32_t> code; // the library's code or the manager's status, when there is one
    std::string source;               // "library", "manager", "api" or "tool"
    std::string hint;                 // what to do
    std::string meaning;              // the code's meaning when it is narrower than the table's text
};

// A failure the tool itself finds (source "tool"); fail throws it.
Failure tool_failure(int exit_code, std::string message, std::string hint = {});
[[noreturn]] void fail(int exit_code, std::string message, std::string hint = {});

} // namespace cli
