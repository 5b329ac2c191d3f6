// Every refusal of CLI11 put in the program's own words: an unknown command
// or option with the nearest known one, an argument too many, a required
// argument or a value that is missing, and a value that is no number or out
// of range. CLI11's own texts are read only to find which option it means.
#include "conventions/command_line.h"
#include "conventions/messages.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

namespace conventions {

namespace {

// The restricted Damerau-Levenshtein distance: insertions, deletions,
// substitutions and swaps of neighbours each count one.
std::size_t distance(const std::string &a, const std::string &b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The command words that CLI11 selected, from the top down ("users", "add").
std::vector<CLI::App *> selected(CLI::App &app) {
    std::vector<CLI::App *> chain = {&app};
    for (;;) {
        const std::vector<CLI::App *> below = chain.back()->get_subcommands();
        if (below.empty()) return chain;
        chain.push_back(below.front());
    }
}

std::string words_of(const std::vector<CLI::App *> &chain) {
    std::string words;
    for (std::size_t i = 1; i < chain.size(); ++i) words += (words.empty() ? "" : " ") + chain[i]->get_name();
    return words;
}

std::vector<std::string> command_names(const CLI::App &app) {
    std::vector<std::string> names;
    for (const CLI::App *command : app.get_subcommands({})) names.push_back(command->get_name());
    return names;
}

std::string joined(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// The names an option goes by: its long and short names, or for an argument
// without them the name its help shows.
std::vector<std::string> names_of(const CLI::Option &option) {
    std::vector<std::string> names;
    for (const std::string &name : option.get_lnames()) names.push_back("--" + name);
    for (const std::string &name : option.get_snames()) names.push_back("-" + name);
    return names;
}

// The option names that the selected commands and those above them take.
std::vector<std::string> option_names(const std::vector<CLI::App *> &chain) {
    std::vector<std::string> names;
    for (const CLI::App *app : chain)
        for (const CLI::Option *option : app->get_options())
            for (std::string &name : names_of(*option)) names.push_back(std::move(name));
    return names;
}

Refusal unknown_option(const Program &program, const std::vector<CLI::App *> &chain, const std::string &given) {
    const std::string name = given.substr(0, given.find('='));
    const std::string words = words_of(chain);
    std::string message = "unknown option " + echoed(name, "") + (words.empty() ? "" : " of `" + words + "`");
    if (const std::string closest = nearest(name, option_names(chain)); !closest.empty())
        message += "; did you mean `" + closest + "`?";
    return {message, help_hint(program, words)};
}

Refusal unknown_word(const Program &program, const std::vector<CLI::App *> &chain, const std::string &word) {
    const CLI::App &last = *chain.back();
    const std::string words = words_of(chain);
    const std::string spelled = words.empty() ? word : words + " " + word;
    if (last.get_subcommands({}).empty())
        return {"`" + words + "` takes no argument " + echoed(word), help_hint(program, words)};
    const std::vector<std::string> names = command_names(last);
    std::string message = "unknown command " + echoed(spelled, "`");
    if (const std::string closest = nearest(word, names); !closest.empty())
        message += "; did you mean `" + (words.empty() ? closest : words + " " + closest) + "`?";
    const std::string list = words.empty() ? "the commands are " : "the commands of " + words + " are ";
    return {message, list + joined(names) + "; " + help_hint(program, words)};
}

// The option that a refusal of a value names, and the name it goes by there
// (an argument's own name for an argument that has no option name): the one
// that CLI11's text starts with ("--db: ...", "Could not convert: value1 =
// ..."), else the longest known name that the text holds.
struct Named {
    const CLI::Option *option = nullptr;
    std::string name;
};

Named named_option(const std::vector<CLI::App *> &chain, const std::string &text) {
    const std::string converted = "Could not convert: ";
    const std::string named_first = text.rfind(converted, 0) == 0
                                        ? text.substr(converted.size(), text.find(" = ") - converted.size())
                                        : text.substr(0, text.find(": "));
    Named found;
    for (const CLI::App *app : chain)
        for (const CLI::Option *option : app->get_options()) {
            std::vector<std::string> names = names_of(*option);
            if (names.empty()) names.push_back(option->get_name());
            for (const std::string &name : names) {
                if (name == named_first) return {option, name};
                if (name.size() > 1 && text.find(name) != std::string::npos && name.size() > found.name.size())
                    found = {option, name};
            }
        }
    return found;
}

// The refusal of a value given: a check of this file's (within) has said
// what the option takes after CLI11's "NAME: "; any other value that is
// refused, or that CLI11 cannot convert, is echoed.
std::string value_not_taken(const Named &named, const std::exception &error) {
    const std::string text = error.what();
    if (dynamic_cast<const CLI::ValidationError *>(&error) != nullptr) {
        const std::string said_by_check = text.substr(std::min(text.size(), text.find(": ") + 2));
        if (said_by_check.rfind("takes ", 0) == 0) return named.name + " " + said_by_check;
    }
    const std::vector<std::string> &given = named.option->results();
    return named.name + " cannot take " + echoed(given.empty() ? std::string() : given.back());
}

Refusal value_refused(const Program &program, const std::vector<CLI::App *> &chain, const std::exception &error) {
    const std::string words = words_of(chain);
    const std::string hint = help_hint(program, words);
    const Named named = named_option(chain, error.what());
    if (named.option == nullptr) return {"the command line cannot be read as given", hint};
    // A flag: no value of its own, whether or not it sets a variable.
    if (named.option->get_type_size() == 0 || named.option->get_expected_max() == 0)
        return {"the option " + named.name + " takes no value", hint};
    if (dynamic_cast<const CLI::ValidationError *>(&error) != nullptr ||
        dynamic_cast<const CLI::ConversionError *>(&error) != nullptr)
        return {value_not_taken(named, error), hint};
    if (named.option->get_items_expected_max() == 1 && named.option->count() > 1)
        return {"the option " + named.name + " is given " + std::to_string(named.option->count()) +
                    " times; it takes one value",
                hint};
    return {"the option " + named.name + " needs a value", hint};
}

// A required argument that is missing: the first of the selected command's.
Refusal missing_argument(const Program &program, const std::vector<CLI::App *> &chain) {
    const std::string words = words_of(chain);
    for (const CLI::Option *option : chain.back()->get_options())
        if (option->get_required() && option->count() == 0)
            return {"`" + words + "` needs " + option->get_name() + ": " + option->get_description(),
                    help_hint(program, words)};
    return {"`" + words + "` needs more arguments", help_hint(program, words)};
}

}  // namespace

std::string help_hint(const Program &program, const std::string &words) {
    if (words.empty()) return "see `" + program.name + " --help`";
    if (program.help_command) return "see `" + program.name + " help " + words + "`";
    return "see `" + program.name + " " + words + " --help`";
}

std::string refusal_text(const Program &program, const Refusal &refusal) {
    return said(program.name, "error", refusal.message) + said(program.name, "what to do", refusal.hint);
}

std::string nearest(const std::string &word, const std::vector<std::string> &candidates) {
    std::string best;
    std::size_t best_distance = std::numeric_limits<std::size_t>::max();
    for (const std::string &candidate : candidates) {
        std::size_t d = distance(word, candidate);
        if (word.size() >= 3 && candidate.rfind(word, 0) == 0) d = std::min<std::size_t>(d, 1);
        if (d < best_distance) {
            best_distance = d;
            best = candidate;
        }
    }
    const std::size_t limit = std::max<std::size_t>(1, std::min<std::size_t>(2, word.size() / 3));
    return best_distance <= limit ? best : std::string();
}

bool is_option_word(const std::string &word) {
    return word.size() > 1 && word[0] == '-' && word.find_first_not_of("0123456789.", 1) != std::string::npos;
}

Refusal parse_refusal(const Program &program, CLI::App &app, const std::exception &error) {
    const std::vector<CLI::App *> chain = selected(app);
    if (const std::vector<std::string> rest = app.remaining(true); !rest.empty()) {
        const std::string &first = rest.front();
        if (is_option_word(first)) return unknown_option(program, chain, first);
        return unknown_word(program, chain, first);
    }
    if (dynamic_cast<const CLI::RequiredError *>(&error) != nullptr) return missing_argument(program, chain);
    return value_refused(program, chain, error);
}

Refusal missing_command(const Program &program, CLI::App &app) {
    const std::vector<CLI::App *> chain = selected(app);
    const std::string words = words_of(chain);
    const std::string names = joined(command_names(*chain.back()));
    if (words.empty()) return {"no command given; the commands are " + names, help_hint(program, words)};
    return {"`" + words + "` needs a command: " + names, help_hint(program, words)};
}

bool command_missing(CLI::App &app) {
    return !selected(app).back()->get_subcommands({}).empty();
}

CLI::Validator within(std::uint64_t min, std::uint64_t max) {
    const std::string range = std::to_string(min) + " to " + std::to_string(max);
    auto check = [min, max, range](std::string &value) -> std::string {
        std::uint64_t number = 0;
        const char *end = value.data() + value.size();
        const auto [stop, problem] = std::from_chars(value.data(), end, number);
        const bool digits_only =
            !value.empty() && stop == end && value.find_first_not_of("0123456789") == std::string::npos;
        if (!digits_only) return "takes a whole number from " + range + ", not " + echoed(value);
        if (problem != std::errc() || number < min || number > max) return "takes " + range + ", not " + value;
        return {};
    };
    return CLI::Validator(check, "UINT in [" + std::to_string(min) + " - " + std::to_string(max) + "]");
}

}  // namespace conventions
