// The command line's grammar beyond what CLI11 does itself: the one table of
// global options, the list of commands under a command word, and every
// refusal of CLI11 put in the tool's own words by the conventions that the
// project's programs share (conventions/command_line.h), with the nearest
// known command or option.
#include "command_line/grammar.h"
#include "conventions/command_line.h"
#include "output/table.h"
#include "system/texts.h"

#include <CLI/CLI.hpp>

#include <algorithm>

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
    {"--manager", "ADDRESS",
     "the manager's IPv4 address or host name (default: " KORVANE_TEXT_VARIABLE(
         "KORVANE_MANAGER") ", then the profile)",
     &Flags::manager, nullptr},
    {"--password-file", "FILE", "read the administrator password from the first line of FILE ('-': standard input)",
     &Flags::password_file, nullptr},
    {"--timeout", "SECONDS", "give each exchange with the manager at most SECONDS (default 10; 0: wait for ever)",
     &Flags::timeout, nullptr},
    {"--profile", "NAME",
     "use the profile NAME (default: " KORVANE_TEXT_VARIABLE("KORVANE_PROFILE") ", then \"default\")", &Flags::profile,
     nullptr},
    {"--config", "FILE", "use the profile in FILE", &Flags::config, nullptr},
    {"--output", "FORMAT", "print results as table (the default), json (one document) or jsonl (a line a result)",
     &Flags::output, nullptr},
    {"--json", nullptr, "the same as --output json", nullptr, &Flags::json},
    {"--no-prompt", nullptr, "never ask on " KORVANE_TEXT_CONSOLE "; fail when a secret is missing", nullptr,
     &Flags::no_prompt},
    {"--no-header", nullptr, "print table rows without their header", nullptr, &Flags::no_header},
    {"--verbose", nullptr, "describe every call on standard error (never a secret)", nullptr, &Flags::verbose},
    {"--keep-going", nullptr, "in a batch or with many users, run on after a failure and report every one", nullptr,
     &Flags::keep_going},
    {"--quiet", nullptr, "print no summary on standard error", nullptr, &Flags::quiet},
};

// How the tool asks for a command's help in its refusals: `korvane help WORDS`.
const conventions::Program TOOL{"korvane", true};

Failure usage(const conventions::Refusal &refusal) {
    return tool_failure(EXIT_USAGE, refusal.message, refusal.hint);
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
    // A batch line is parsed by a tree without `batch`, and takes no global option.
    const std::vector<std::string> rest = app.remaining(true);
    const std::vector<CLI::App *> top = app.get_subcommands({});
    const bool in_batch =
        std::none_of(top.begin(), top.end(), [](const CLI::App *command) { return command->get_name() == "batch"; });
    if (!rest.empty() && conventions::is_option_word(rest.front()) && in_batch && is_global_option(rest.front())) {
        const std::string name = rest.front().substr(0, rest.front().find('='));
        return usage({"a batch line takes no global option such as " + name,
                      "give global options on the command line, before or after `batch`"});
    }
    return usage(conventions::parse_refusal(TOOL, app, error));
}

Failure missing_command(CLI::App &app) {
    return usage(conventions::missing_command(TOOL, app));
}

std::string command_table(const CLI::App &app) {
    std::vector<std::vector<std::string>> rows;
    for (const CLI::App *command : app.get_subcommands({}))
        rows.push_back({"  " + command->get_name(), command->get_description()});
    return table({"COMMAND", "WHAT"}, rows, false);
}

} // namespace cli
