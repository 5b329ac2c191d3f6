// The new password of users add and users passwd: from a file or standard
// input as the request says, else typed on the terminal once the
// administrator's password is read; checked before anything is sent.
#include "commands/new_password.h"
#include "commands/arguments.h"
#include "failure.h"
#include "names/names.h"
#include "secrets/secrets.h"
#include "settings/settings.h"

#include <CLI/CLI.hpp>

#include <string>

namespace cli {

void add_password_options(CLI::App &command, Request &request, bool in_batch) {
    command.add_option("--new-password-file", request.new_password_file,
                       "read the user's new password from the first line of FILE ('-': standard input)")
        ->type_name("FILE");
    if (!in_batch)
        command.add_flag("--password-stdin", request.password_stdin,
                         "read the user's new password from the first line of standard input");
    command.add_flag("--allow-empty-password", request.allow_empty_password,
                     "accept an empty password (an account without a password)");
}

namespace {

korvane::Text password_text(Secret &secret, const std::string &what) {
    try {
        return korvane::Text(secret.value());
    } catch (const korvane::ErrorInfo &error) {
        fail(EXIT_USAGE, what + ": " + error.context(), "give the password as UTF-8 text");
    }
}

} // namespace

void check_password(const korvane::Text &password, bool allow_empty, const std::string &shown_name) {
    if (password.size() == 0 && !allow_empty)
        fail(EXIT_USAGE, "the password of " + shown_name + " is empty",
             "give a password of 6 to 15 characters, or --allow-empty-password for an account without one");
    const std::string hint = "passwords have 6 to 15 UTF-16 units";
    if (const std::string problem = length_problem(password.units(), "the password", korvane::PASSWORD_MIN_UNITS,
                                                   korvane::PASSWORD_MAX_UNITS);
        !problem.empty() && password.size() != 0)
        fail(EXIT_USAGE, problem + " (user " + shown_name + ")", hint);
    if (const std::string problem = password_problem(password, true, "the password"); !problem.empty())
        fail(EXIT_USAGE, problem + " (user " + shown_name + ")", hint);
}

void new_password(const Request &request, Origin &origin, Operation &operation) {
    const std::string what = "the password of " + operation.shown_name;
    operation.allow_empty_password = request.allow_empty_password;
    Secret secret;
    if (!request.new_password_file.empty() && request.password_stdin)
        fail(EXIT_USAGE, "--new-password-file and --password-stdin both given", "give one password source");
    if (!request.new_password_file.empty()) {
        take_stdin(request.new_password_file, origin, "--new-password-file -");
        secret = read_secret_file(request.new_password_file, what);
    } else if (request.password_stdin) {
        take_stdin("-", origin, "--password-stdin");
        secret = read_secret_stdin(what);
    } else if (origin.in_batch) {
        fail(EXIT_USAGE, "no password given for " + operation.shown_name,
             "a batch line takes the password from --new-password-file FILE, or use users add --from FILE");
    } else {
        operation.ask_password = true;
        return;
    }
    operation.password.emplace(password_text(secret, what));
    check_password(*operation.password, request.allow_empty_password, operation.shown_name);
}

void ask_new_password(const Globals &globals, Operation &operation) {
    const std::string &shown = operation.shown_name;
    const std::string what = "the password of " + shown;
    const std::string hint = "give --new-password-file FILE or --password-stdin";
    if (globals.no_prompt) fail(EXIT_USAGE, "no password given for " + shown + " and --no-prompt forbids asking", hint);
    Secret secret = prompt_secret("New password for " + shown + ": ", what, hint);
    Secret again = prompt_secret("Repeat the password: ", what, hint);
    if (again.value() != secret.value()) fail(EXIT_USAGE, "the two passwords differ", "type the same password twice");
    operation.password.emplace(password_text(secret, what));
    check_password(*operation.password, operation.allow_empty_password, shown);
    operation.ask_password = false;
}

} // namespace cli
