// korvane: administers the user accounts of a matrix system through its
// manager; each run, a batch included, uses one administrator session.
#include "command_line/grammar.h"
#include "commands/command.h"
#include "failure.h"
#include "output/reporter.h"
#include "output/table.h"
#include "secrets/secrets.h"
#include "session/run.h"
#include "settings/settings.h"
#include "state/state_commands.h"
#include "system/system.h"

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
A batch or bulk form exits with the code of its first failure; one that a signal
stopped (SIGINT, SIGTERM) exits with 130 or 143.

Settings, highest first: flag, environment, profile ($XDG_CONFIG_HOME/korvane/NAME.conf,
NAME from --profile or KORVANE_PROFILE, else "default"; keys manager, password-file,
key-file, timeout). Secrets never come from the command line: the administrator
password comes from --password-file FILE, else KORVANE_ADMIN_PASSWORD, else the
profile's password-file, else a prompt on the terminal. '-' as FILE reads standard input.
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
    cli::print_failure(globals, cli::Command::none, failure);
    return failure.exit_code;
}

// korvane help [COMMAND...]: the help of the command those words name.
int show_help(CLI::App &app, const std::vector<std::string> &words, const cli::Globals &globals) {
    const CLI::App *target = &app;
    std::string path;
    for (const std::string &word : words) {
        const CLI::App *next = nullptr;
        std::string names;
        for (const CLI::App *command : target->get_subcommands({})) {
            if (command->get_name() == word) next = command;
            names += (names.empty() ? "" : ", ") + command->get_name();
        }
        if (next == nullptr) {
            const std::string message = "unknown command `" + path + (path.empty() ? "" : " ") + word + "`";
            const std::string hint = (path.empty() ? "the commands are " : "the commands of " + path + " are ") + names;
            return usage_failure(globals, cli::tool_failure(cli::EXIT_USAGE, message, hint));
        }
        path += (path.empty() ? "" : " ") + word;
        target = next;
    }
    // Straight to the formatter: the App's own help() would show the help of
    // the command word "help" that this run selected.
    std::cout << target->get_formatter()->make_help(target, "korvane" + (path.empty() ? "" : " " + path),
                                                    CLI::AppFormatMode::Normal);
    return cli::EXIT_OK;
}

// The arguments and options of export, diff and apply.
cli::StateOptions state_options;

// The commands of a command line: those a batch line also takes, the key
// commands, export, diff and apply, batch and help; then the exit codes as the footer.
void add_command_line_commands(CLI::App &app, cli::Request &request) {
    cli::add_commands(app, request, false);
    CLI::App *key = app.add_subcommand("key", "make a password key, or check the key setting");
    CLI::App *make = key->add_subcommand("new", "write a new random password key to FILE, a new file of mode 0600");
    make->add_option("FILE", request.key_file, "the key file to make; an existing file is never overwritten")
        ->type_name("FILE");
    make->callback([&request] { request.command = cli::Command::key_new; });
    key->add_subcommand("check", "say whether the password key setting is usable, without showing the key")
        ->callback([&request] { request.command = cli::Command::key_check; });
    cli::add_state_commands(app, request, state_options);
    CLI::App *batch = app.add_subcommand("batch", "run the commands of FILE, one a line, in one session");
    batch->add_option("FILE", request.batch_file, "the batch ('-' or none: standard input)");
    batch->callback([&request] { request.command = cli::Command::batch; });
    CLI::App *help = app.add_subcommand("help", "show the help of a command");
    help->add_option("COMMAND", request.names, "the command's words, such as: users add");
    help->callback([&request] { request.command = cli::Command::help; });
    // Set last, so that the commands' own help leaves the table out.
    app.footer(EXIT_CODES_TEXT);
}

// The operations of a request, a batch's or a command line's; `many` marks
// a batch or a bulk form.
std::vector<cli::Operation> operations_of(const cli::Request &request, const cli::Flags &flags, cli::Globals &globals,
                                          bool &many) {
    // Standard input serves one input of a run: the profile, the
    // administrator password, the batch or one file option of a command.
    if (flags.config == "-" && flags.password_file == "-")
        cli::fail(cli::EXIT_USAGE, "--config - and --password-file - would both read standard input",
                  "give a file for one of them");
    cli::resolve_settings(flags, globals);
    const bool stdin_taken = flags.config == "-" || globals.password_file == "-";
    if (request.command == cli::Command::batch) {
        const bool on_stdin = request.batch_file.empty() || request.batch_file == "-";
        if (on_stdin && stdin_taken)
            cli::fail(cli::EXIT_USAGE, "the batch would read standard input, which is already in use",
                      "give the batch as a FILE");
        const cli::Secret text = cli::read_text_file(on_stdin ? "-" : request.batch_file, "the batch");
        many = true;
        return cli::parse_batch(text.value(), on_stdin || stdin_taken);
    }
    cli::Origin origin;
    origin.stdin_taken = stdin_taken;
    many = !request.from_file.empty() || request.names.size() > 1;
    return cli::prepare(request, origin);
}

// The key commands, which need no manager.
int run_key_command(const cli::Request &request, const cli::Flags &flags, cli::Globals &globals) {
    if (request.command == cli::Command::key_new) return cli::make_key(globals, request.key_file);
    cli::resolve_settings(flags, globals);
    return cli::check_key(globals);
}

// Resolves the settings, prepares the operations and runs them; every failure
// is printed here and ends in its exit code.
int run(const cli::Request &request, const cli::Flags &flags, cli::Globals &globals) {
    cli::Failure failure;
    try {
        cli::take_flags(flags, globals);
        if (request.command == cli::Command::key_new || request.command == cli::Command::key_check)
            return run_key_command(request, flags, globals);
        if (cli::is_state_command(request.command)) return cli::run_state_command(state_options, flags, globals);
        bool many = false;
        std::vector<cli::Operation> operations = operations_of(request, flags, globals, many);
        return cli::run_session(globals, request.command, operations, many);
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
    cli::print_failure(globals, request.command, failure);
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
    if (request.command == cli::Command::none) {
        // A command word without its command, or none at all: the commands there are.
        const cli::Failure failure = cli::missing_command(app);
        CLI::App *level = &app;
        while (!level->get_subcommands().empty()) level = level->get_subcommands().front();
        std::cerr << "Commands:\n" << cli::command_table(*level) << std::flush;
        return usage_failure(globals, failure);
    }
    if (request.command == cli::Command::help) return show_help(app, request.names, globals);
    return run(request, flags, globals);
}
