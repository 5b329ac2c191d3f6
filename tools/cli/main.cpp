// korvane: administers the user accounts of a matrix system through its
// manager, one administrator session per command.
#include "cli.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

const char *const EXIT_CODES_TEXT = R"(Exit codes:
  0  success
  1  the manager refused the request (its status code is shown)
  2  usage error: bad command line, name, target or password input; nothing was sent
  3  no reply: the manager cannot be reached, sent an unexpected reply, or did not answer within --timeout
  4  configuration error: the password key setting (KORVANE_PASSWORD_KEY or KORVANE_PASSWORD_KEY_FILE)
     or KORVANE_MANAGER is missing or malformed
  5  other failure: an incompatible manager or an unexpected outcome of the library

Secrets never come from the command line. The administrator password comes from
--password-file FILE, else from KORVANE_ADMIN_PASSWORD, else from a prompt on the
terminal; a user's new password from --new-password-file FILE, --password-stdin,
or a prompt asked twice. See docs/cli.md.)";

// Adds the options through which users add and users passwd take a password.
void add_password_options(CLI::App *command, cli::Request &request) {
    command->add_option("--new-password-file", request.new_password_file,
                        "read the user's new password from the first line of FILE")
        ->type_name("FILE");
    command->add_flag("--password-stdin", request.password_stdin,
                      "read the user's new password from the first line of standard input");
    command->add_flag("--allow-empty-password", request.allow_empty_password,
                      "accept an empty password (an account without a password)");
}

} // namespace

int main(int argc, char **argv) {
    cli::Globals globals;
    cli::Request request;

    CLI::App app{"korvane: administer the user accounts of a matrix system through its manager."};
    app.name("korvane");
    app.footer(EXIT_CODES_TEXT);
    app.require_subcommand(1);
    app.fallthrough();
    app.add_option("--manager", globals.manager, "the manager's IPv4 address (default: $KORVANE_MANAGER)")
        ->type_name("IPV4");
    app.add_option("--password-file", globals.password_file,
                   "read the administrator password from the first line of FILE")
        ->type_name("FILE");
    app.add_flag("--json", globals.json, "print one JSON document instead of text");
    app.add_flag("--no-prompt", globals.no_prompt, "never ask on the terminal; fail when a secret is missing");
    app.add_option("--timeout", globals.timeout,
                   "end the command when the manager has not answered after SECONDS (0: wait for ever)")
        ->type_name("SECONDS")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 86400.0));

    auto set = [&request](cli::Command command) { return [&request, command] { request.command = command; }; };

    CLI::App *users = app.add_subcommand("users", "list, add, rename, re-password and delete user accounts");
    users->require_subcommand(1);
    users->add_subcommand("list", "list the manager's users")->callback(set(cli::Command::users_list));
    CLI::App *add = users->add_subcommand("add", "add a user with a password");
    add->add_option("NAME", request.name, "the new user's name (1 to 15 UTF-16 units)")->required();
    add_password_options(add, request);
    add->callback(set(cli::Command::users_add));
    CLI::App *rename = users->add_subcommand("rename", "rename a user");
    rename->add_option("NAME", request.name, "the user's name")->required();
    rename->add_option("NEWNAME", request.new_name, "the new name (1 to 15 UTF-16 units)")->required();
    rename->callback(set(cli::Command::users_rename));
    CLI::App *passwd = users->add_subcommand("passwd", "give a user a new password");
    passwd->add_option("NAME", request.name, "the user's name")->required();
    add_password_options(passwd, request);
    passwd->callback(set(cli::Command::users_passwd));
    CLI::App *remove = users->add_subcommand("delete", "delete a user");
    remove->add_option("NAME", request.name, "the user's name")->required();
    remove->callback(set(cli::Command::users_delete));

    CLI::App *rights = app.add_subcommand("rights", "show, set and clear a user's rights table");
    rights->require_subcommand(1);
    CLI::App *show = rights->add_subcommand("show", "show a user's rights table");
    show->add_option("NAME", request.name, "the user's name")->required();
    show->callback(set(cli::Command::rights_show));
    CLI::App *assign = rights->add_subcommand("set", "replace a user's rights table");
    assign->add_option("NAME", request.name, "the user's name")->required();
    assign->add_option("ENTRIES", request.entries,
                       "TARGET:LEVEL entries: TARGET 16 hexadecimal digits, LEVEL 0, 1 or 2")
        ->type_name("TARGET:LEVEL");
    assign->add_option("--file", request.entries_file,
                       "read further TARGET:LEVEL entries from FILE, one per line ('#' starts a comment)")
        ->type_name("FILE");
    assign->callback(set(cli::Command::rights_set));
    CLI::App *clear = rights->add_subcommand("clear", "empty a user's rights table");
    clear->add_option("NAME", request.name, "the user's name")->required();
    clear->callback(set(cli::Command::rights_clear));

    CLI::App *servers = app.add_subcommand("servers", "the manager's servers");
    servers->require_subcommand(1);
    servers->add_subcommand("list", "list the manager's servers")->callback(set(cli::Command::servers_list));

    app.add_subcommand("version", "show the library's and the manager's versions")
        ->callback(set(cli::Command::version));

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        cli::Failure failure;
        failure.exit_code = cli::EXIT_USAGE;
        failure.message = e.what();
        // An unknown command word is left over; name it rather than say only
        // that a command is missing.
        if (const std::vector<std::string> rest = app.remaining(true); !rest.empty())
            failure.message += " (not understood: " + rest.front() + ")";
        failure.source = "tool";
        failure.hint = "see \"korvane --help\" and \"korvane COMMAND --help\"";
        cli::print_failure(failure, globals.json);
        return cli::EXIT_USAGE;
    }

    if (globals.manager.empty()) {
        if (const char *env = std::getenv("KORVANE_MANAGER"); env != nullptr && *env != '\0') {
            globals.manager = env;
            globals.manager_from_env = true;
        }
    }

    try {
        const cli::Output output = cli::run(globals, request);
        if (globals.json)
            std::cout << output.doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << std::endl;
        else
            std::cout << output.human << std::flush;
        return cli::EXIT_OK;
    } catch (const cli::Failure &failure) {
        cli::print_failure(failure, globals.json);
        return failure.exit_code;
    } catch (const korvane::Error &error) {
        const cli::Failure failure = cli::from_error(error, "running the command", globals.manager);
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
