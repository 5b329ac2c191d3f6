// help [COMMAND...]: the help of the command those words name, as the
// command's own --help shows it.
#include "commands/rows.h"
#include "failure.h"
#include "output/reporter.h"
#include "settings/settings.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

namespace cli {

void help_options(CLI::App &command, Request &request, bool) {
    command.add_option("COMMAND", request.names, "the command's words, such as: users add");
}

// Runs before the global options are checked: a failure is printed as text.
int help_run(const Invocation &run) {
    const CLI::App *target = &run.app;
    std::string path;
    for (const std::string &word : run.request.names) {
        const CLI::App *next = nullptr;
        std::string names;
        for (const CLI::App *command : target->get_subcommands({})) {
            if (command->get_name() == word) next = command;
            names += (names.empty() ? "" : ", ") + command->get_name();
        }
        if (next == nullptr) {
            const std::string message = "unknown command `" + path + (path.empty() ? "" : " ") + word + "`";
            const std::string hint = (path.empty() ? "the commands are " : "the commands of " + path + " are ") + names;
            const Failure failure = tool_failure(EXIT_USAGE, message, hint);
            print_failure(run.globals, nullptr, failure);
            return failure.exit_code;
        }
        path += (path.empty() ? "" : " ") + word;
        target = next;
    }
    // Straight to the formatter: the App's own help() would show the help of
    // the command word "help" that this run selected.
    std::cout << target->get_formatter()->make_help(target, "korvane" + (path.empty() ? "" : " " + path),
                                                    CLI::AppFormatMode::Normal);
    return EXIT_OK;
}

} // namespace cli
