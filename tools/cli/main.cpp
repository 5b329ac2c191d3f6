// korvane: administers the user accounts of a matrix system through its
// manager; each run, a batch included, uses one administrator session. The
// command line selects a row of the command table (commands/table.cpp),
// whose run this file calls.
#include "command_line/grammar.h"
#include "commands/command.h"
#include "failure.h"
#include "output/reporter.h"
#include "settings/settings.h"
#include "system/system.h"
#include "system/texts.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#ifndef KORVANE_TOOL_VERSION
#error "KORVANE_TOOL_VERSION is set by the build"
#endif

namespace {

const char *const EXIT_CODES_TEXT = R"(Exit codes:
  0  success
  1  the manager refused the request (its status code is shown)
  2  usage error: bad command line, batch line, name, target or password input; nothing was sent
  3  no reply: the manager cannot be reached, sent an unexpected reply, or did not answer in time
     (a change may then have been applied: the message says how to check)
  4  configuration error: the password key setting (KORVANE_PASSWORD_KEY or KORVANE_PASSWORD_KEY_FILE),
     the time-out (KORVANE_TIMEOUT_MS), the manager's address or the profile is missing or malformed
  5  other failure: an incompatible manager or an unexpected outcome of the library
  6  changes pending: diff found that the manager does not match the state file
  7  confirmation needed: apply would delete users, and neither --yes nor an answer on )" KORVANE_TEXT_CONSOLE R"(
     allowed it; nothing was changed
A batch or bulk form exits with the code of its first failure; )" KORVANE_TEXT_STOP_CODES R"(

Settings, highest first: flag, environment, profile ()" KORVANE_TEXT_PROFILE_FILE R"(,
NAME from --profile or KORVANE_PROFILE, else "default"; keys manager, password-file,
key-file, timeout). Secrets never come from the command line: the administrator
password comes from --password-file FILE, else KORVANE_ADMIN_PASSWORD, else the
profile's password-file, else a prompt on )" KORVANE_TEXT_CONSOLE R"(. '-' as FILE reads standard input.
See docs/cli.md.)";

std::string tool_version() {
    std::string library;
    try {
        library = korvane::api_version();
    } catch (const korvane::ErrorInfo &) {
        library = "unknown";
    }
    return std::string("korvane ") + KORVANE_TOOL_VERSION + " (library " + library + ")";
}


int usage_failure(const cli::Globals &globals, const cli::Failure &failure) {
    cli::print_failure(globals, nullptr, failure);
    return failure.exit_code;
}

// The commands of the command table, then the exit codes as the footer.
void add_command_line_commands(CLI::App &app, cli::Request &request) {
    cli::add_commands(app, request, false);
    // Set last, so that the commands' own help leaves the table out.
    app.footer(EXIT_CODES_TEXT);
}

// Runs the command that the command line selected, by its row: the global
// options checked first, then its run; every failure is printed here, in
// the format of --output, and ends in its exit code.
int run(const cli::Invocation &run) {
    const cli::Command &command = *run.request.command;
    if (command.before_settings) return command.run(run);
    cli::Failure failure;
    try {
        cli::take_flags(run.flags, run.globals);
        return command.run(run);
    } catch (const cli::Failure &thrown) {
        failure = thrown;
    } catch (const std::exception &error) {
        // korvane::Error and korvane::ArgumentError both carry an ErrorInfo.
        const auto *info = dynamic_cast<const korvane::ErrorInfo *>(&error);
        failure.exit_code = cli::EXIT_OTHER;
        failure.message = error.what();
        failure.source = info != nullptr ? "api" : "tool";
        if (info != nullptr) failure.code = info->code();
    }
    cli::print_failure(run.globals, &command, failure);
    return failure.exit_code;
}

// Parses the command line; returns the exit code of a run that ends here
// (help, version, a refused command line), or -1 to go on.
int parse(CLI::App &app, int argc, char **argv, const cli::Flags &flags, cli::Globals &globals) {
    try {
        app.parse(argc, argv);
        return -1;
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // The output format as far as the command line gave it.
        try {
            cli::take_flags(flags, globals);
        } catch (const cli::Failure &) {
        }
        return usage_failure(globals, cli::parse_failure(app, e));
    }
}

} // namespace

int main(int argc, char **argv) {
    cli::Globals globals;
    cli::Flags flags;
    cli::Request request;

    cli::sys::prepare_streams();
    std::vector<std::string> words;
    std::string problem;
    if (!cli::sys::arguments(argc, argv, words, problem)) {
        return usage_failure(globals, cli::tool_failure(cli::EXIT_USAGE, problem));
    }
    std::vector<char *> word_pointers;
    for (std::string &word : words) word_pointers.push_back(word.data());
    word_pointers.push_back(nullptr);
    argc = static_cast<int>(words.size());
    argv = word_pointers.data();

    CLI::App app{"korvane: administer the user accounts of a matrix system through its manager."};
    app.name("korvane");
    app.require_subcommand(0, 1);
    app.fallthrough();
    app.set_version_flag("-V,--version", tool_version, "show the tool's and the library's versions");
    cli::add_global_options(app, flags);
    add_command_line_commands(app, request);

    if (const int code = parse(app, argc, argv, flags, globals); code >= 0) return code;
    if (request.command == nullptr) {
        // A command word without its command, or none at all: the commands there are.
        const cli::Failure failure = cli::missing_command(app);
        CLI::App *level = &app;
        while (!level->get_subcommands().empty()) level = level->get_subcommands().front();
        std::cerr << "Commands:\n" << cli::command_table(*level) << std::flush;
        return usage_failure(globals, failure);
    }
    return run(cli::Invocation{app, request, flags, globals});
}
