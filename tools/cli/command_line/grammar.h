// The command line's grammar beyond CLI11: the global options, the words of
// a batch line, and the refusals of CLI11 in the tool's own words.
#pragma once

#include "failure.h"
#include "settings/settings.h"

#include <exception>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace cli {

struct Request;

// Builds the command words and options of every command of the command
// table into `app`, writing into `request`; `in_batch` leaves out the
// commands and options that a batch line may not hold.
void add_commands(CLI::App &app, Request &request, bool in_batch);

void add_global_options(CLI::App &app, Flags &flags);
bool is_global_option(const std::string &word);
// A command line or batch line that CLI11 refused, in the tool's words, with
// the nearest known command or option.
Failure parse_failure(CLI::App &app, const std::exception &error);
// A command word with no command after it ("korvane users"): its commands.
Failure missing_command(CLI::App &app);
// The commands under a command word, one a line with what each does.
std::string command_table(const CLI::App &app);

// Splits one line as a shell would (quotes, backslashes, '#' comments); throws
// std::invalid_argument with a reason for an unterminated quote. With
// `plain_escape`, sets it when a backslash outside quotes stands before a
// letter or a digit, which it keeps as it is and drops: a Windows path
// written without quotes ("C:\keys\ann.pw" read as "C:keysann.pw").
std::vector<std::string> split_words(const std::string &line, bool *plain_escape = nullptr);
// What to do about such a backslash, for the hint of the line's failure.
inline constexpr char PLAIN_ESCAPE_HINT[] =
    "a backslash outside quotes escapes the next character: put a path with backslashes in single quotes, "
    "as in 'C:\\keys\\ann.pw'";

} // namespace cli
