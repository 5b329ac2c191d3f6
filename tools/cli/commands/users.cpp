// users list, add, rename, passwd and delete: their arguments, the
// operations they become, and each call in the session with what it prints.
#include "commands/arguments.h"
#include "commands/new_password.h"
#include "commands/rows.h"
#include "failure.h"
#include "names/names.h"
#include "output/escape.h"
#include "output/table.h"
#include "secrets/secrets.h"
#include "session/run.h"
#include "settings/settings.h"
#include "system/texts.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace cli {

namespace {

// users add --from FILE: lines NAME<TAB>PASSWORD.
std::vector<Operation> users_from(const Request &request, Origin &origin) {
    take_stdin(request.from_file, origin, "--from -");
    // The whole file is held as a Secret because it carries passwords. It lives until the loop has
    // ended; the loop works on string_views and copies a name before keeping it.
    const Secret text = read_text_file(request.from_file, "the users to add", true);
    const std::string shown = shown_path(request.from_file);
    std::vector<Operation> operations;
    // A bad line throws out of the loop and the operations gathered so far are dropped with it:
    // with an error in the third line, the users of the first two are not added either.
    for_each_password_line(text.value(), shown, [&](std::size_t number, const std::string &where,
                                                    std::string_view name, std::string_view password) {
        Operation operation;
        try {
            // On the command line the file's own line numbers name the operations.
            operation = named(*request.command, origin.in_batch ? origin.line : number, std::string(name), true);
            // The library's error becomes a Failure inside the outer try, so that it too gets the
            // file and line put before its message.
            try {
                operation.password.emplace(password);
            } catch (const korvane::ErrorInfo &error) {
                fail(EXIT_USAGE, "the password: " + error.context(), "give the password as UTF-8 text");
            }
            check_password(*operation.password, request.allow_empty_password, operation.shown_name);
        } catch (Failure &failure) {
            // The failure is changed through the reference and the same object is thrown on, so
            // its exit code and hint stay as they were.
            failure.message = where + ": " + failure.message;
            throw;
        }
        operations.push_back(std::move(operation));
    });
    // A file without a single user is an error, not a run that succeeds at nothing.
    if (operations.empty()) fail(EXIT_USAGE, shown + " names no users", "write each line as NAME<TAB>PASSWORD");
    return operations;
}

// The operation of users add or users passwd on NAME, with its new password.
std::vector<Operation> with_new_password(const Request &request, Origin &origin, bool new_user) {
    std::vector<Operation> operations;
    operations.push_back(named(*request.command, origin.line, request.name, new_user));
    // The password goes into the operation inside the vector, so the operation has to be pushed
    // before this call.
    new_password(request, origin, operations.back());
    return operations;
}

// Uses the UTF-16 name that the manager knows, not shown_name, which is the form for messages.
korvane::Text user_of(const Operation &operation) { return korvane::Text{std::u16string_view(operation.name)}; }

// A change to one user: the call, then {"user"} and the sentence that says it was made.
void change(const SessionLink &link, const Operation &operation, Output &out, const std::function<void()> &body,
            const std::string &done) {
    // The call comes first: when it throws, neither the JSON nor the sentence is written, so
    // nothing claims a change that was not made.
    traced_call(link, operation.command->call, body);
    out.doc["user"] = utf8_keeping_surrogates(operation.name);
    // The console's API cuts this text at its first line break to get its message, so the sentence
    // has to stay on one line.
    out.human = done + "\n";
}

} // namespace

void users_add_options(CLI::App &command, Request &request, bool in_batch) {
    // NAME is not marked as required because --from can take its place; users_add_prepare asks for
    // one of the two.
    command.add_option("NAME", request.name, "the new user's name (1 to 15 UTF-16 units)");
    add_password_options(command, request, in_batch);
    command
        .add_option("--from", request.from_file,
                    "add every user of FILE, lines NAME<TAB>PASSWORD; FILE " KORVANE_TEXT_PRIVATE_RULE)
        ->type_name("FILE");
}

void users_rename_options(CLI::App &command, Request &request, bool) {
    command.add_option("NAME", request.name, "the user's name")->required();
    command.add_option("NEWNAME", request.new_name, "the new name (1 to 15 UTF-16 units)")->required();
}

void users_passwd_options(CLI::App &command, Request &request, bool in_batch) {
    command.add_option("NAME", request.name, "the user's name")->required();
    add_password_options(command, request, in_batch);
}

void users_delete_options(CLI::App &command, Request &request, bool) {
    command.add_option("NAME", request.names, "the users' names")->required();
}

std::vector<Operation> users_add_prepare(const Request &request, Origin &origin) {
    if (!request.from_file.empty()) {
        // A NAME or a source for one password does not go with --from. allow_empty_password is not
        // tested here because users_from applies it to each line of the file.
        if (!request.name.empty() || !request.new_password_file.empty() || request.password_stdin)
            no_from(request, "users add");
        return users_from(request, origin);
    }
    if (request.name.empty())
        fail(EXIT_USAGE, "users add needs a NAME, or --from FILE", "see \"korvane help users add\"");
    return with_new_password(request, origin, true);
}

std::vector<Operation> users_passwd_prepare(const Request &request, Origin &origin) {
    // The false says that NAME is an existing user; users add passes true for a new name.
    return with_new_password(request, origin, false);
}

std::vector<Operation> users_rename_prepare(const Request &request, Origin &origin) {
    std::vector<Operation> operations;
    operations.push_back(named(*request.command, origin.line, request.name));
    // The reference points into the vector, so nothing may be pushed after it is taken.
    Operation &operation = operations.back();
    take_name(request.new_name, "the new name", *request.command, true, operation.new_name, operation.shown_new_name);
    return operations;
}

std::vector<Operation> users_delete_prepare(const Request &request, Origin &origin) {
    std::vector<Operation> operations;
    // Each name is an operation of its own with the same line number; a name given twice gives two
    // operations.
    for (const std::string &name : request.names) operations.push_back(named(*request.command, origin.line, name));
    return operations;
}

void users_list_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out) {
    std::vector<korvane::User> users;
    traced_call(link, operation.command->call, [&] { users = session.users(); });
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::vector<std::vector<std::string>> rows;
    for (const korvane::User &user : users) {
        // The JSON carries the name itself, the printed table its escaped form.
        list.push_back({{"name", utf8_keeping_surrogates(user.name)}});
        rows.push_back({escape_name(user.name)});
    }
    out.doc["users"] = list;
    out.human = table({"NAME"}, rows, !link.globals.no_header);
}

void users_add_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out) {
    const korvane::Text name = user_of(operation);
    change(link, operation, out, [&] { session.add_user(name, *operation.password); },
           "added user " + operation.shown_name);
    // Once the manager has taken the password it is dropped, so the operation cannot be performed
    // a second time. A call that throws skips this line, and the password then stays until the
    // operation's owner resets or destroys it.
    operation.password.reset();
}

void users_rename_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out) {
    const korvane::Text new_name{std::u16string_view(operation.new_name)};
    const korvane::Text name = user_of(operation);
    change(link, operation, out, [&] { session.rename_user(name, new_name); },
           "renamed user " + operation.shown_name + " to " + operation.shown_new_name);
    // Added after change(), so a failed rename leaves no new name in the JSON.
    out.doc["new_name"] = utf8_keeping_surrogates(operation.new_name);
}

void users_passwd_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out) {
    const korvane::Text name = user_of(operation);
    change(link, operation, out, [&] { session.set_password(name, *operation.password); },
           "set the password of " + operation.shown_name);
    operation.password.reset();
}

void users_delete_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out) {
    const korvane::Text name = user_of(operation);
    change(link, operation, out, [&] { session.delete_user(name); },
           "deleted user " + operation.shown_name);
}

std::string users_check(const std::string &) { return "\"korvane users list\""; }

} // namespace cli
