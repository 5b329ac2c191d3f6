// The commands as they are run: one administrator session with the manager
// for all of them, the log-out on every path, and what each prints.
#include "session/run.h"
#include "names/names.h"
#include "output/escape.h"
#include "output/escape.h"
#include "output/failures.h"
#include "output/reporter.h"
#include "output/table.h"
#include "session/connection.h"
#include "session/interrupt.h"
#include "session/interrupt.h"
#include "session/login_retry.h"
#include "session/login_retry.h"
#include "system/system.h"
#include "system/system.h"

#include "support/wipe.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

// The exit code of a code of the library or of the C++ API.
int exit_code_of(const korvane::ErrorInfo &error) {
    if (error.source() == korvane::ErrorSource::manager) return EXIT_REFUSED;
    if (error.configuration_error()) return EXIT_CONFIG;
    switch (error.code()) {
    case ERR_INVALID_ARGUMENT:
    case ERR_EMPTY_RIGHTS_TARGET: return EXIT_USAGE;
    case ERR_NO_REPLY:
    case ERR_NETWORK_START:
    case ERR_TIMED_OUT:
    case ERR_WINSOCK_STARTUP:
    case ERR_WINSOCK_VERSION: return EXIT_NETWORK;
    default: return EXIT_OTHER;
    }
}

const char *source_name(korvane::ErrorSource source) {
    switch (source) {
    case korvane::ErrorSource::manager: return "manager";
    case korvane::ErrorSource::library: return "library";
    case korvane::ErrorSource::api: return "api";
    }
    return "library";
}

// What the tool was doing, for messages: "adding user alice".
std::string doing(const Operation &operation) {
    const std::string &name = operation.shown_name;
    switch (operation.command) {
    case Command::users_list: return "listing users";
    case Command::users_add: return "adding user " + name;
    case Command::users_rename: return "renaming user " + name;
    case Command::users_passwd: return "setting the password of " + name;
    case Command::users_delete: return "deleting user " + name;
    case Command::rights_show: return "reading the rights of " + name;
    case Command::rights_set: return "setting the rights of " + name;
    case Command::rights_clear: return "clearing the rights of " + name;
    case Command::servers_list: return "listing servers";
    case Command::version: return "reading the versions";
    default: return "running the command";
    }
}

// The short name of a call in --verbose lines.
const char *call_name(Command command) {
    switch (command) {
    case Command::users_list: return "user-list";
    case Command::users_add: return "add";
    case Command::users_rename: return "rename";
    case Command::users_passwd: return "password";
    case Command::users_delete: return "delete";
    case Command::rights_show: return "rights";
    case Command::rights_set: return "assign";
    case Command::rights_clear: return "clear-rights";
    case Command::servers_list: return "server-list";
    case Command::version: return "manager-version";
    default: return "call";
    }
}

struct Context {
    const Globals &globals;
    std::string address; // dotted form of the address in use
};

Failure failure_of(const korvane::ErrorInfo &error, const std::string &what, const Context &context,
                   const Operation *operation) {
    Failure failure;
    failure.code = error.code();
    failure.source = source_name(error.source());
    failure.exit_code = exit_code_of(error);
    // A fault found before the library was called says itself what is wrong.
    failure.message = error.source() == korvane::ErrorSource::api && error.code() == ERR_INVALID_ARGUMENT
                          ? error.context()
                          : what + " failed";
    failure.hint = failure.source == "manager" ? korvane::manager_status_hint(error.code())
                                               : korvane::error_hint(error.code());
    if (failure.hint.empty() && failure.source == "manager")
        failure.hint = "see the manager's documentation for this status";
    if (error.source() == korvane::ErrorSource::library && error.code() == ERR_NO_REPLY)
        failure.message = what + " failed: no usable reply from the manager at " + context.address;
    if (error.outcome_unknown()) {
        const std::string more = "; allow more time with --timeout SECONDS";
        failure.message = what + " failed: no answer from the manager at " + context.address + " within " +
                          context.globals.timeout_text;
        if (operation == nullptr) {
            failure.hint = "no session is known to the tool, so it could not log out: if the manager took the "
                           "login, that session stays open until the manager's idle limit ends it" +
                           more;
        } else if (changes_manager(operation->command)) {
            const std::string check = operation->command == Command::rights_set ||
                                              operation->command == Command::rights_clear
                                          ? "\"korvane rights show " + operation->shown_name + "\""
                                          : std::string("\"korvane users list\"");
            failure.hint = "the manager may have applied it; check with " + check + more;
        } else {
            // A read changes nothing: only the answer is missing.
            failure.meaning = "the manager did not answer in time";
            failure.hint = "allow more time with --timeout SECONDS, and check that the manager runs";
        }
    }
    return failure;
}

// Runs one call, and with --verbose writes a line about it on stderr.
void traced(const Context &context, const char *call, const std::function<void()> &body) {
    const auto start = Clock::now();
    auto report = [&](const char *outcome, const std::string &code) {
        if (!context.globals.verbose) return;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::fprintf(stderr, "korvane: call=%s manager=%s outcome=%s code=%s ms=%.1f\n", call,
                     context.address.c_str(), outcome, code.c_str(), ms);
    };
    try {
        body();
    } catch (const korvane::ErrorInfo &error) {
        report("failed", error.source() == korvane::ErrorSource::manager ? korvane::manager_status_name(error.code())
                                                                         : korvane::error_name(error.code()));
        throw;
    }
    report("ok", "ERR_SUCCESS");
}

nlohmann::ordered_json rights_json(const std::vector<korvane::Right> &rights) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const korvane::Right &right : rights)
        list.push_back({{"target", korvane::target_to_hex(right.target)}, {"level", right.level}});
    return list;
}

std::string rights_table(const std::vector<korvane::Right> &rights, bool header) {
    std::vector<std::vector<std::string>> rows;
    for (const korvane::Right &right : rights)
        rows.push_back({korvane::target_to_hex(right.target), std::to_string(right.level)});
    return table({"TARGET", "LEVEL"}, rows, header);
}

void show_users(Output &out, const std::vector<korvane::User> &users, bool header) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::vector<std::vector<std::string>> rows;
    for (const korvane::User &user : users) {
        list.push_back({{"name", utf8_keeping_surrogates(user.name)}});
        rows.push_back({escape_name(user.name)});
    }
    out.doc["users"] = list;
    out.human = table({"NAME"}, rows, header);
}

void show_servers(Output &out, const std::vector<korvane::Server> &servers, bool header) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::vector<std::vector<std::string>> rows;
    for (const korvane::Server &server : servers) {
        list.push_back(
            {{"name", utf8_keeping_surrogates(server.name)}, {"value1", server.value1}, {"value2", server.value2}});
        rows.push_back({escape_name(server.name), std::to_string(server.value1), std::to_string(server.value2)});
    }
    out.doc["servers"] = list;
    out.human = table({"NAME", "VALUE1", "VALUE2"}, rows, header);
}

// One operation inside the session; throws korvane::Error.
Output perform(const Context &context, korvane::Session &session, Operation &operation) {
    Output out;
    out.doc = {{"ok", true}, {"command", command_name(operation.command)}};
    const bool header = !context.globals.no_header;
    const korvane::Text name{std::u16string_view(operation.name)};
    const std::string utf8_name = utf8_keeping_surrogates(operation.name);
    const std::string &shown = operation.shown_name;
    auto call = [&](const std::function<void()> &body) { traced(context, call_name(operation.command), body); };
    switch (operation.command) {
    case Command::users_list: {
        std::vector<korvane::User> users;
        call([&] { users = session.users(); });
        show_users(out, users, header);
        break;
    }
    case Command::users_add:
        call([&] { session.add_user(name, *operation.password); });
        operation.password.reset();
        out.doc["user"] = utf8_name;
        out.human = "added user " + shown + "\n";
        break;
    case Command::users_rename:
        call([&] { session.rename_user(name, korvane::Text(std::u16string_view(operation.new_name))); });
        out.doc["user"] = utf8_name;
        out.doc["new_name"] = utf8_keeping_surrogates(operation.new_name);
        out.human = "renamed user " + shown + " to " + operation.shown_new_name + "\n";
        break;
    case Command::users_passwd:
        call([&] { session.set_password(name, *operation.password); });
        operation.password.reset();
        out.doc["user"] = utf8_name;
        out.human = "set the password of " + shown + "\n";
        break;
    case Command::users_delete:
        call([&] { session.delete_user(name); });
        out.doc["user"] = utf8_name;
        out.human = "deleted user " + shown + "\n";
        break;
    case Command::rights_show: {
        std::vector<korvane::Right> rights;
        call([&] { rights = session.rights(name); });
        out.doc["user"] = utf8_name;
        out.doc["rights"] = rights_json(rights);
        out.human = rights_table(rights, header);
        break;
    }
    case Command::rights_set:
        call([&] { session.set_rights(name, operation.rights); });
        out.doc["user"] = utf8_name;
        out.doc["rights"] = rights_json(operation.rights);
        out.human = "set " + std::to_string(operation.rights.size()) + " rights " +
                    (operation.rights.size() == 1 ? "entry" : "entries") + " for " + shown + "\n";
        break;
    case Command::rights_clear:
        call([&] { session.clear_rights(name); });
        out.doc["user"] = utf8_name;
        out.human = "cleared the rights of " + shown + "\n";
        break;
    case Command::servers_list: {
        std::vector<korvane::Server> servers;
        call([&] { servers = session.servers(); });
        show_servers(out, servers, header);
        break;
    }
    case Command::version: {
        const std::string library = korvane::api_version();
        std::string manager;
        call([&] { manager = session.manager_version(); });
        out.doc["library"] = library;
        out.doc["manager"] = manager;
        out.human = table({"COMPONENT", "VERSION"}, {{"library", library}, {"manager", manager}}, header);
        break;
    }
    default: break;
    }
    return out;
}

// The library checks the key itself; this early look only spares the user a
// password prompt when no key is set at all. The hint is the table's for the
// library's own refusal, ERR_NO_PASSWORD_KEY.
void check_key_setting() {
    const char *key = sys::environment(VAR_PASSWORD_KEY);
    const char *file = sys::environment(VAR_PASSWORD_KEY_FILE);
    const bool have_key = key != nullptr && *key != '\0';
    const bool have_file = file != nullptr && *file != '\0';
    if (!have_key && !have_file) fail(EXIT_CONFIG, "no password key is set", korvane::error_hint(ERR_NO_PASSWORD_KEY));
    if (have_key && have_file)
        fail(EXIT_CONFIG, "both KORVANE_PASSWORD_KEY and KORVANE_PASSWORD_KEY_FILE are set",
             korvane::error_hint(ERR_NO_PASSWORD_KEY));
}

// The administrator's password: --password-file (or the profile's),
// KORVANE_ADMIN_PASSWORD, or a prompt on the terminal.
Secret admin_password(const Globals &globals) {
    if (!globals.password_file.empty()) return read_secret_file(globals.password_file, "the administrator password");
    if (const char *value = sys::environment(VAR_ADMIN_PASSWORD)) {
        Secret secret{std::string(value)};
        // Scrub the environment copy too, so it leaves this process's memory.
        sys::remove_environment(VAR_ADMIN_PASSWORD);
        return secret;
    }
    const std::string hint = "give --password-file FILE or set KORVANE_ADMIN_PASSWORD";
    if (globals.no_prompt) fail(EXIT_USAGE, "no administrator password given and --no-prompt forbids asking", hint);
    return prompt_secret("Administrator password for the manager at " + echoed(globals.manager, "") + ": ",
                         "the administrator password", hint);
}

// The manager's address, resolved (said with --verbose when it was a name),
// and the key setting checked, before anything asks for a password.
std::array<std::uint8_t, 4> manager_address(const Globals &globals) {
    if (globals.manager.empty())
        fail(EXIT_USAGE, "no manager given", "give --manager ADDRESS, set KORVANE_MANAGER, or use a profile");
    const std::array<std::uint8_t, 4> address = resolve_manager(globals);
    const std::string shown = dotted(address);
    if (globals.verbose && shown != globals.manager)
        std::fprintf(stderr, "korvane: manager %s resolved to %s\n", echoed(globals.manager, "").c_str(),
                     shown.c_str());
    check_key_setting();
    return address;
}

// Without a manager, version shows the library's own.
void print_library_version(Reporter &reporter, const Globals &globals) {
    const std::string library = korvane::api_version();
    Operation operation;
    operation.command = Command::version;
    Output out;
    out.doc = {{"ok", true}, {"command", "version"}, {"library", library}, {"manager", nullptr}};
    out.human = table({"COMPONENT", "VERSION"}, {{"library", library}, {"manager", "(no manager given)"}},
                      !globals.no_header);
    reporter.output(operation, out);
    Tally tally;
    tally.ran = tally.succeeded = 1;
    reporter.summary(tally, 1);
}

// A login that got no usable reply: one connection of the tool's own to the
// manager's port tells what stands in the way.
void explain_login_failure(const korvane::ErrorInfo &error, const Context &context,
                           const std::array<std::uint8_t, 4> &address, Failure &failure) {
    if (error.source() != korvane::ErrorSource::library ||
        (error.code() != ERR_NO_REPLY && error.code() != ERR_TIMED_OUT))
        return;
    const std::string what = "logging in to the manager at " + context.address + " failed: ";
    const std::string found = probe_connection(address, context.globals.timeout_ms);
    if (!found.empty()) failure.message = what + found;
    else if (error.code() == ERR_NO_REPLY) failure.message = what + "the manager's reply was not understood";
}

// Logs in with the administrator's password, wiped once it is held as text,
// and tries again while the manager answers busy.
void open_session(const Context &context, const std::array<std::uint8_t, 4> &address, Secret &admin,
                  std::optional<korvane::Session> &session) {
    const korvane::Text admin_text(admin.value());
    admin.clear();
    retry_while_busy(context.globals.timeout_ms,
                     [&] { traced(context, "login", [&] { session.emplace(address, admin_text); }); });
}

// Reads the administrator's password and the passwords still to be typed,
// then logs in. On failure, reports it and leaves `session` empty.
void log_in(const Context &context, const std::array<std::uint8_t, 4> &address, std::vector<Operation> &operations,
            Reporter &reporter, Tally &tally, std::optional<korvane::Session> &session) {
    Secret admin = admin_password(context.globals);
    for (Operation &operation : operations)
        if (operation.ask_password) ask_new_password(context.globals, operation);
    try {
        open_session(context, address, admin, session);
    } catch (const korvane::ErrorInfo &error) {
        Failure failure = failure_of(error, "logging in to the manager at " + context.address, context, nullptr);
        explain_login_failure(error, context, address, failure);
        tally.exit_code = failure.exit_code;
        reporter.failure(failure, nullptr);
    }
}

// A signal that stopped a batch or bulk form, and the command that was under
// way when it came, with what became of it ("applied", "not applied", "unknown").
struct Stop {
    int signal = 0;
    const Operation *in_flight = nullptr;
    std::string outcome;

    bool after(const Operation &operation, const std::string &became) {
        if ((signal = interrupt::requested()) == 0) return false;
        in_flight = &operation;
        outcome = became;
        return true;
    }
};

// Runs the operations in the open session, up to the first failure unless
// --keep-going, and up to a signal (interrupt.h) after which nothing starts.
void run_operations(const Context &context, korvane::Session &session, std::vector<Operation> &operations,
                    Reporter &reporter, Tally &tally, Stop &stop) {
    for (Operation &operation : operations) {
        if ((stop.signal = interrupt::requested()) != 0) break;
        ++tally.ran;
        Failure failure;
        try {
            const Output out = perform(context, session, operation);
            // Read before anything is printed: a signal from here on came between two commands.
            const bool stopped = stop.after(operation, "applied");
            ++tally.succeeded;
            reporter.output(operation, out);
            if (stopped) break;
            continue;
        } catch (const korvane::ErrorInfo &error) {
            failure = failure_of(error, doing(operation), context, &operation);
            stop.outcome = error.outcome_unknown() ? "unknown" : "not applied";
        } catch (const std::exception &error) {
            failure = tool_failure(EXIT_OTHER, doing(operation) + " failed: " + error.what());
            stop.outcome = "not applied";
        }
        const bool stopped = stop.after(operation, stop.outcome);
        ++tally.failed;
        if (tally.exit_code == EXIT_OK) tally.exit_code = failure.exit_code;
        reporter.failure(failure, &operation);
        if (stopped) break;
        if (!context.globals.keep_going) break;
    }
}

// The summary's last word on a run that a signal stopped.
void report_stop(const Stop &stop, bool quiet) {
    if (quiet) return;
    std::string text = "korvane: stopped by " + interrupt::signal_name(stop.signal);
    if (stop.in_flight == nullptr) text += " between two commands";
    else
        text += " while " + (stop.in_flight->line != 0 ? "line " + std::to_string(stop.in_flight->line) + " (" : "(") +
                doing(*stop.in_flight) + ") was under way: " + stop.outcome;
    std::fprintf(stderr, "%s\n", text.c_str());
}

void log_out(const Context &context, korvane::Session &session) {
    try {
        traced(context, "logout", [&] { session.logout(); });
    } catch (const korvane::Error &error) {
        // The commands themselves were carried out or reported; say so, and
        // what the failed log-out leaves behind.
        std::string text = "korvane: warning: logging out failed: " + std::string(error.what());
        if (error.outcome_unknown() ||
            (error.source() == korvane::ErrorSource::library && error.code() == ERR_NO_REPLY))
            text += "; the session may stay open on the manager until its idle limit ends it";
        std::fprintf(stderr, "%s\n", escape(text, Escape::message).c_str());
    }
}

} // namespace

int run_session(const Globals &globals, Command command, std::vector<Operation> &operations, bool many) {
    Reporter reporter{globals, command, many};
    if (operations.size() == 1 && operations[0].command == Command::version && globals.manager.empty()) {
        print_library_version(reporter, globals);
        return EXIT_OK;
    }
    const std::array<std::uint8_t, 4> address = manager_address(globals);
    const Context context{globals, dotted(address)};

    Tally tally;
    Stop stop;
    std::optional<interrupt::Guard> guard;
    if (many) guard.emplace();
    std::optional<korvane::Session> session;
    log_in(context, address, operations, reporter, tally, session);
    if (session) {
        // From here the session is open: every path below reaches the log-out.
        run_operations(context, *session, operations, reporter, tally, stop);
        for (Operation &operation : operations) operation.password.reset();
        log_out(context, *session);
    }
    if (stop.signal == 0 && many) stop.signal = interrupt::requested();
    if (stop.signal != 0) tally.exit_code = interrupt::exit_code(stop.signal);
    reporter.summary(tally, operations.size());
    if (stop.signal != 0) report_stop(stop, globals.quiet);
    return tally.exit_code;
}

// The session machinery for export, diff and apply (session/run.h).

Secret read_admin_password(const Globals &globals) { return admin_password(globals); }

int with_session(const Globals &globals, Command command,
                 const std::function<int(korvane::Session &, const SessionLink &)> &body) {
    const std::array<std::uint8_t, 4> address = manager_address(globals);
    const Context context{globals, dotted(address)};
    Secret admin = admin_password(globals);
    std::optional<korvane::Session> session;
    try {
        open_session(context, address, admin, session);
    } catch (const korvane::ErrorInfo &error) {
        Failure failure = failure_of(error, "logging in to the manager at " + context.address, context, nullptr);
        explain_login_failure(error, context, address, failure);
        print_failure(globals, command, failure);
        return failure.exit_code;
    }
    int code = EXIT_OK;
    try {
        code = body(*session, SessionLink{globals, context.address});
    } catch (...) {
        log_out(context, *session);
        throw;
    }
    log_out(context, *session);
    return code;
}

Failure call_failure(const korvane::ErrorInfo &error, const std::string &what, const SessionLink &link,
                     const Operation *operation) {
    return failure_of(error, what, Context{link.globals, link.address}, operation);
}

void traced_call(const SessionLink &link, const char *call, const std::function<void()> &body) {
    traced(Context{link.globals, link.address}, call, body);
}

} // namespace cli
