// The command-line conventions of the project's programs (korvane and
// korvane-manager), over CLI11: every refusal of CLI11 put in the program's
// own words with what to do, the nearest known command or option to a slip
// of the keyboard, and the check of a number's range that refuses in those
// words too. Each program passes its name and how its help is asked for.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace conventions {

// A program that follows the conventions.
struct Program {
    std::string name;  // as the program names itself in messages: "korvane"
    // How a command's help is asked for: `NAME help WORDS` (true), or
    // `NAME WORDS --help` (false).
    bool help_command = false;
};

// A command line that is refused: what is wrong, in one line, and what to do.
struct Refusal {
    std::string message;
    std::string hint;
};

// Where a refusal sends for help: "see `korvane help users add`", or
// "see `korvane-manager servers add --help`"; `words` are the command words,
// "" for the program's own help.
std::string help_hint(const Program &program, const std::string &words);

// A refusal as the program prints it on standard error: the line
// "NAME: error: ..." and the line "NAME: what to do: ...".
std::string refusal_text(const Program &program, const Refusal &refusal);

// The candidate nearest to `word` by the restricted Damerau-Levenshtein
// distance, when it is near enough to be a slip of the keyboard (or `word`
// starts it); "" otherwise.
std::string nearest(const std::string &word, const std::vector<std::string> &candidates);

// True for a word that CLI11 reads as an option: a dash and more, and not a
// number such as -1.
bool is_option_word(const std::string &word);

// A command line that CLI11 refused (`error` from app.parse), in the
// program's words, naming the nearest known command or option.
Refusal parse_refusal(const Program &program, CLI::App &app, const std::exception &error);

// A command line that selected a command word with no command after it, or
// no command at all: the commands there are.
Refusal missing_command(const Program &program, CLI::App &app);

// True when the command line that `app` parsed selected a command word that
// has commands of its own and none of them.
bool command_missing(CLI::App &app);

// A check of a whole number from `min` to `max` for an option's value, which
// parse_refusal turns into "--workers takes 1 to 256, not 0". Its help reads
// as CLI11's own range check does: "UINT in [1 - 256]".
CLI::Validator within(std::uint64_t min, std::uint64_t max);

}  // namespace conventions
