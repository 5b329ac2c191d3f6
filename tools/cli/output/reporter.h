// What a run prints, in the format of --output: each result, each failure,
// and at the end the summary.
#pragma once

#include "commands/command.h"
#include "failure.h"
#include "settings/settings.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>

namespace cli {

// What a run has done so far: the counts of its summary and the exit code
// of its first failure.
struct Tally {
    std::size_t ran = 0;
    std::size_t succeeded = 0;
    std::size_t failed = 0;
    int exit_code = EXIT_OK;
};

// Prints what a run gives, in the format of --output: each result, each
// failure, and at the end the summary (and, for a JSON document of results,
// the document itself).
class Reporter {
public:
    // `command`: the command run, null when none was given. `many`: a batch
    // or bulk form, whose failures name their line and whose summary goes
    // to stderr.
    Reporter(const Globals &globals, const Command *command, bool many);
    void output(const Operation &operation, const Output &out);
    // `operation` is null for a failure before the first command (the login,
    // a setting, a usage error).
    void failure(const Failure &failure, const Operation *operation);
    void summary(const Tally &tally, std::size_t operations);

private:
    // The JSON document is {ok, results, summary} (the command's `results`).
    bool prints_results() const;

    const Globals &globals_;
    const Command *command_; // null when no command was given
    bool many_;
    nlohmann::ordered_json results_ = nlohmann::ordered_json::array();
    std::optional<Failure> stopped_; // a failure before the first command
};

// A failure that ends a run before any command, in the format of --output.
void print_failure(const Globals &globals, const Command *command, const Failure &failure);

} // namespace cli
