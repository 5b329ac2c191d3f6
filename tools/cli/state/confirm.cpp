// Asking before deletes. The answer is read from standard input when it is a
// terminal; a question never waits on a pipe or a file.
#include "state/confirm.h"
#include "failure.h"
#include "session/interrupt.h"
#include "system/system.h"

#include <cctype>
#include <cstdio>

namespace cli {

namespace {

enum class Answer { yes, no, no_terminal };

// Only y or yes is yes; the input's end is no, and so is a signal or a
// standard output whose reader goes away while the question waits (which
// the caller then reports as the interruption it is).
Answer ask(const std::string &question, const Globals &globals) {
    const int input = sys::standard_input();
    if (globals.no_prompt || !sys::is_terminal(input)) return Answer::no_terminal;
    std::fputs(question.c_str(), stderr);
    std::fflush(stderr);
    std::string line;
    for (;;) {
        if (interrupt::requested() != 0 || sys::reader_gone(1)) return Answer::no;
        if (!sys::wait_readable(input, 100)) continue;
        char typed = 0;
        if (sys::read_some(input, &typed, 1) != 1) return Answer::no;
        if (typed == '\n' || typed == '\r') break;
        if (line.size() < 8) line += static_cast<char>(std::tolower(static_cast<unsigned char>(typed)));
    }
    return line == "y" || line == "yes" ? Answer::yes : Answer::no;
}

}  // namespace

void confirm_deletions(const std::string &listing, const std::string &what, const Globals &globals) {
    const Answer answer = ask("korvane: apply deletes " + listing + "\nDelete " + what + "? [y/N] ", globals);
    if (answer == Answer::yes) return;
    if (const int signal = interrupt::requested(); signal != 0)
        throw tool_failure(interrupt::exit_code(signal),
                           "stopped by " + interrupt::stop_cause(signal) + " at the question; nothing was changed");
    if (answer == Answer::no_terminal)
        throw tool_failure(
            EXIT_CONFIRM,
            "apply would delete " + what + " (" + listing + ") and has no terminal to ask on; nothing was changed",
            "give --yes to delete without a question (scheduled jobs using --prune or "
            "unlisted = \"delete\" need it)");
    throw tool_failure(EXIT_CONFIRM, "the deletion of " + what + " was not confirmed; nothing was changed",
                       "answer y to delete them, or give --yes");
}

}  // namespace cli
