// The command line's grammar beyond what CLI11 does itself: the one table of
// global options, the list of commands under a command word, and every
// refusal of CLI11 put in the tool's own words, with the nearest known
// command or option.
#include "command_line/grammar.h"
#include "output/escape.h"
#include "output/table.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <limits>

namespace cli {

namespace {

// A global option: accepted before or after the command words, never on a
// batch line. `value` names the value of an option that takes one; a flag
// has none.
struct GlobalOption {
    const char *name;
    const char *value;
    const char *help;
    std::string Flags::*text;
    bool Flags::*flag;
};

const GlobalOption GLOBAL_OPTIONS[] = {
    {"--manager", "ADDRESS", "the manager's IPv4 address or host name (default: $KORVANE_MANAGER, then the profile)",
     &Flags::manager, nullptr},
    {"--password-file", "FILE", "read the administrator password from the first line of FILE ('-': standard input)",
     &Flags::password_file, nullptr},
    {"--timeout", "SECONDS", "give each exchange with the manager at most SECONDS (default 10; 0: wait for ever)",
     &Flags::timeout, nullptr},
    {"--profile", "NAME", "use the profile NAME (default: $KORVANE_PROFILE, then \"default\")", &Flags::profile,
     nullptr},
    {"--config", "FILE", "use the profile in FILE", &Flags::config, nullptr},
    {"--output", "FORMAT", "print results as table (the default), json (one document) or jsonl (a line a result)",
     &Flags::output, nullptr},
    {"--json", nullptr, "the same as --output json", nullptr, &Flags::json},
    {"--no-prompt", nullptr, "never ask on the terminal; fail when a secret is missing", nullptr, &Flags::no_prompt},
    {"--no-header", nullptr, "print table rows without their header", nullptr, &Flags::no_header},
    {"--verbose", nullptr, "describe every call on standard error (never a secret)", nullptr, &Flags::verbose},
    {"--keep-going", nullptr, "in a batch or with many users, run on after a failure and report every one", nullptr,
     &Flags::keep_going},
    {"--quiet", nullptr, "print no summary on standard error", nullptr, &Flags::quiet},
};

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

// The candidate nearest to `word`, when it is near enough to be a slip of the
// keyboard (or `word` starts it); "" otherwise.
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

std::string help_hint(const std::string &words) {
    return words.empty() ? std::string("see `korvane --help`") : "see `korvane help " + words + "`";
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

// The option names that the selected commands and those above them take.
std::vector<std::string> option_names(const std::vector<CLI::App *> &chain) {
    std::vector<std::string> names;
    for (const CLI::App *app : chain)
        for (const CLI::Option *option : app->get_options()) {
            for (const std::string &name : option->get_lnames()) names.push_back("--" + name);
            for (const std::string &name : option->get_snames()) names.push_back("-" + name);
        }
    return names;
}

Failure usage(std::string message, std::string hint) {
    return tool_failure(EXIT_USAGE, std::move(message), std::move(hint));
}

Failure unknown_option(const std::vector<CLI::App *> &chain, const std::string &given) {
    const std::string name = given.substr(0, given.find('='));
    const std::string words = words_of(chain);
    const std::vector<std::string> top = command_names(*chain.front());
    const bool in_batch = std::find(top.begin(), top.end(), "batch") == top.end();
    if (in_batch && is_global_option(name))
        return usage("a batch line takes no global option such as " + name,
                     "give global options on the command line, before or after `batch`");
    std::string message = "unknown option " + echoed(name, "") + (words.empty() ? "" : " of `" + words + "`");
    if (const std::string closest = nearest(name, option_names(chain)); !closest.empty())
        message += "; did you mean `" + closest + "`?";
    return usage(message, help_hint(words));
}

Failure unknown_word(const std::vector<CLI::App *> &chain, const std::string &word) {
    const CLI::App &last = *chain.back();
    const std::string words = words_of(chain);
    const std::string spelled = words.empty() ? word : words + " " + word;
    if (last.get_subcommands({}).empty())
        return usage("`" + words + "` takes no argument " + echoed(word), help_hint(words));
    const std::vector<std::string> names = command_names(last);
    std::string message = "unknown command " + echoed(spelled, "`");
    if (const std::string closest = nearest(word, names); !closest.empty())
        message += "; did you mean `" + (words.empty() ? closest : words + " " + closest) + "`?";
    const std::string list = words.empty() ? "the commands are " : "the commands of " + words + " are ";
    return usage(message, list + joined(names) + "; " + help_hint(words));
}

// The option that a refusal of a value names: the known option name that
// CLI11's text starts with or holds.
std::string named_option(const std::vector<CLI::App *> &chain, const std::string &text) {
    std::string found;
    for (const std::string &name : option_names(chain))
        if (name.size() > 1 && text.find(name) != std::string::npos && name.size() > found.size()) found = name;
    return found;
}

Failure value_refused(const std::vector<CLI::App *> &chain, const std::string &text) {
    const std::string words = words_of(chain);
    const std::string option = named_option(chain, text);
    if (option.empty()) return usage("the command line cannot be read as given", help_hint(words));
    for (const CLI::App *app : chain)
        for (const CLI::Option *each : app->get_options())
            if (each->check_name(option) && each->get_type_size() == 0)
                return usage("the option " + option + " takes no value", help_hint(words));
    return usage("the option " + option + " needs a value", help_hint(words));
}

// A required argument that is missing: the first of the selected command's.
Failure missing_argument(const std::vector<CLI::App *> &chain) {
    const std::string words = words_of(chain);
    for (const CLI::Option *option : chain.back()->get_options())
        if (option->get_required() && option->count() == 0)
            return usage("`" + words + "` needs " + option->get_name() + ": " + option->get_description(),
                         help_hint(words));
    return usage("`" + words + "` needs more arguments", help_hint(words));
}

} // namespace

void add_global_options(CLI::App &app, Flags &flags) {
    for (const GlobalOption &option : GLOBAL_OPTIONS) {
        if (option.text != nullptr)
            app.add_option(option.name, flags.*option.text, option.help)->type_name(option.value);
        else
            app.add_flag(option.name, flags.*option.flag, option.help);
    }
}

bool is_global_option(const std::string &word) {
    const std::string name = word.substr(0, word.find('='));
    return std::any_of(std::begin(GLOBAL_OPTIONS), std::end(GLOBAL_OPTIONS),
                       [&](const GlobalOption &option) { return name == option.name; });
}

Failure parse_failure(CLI::App &app, const std::exception &error) {
    const std::vector<CLI::App *> chain = selected(app);
    if (const std::vector<std::string> rest = app.remaining(true); !rest.empty()) {
        const std::string &first = rest.front();
        if (first.size() > 1 && first[0] == '-' && first.find_first_not_of("0123456789.", 1) != std::string::npos)
            return unknown_option(chain, first);
        return unknown_word(chain, first);
    }
    if (dynamic_cast<const CLI::RequiredError *>(&error) != nullptr) return missing_argument(chain);
    return value_refused(chain, error.what());
}

Failure missing_command(CLI::App &app) {
    const std::vector<CLI::App *> chain = selected(app);
    const std::string words = words_of(chain);
    const std::string names = joined(command_names(*chain.back()));
    if (words.empty()) return usage("no command given; the commands are " + names, help_hint(words));
    return usage("`" + words + "` needs a command: " + names, help_hint(words));
}

std::string command_table(const CLI::App &app) {
    std::vector<std::vector<std::string>> rows;
    for (const CLI::App *command : app.get_subcommands({}))
        rows.push_back({"  " + command->get_name(), command->get_description()});
    return table({"COMMAND", "WHAT"}, rows, false);
}

} // namespace cli
