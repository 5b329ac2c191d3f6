// korvane: administers the user accounts of a matrix system through its
// manager; each run, a batch included, uses one administrator session.
#include "cli.h"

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
A batch or bulk form exits with the code of its first failure.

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
    } catch (const korvane::Error &) {
        library = "unknown";
    }
    return std::string("korvane ") + KORVANE_TOOL_VERSION + " (library " + library + ")";
}

std::string command_list(const CLI::App &app) {
    std::string list;
    for (const CLI::App *command : app.get_subcommands({})) {
        if (!list.empty()) list += ", ";
        list += command->get_name();
    }
    return list;
}

int usage_failure(const std::string &message, const std::string &hint, bool json) {
    cli::Failure failure;
    failure.exit_code = cli::EXIT_USAGE;
    failure.message = message;
    failure.source = "tool";
    failure.hint = hint;
    cli::print_failure(failure, json);
    return cli::EXIT_USAGE;
}

// korvane help [COMMAND...]: the help of the command those words name.
int show_help(CLI::App &app, const std::vector<std::string> &words, bool json) {
    const CLI::App *target = &app;
    std::string path;
    for (const std::string &word : words) {
        const CLI::App *next = nullptr;
        for (const CLI::App *command : target->get_subcommands({}))
            if (command->get_name() == word) next = command;
        if (next == nullptr)
            return usage_failure("unknown command \"" + path + (path.empty() ? "" : " ") + word + "\"",
                                 "the commands" + std::string(path.empty() ? "" : " of " + path) + " are " +
                                     command_list(*target),
                                 json);
        path += (path.empty() ? "" : " ") + word;
        target = next;
    }
    // Straight to the formatter: the App's own help() would show the help of
    // the command word "help" that this run selected.
    std::cout << target->get_formatter()->make_help(target, "korvane" + (path.empty() ? "" : " " + path),
                                                    CLI::AppFormatMode::Normal);
    return cli::EXIT_OK;
}

// The options and flags that every command takes, in the order the help shows them.
void add_global_options(CLI::App &app, cli::Flags &flags, cli::Globals &globals) {
    app.set_version_flag("--version", tool_version, "show the tool's and the library's versions");
    app.add_option("--manager", flags.manager,
                   "the manager's IPv4 address or host name (default: $KORVANE_MANAGER, then the profile)")
        ->type_name("ADDRESS");
    app.add_option("--password-file", flags.password_file,
                   "read the administrator password from the first line of FILE ('-': standard input)")
        ->type_name("FILE");
    app.add_option("--timeout", flags.timeout,
                   "give each exchange with the manager at most SECONDS (default 10; 0: wait for ever)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, 86400.0));
    app.add_option("--profile", flags.profile, "use the profile NAME (default: $KORVANE_PROFILE, then \"default\")")
        ->type_name("NAME");
    app.add_option("--config", flags.config, "use the profile in FILE")->type_name("FILE");
    app.add_flag("--json", globals.json, "print JSON instead of text (JSON Lines for a batch)");
    app.add_flag("--no-prompt", globals.no_prompt, "never ask on the terminal; fail when a secret is missing");
    app.add_flag("--no-header", globals.no_header, "print table rows without their header");
    app.add_flag("--verbose", globals.verbose, "describe every call on standard error (never a secret)");
}

// The commands of a command line: those a batch line also takes, --keep-going
// on the bulk forms, batch and help; then the exit codes as the footer.
void add_command_line_commands(CLI::App &app, cli::Request &request, bool &keep_going) {
    cli::add_commands(app, request, false);
    for (const char *bulk : {"users add", "users delete", "rights set"}) {
        const std::string words = bulk;
        CLI::App *command =
            app.get_subcommand(words.substr(0, words.find(' ')))->get_subcommand(words.substr(words.find(' ') + 1));
        command->add_flag("--keep-going", keep_going, "with many users, run on after a failure");
    }
    CLI::App *batch = app.add_subcommand("batch", "run the commands of FILE, one a line, in one session");
    batch->add_option("FILE", request.batch_file, "the batch ('-' or none: standard input)");
    batch->add_flag("--keep-going", keep_going, "run on after a failure and report every one");
    batch->callback([&request] { request.command = cli::Command::batch; });
    CLI::App *help = app.add_subcommand("help", "show the help of a command");
    help->add_option("COMMAND", request.names, "the command's words, such as: users add");
    help->callback([&request] { request.command = cli::Command::help; });
    // Set last, so that the commands' own help leaves the table out.
    app.footer(EXIT_CODES_TEXT);
}

// A command line that CLI11 refused: its message and, for a word left over,
// which word and the commands there are.
int parse_failure(CLI::App &app, const CLI::ParseError &error, const cli::Request &request, bool json) {
    std::string message = error.what();
    std::string hint = "see \"korvane --help\" and \"korvane help COMMAND\"";
    // An unknown command word is left over; name it and the commands there are.
    if (const std::vector<std::string> rest = app.remaining(true); !rest.empty()) {
        const bool top = request.command == cli::Command::none && rest.front().rfind("-", 0) != 0;
        message += " (not understood: " + rest.front() + ")";
        if (top) {
            message = "unknown command \"" + rest.front() + "\"";
            hint = "the commands are " + command_list(app) + "; see \"korvane --help\"";
        }
    }
    return usage_failure(message, hint, json);
}

// The operations of a request, a batch's or a command line's; `many` selects
// the batch form of the output.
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

// Resolves the settings, prepares the operations and runs them; every failure
// is printed here and ends in its exit code.
int run(const cli::Request &request, const cli::Flags &flags, cli::Globals &globals) {
    try {
        bool many = false;
        std::vector<cli::Operation> operations = operations_of(request, flags, globals, many);
        return cli::run_session(globals, operations, many);
    } catch (const cli::Failure &failure) {
        cli::print_failure(failure, globals.json);
        return failure.exit_code;
    } catch (const korvane::Error &error) {
        cli::Failure failure;
        failure.exit_code = cli::EXIT_OTHER;
        failure.message = error.what();
        failure.source = "api";
        failure.code = error.code();
        cli::print_failure(failure, globals.json);
        return failure.exit_code;
    } catch (const std::exception &error) {
        cli::Failure failure;
        failure.exit_code = cli::EXIT_OTHER;
        failure.message = error.what();
        failure.source = "tool";
        cli::print_failure(failure, globals.json);
        return cli::EXIT_OTHER;
    }
}

} // namespace

int main(int argc, char **argv) {
    cli::Globals globals;
    cli::Flags flags;
    cli::Request request;
    bool keep_going = false;

    CLI::App app{"korvane: administer the user accounts of a matrix system through its manager."};
    app.name("korvane");
    app.require_subcommand(1);
    app.fallthrough();
    add_global_options(app, flags, globals);
    add_command_line_commands(app, request, keep_going);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return parse_failure(app, e, request, globals.json);
    }

    if (request.command == cli::Command::help) return show_help(app, request.names, globals.json);
    globals.keep_going = keep_going;
    return run(request, flags, globals);
}
