// The checks that the commands make of their arguments before anything is
// sent: a NAME, a file option's "-", and the single form against --from.
#include "commands/arguments.h"
#include "failure.h"
#include "names/names.h"
#include "output/failures.h"

#include <string>

namespace cli {

namespace {

std::string help_of(const Command &command) { return std::string("see `korvane help ") + command.name + "`"; }

} // namespace

void take_name(const std::string &text, const char *what, const Command &command, bool new_name, std::u16string &name,
               std::string &shown) {
    name = unescape_name(text, what);
    if (const std::string problem = length_problem(name, what, 1, korvane::NAME_MAX_UNITS); !problem.empty())
        fail(EXIT_USAGE, problem, help_of(command));
    if (const std::string problem = name_problem(korvane::Text(std::u16string_view(name)), what); !problem.empty())
        fail(EXIT_USAGE, problem, help_of(command));
    shown = escape_name(name);
    if (new_name && !is_nfc(korvane::to_utf8(name, korvane::Conversion::replace)))
        warn(std::string(what) + " " + shown + " is not in Unicode NFC; it is used as given, and may look like " +
             "another name that is written with other code points");
}

Operation named(const Command &command, std::size_t line, const std::string &text, bool new_name) {
    Operation operation;
    operation.command = &command;
    operation.line = line;
    take_name(text, "the user name", command, new_name, operation.name, operation.shown_name);
    return operation;
}

void take_stdin(const std::string &path, Origin &origin, const char *option) {
    if (path != "-") return;
    if (origin.stdin_taken)
        fail(EXIT_USAGE, std::string(option) + " would read standard input, which is already in use",
             "give a file for all but one of the inputs");
    origin.stdin_taken = true;
}

void no_from(const Request &request, const char *command) {
    if (!request.from_file.empty())
        fail(EXIT_USAGE, std::string(command) + " --from takes no NAME, entries or password options",
             "give either --from FILE or the single form");
}

std::string shown_path(const std::string &path) { return path == "-" ? std::string("standard input") : path; }

} // namespace cli
