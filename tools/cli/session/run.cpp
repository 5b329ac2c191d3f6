// The commands as they are run: one administrator session with the manager
// for all of them, each operation's call by its row, what it prints, and
// the log-out on every path.
#include "session/run.h"
#include "commands/new_password.h"
#include "output/escape.h"
#include "output/progress.h"
#include "output/reporter.h"
#include "session/connection.h"
#include "session/interrupt.h"
#include "session/login_retry.h"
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
    const char *doing = operation.command->doing;
    return doing != nullptr ? doing + operation.shown_name : std::string("running the command");
}

Failure failure_of(const korvane::ErrorInfo &error, const std::string &what, const SessionLink &link,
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
        failure.message = what + " failed: no usable reply from the manager at " + link.address;
    // The library says only that the key setting is unusable; say which file or variable, and why.
    if (error.source() == korvane::ErrorSource::library && error.code() == ERR_NO_PASSWORD_KEY)
        if (const std::optional<Failure> fault = key_setting_fault()) {
            failure.message = what + " failed: " + fault->message;
            failure.hint = fault->hint;
        }
    if (error.outcome_unknown()) {
        const std::string more = "; allow more time with --timeout SECONDS";
        failure.message = what + " failed: no answer from the manager at " + link.address + " within " +
                          link.globals.timeout_text;
        if (operation == nullptr) {
            failure.hint = "no session is known to the tool, so it could not log out: if the manager took the "
                           "login, that session stays open until the manager's idle limit ends it" +
                           more;
        } else if (operation->command->check != nullptr) {
            failure.hint =
                "the manager may have applied it; check with " + operation->command->check(operation->shown_name) + more;
        } else {
            // A read changes nothing: only the answer is missing.
            failure.meaning = "the manager did not answer in time";
            failure.hint = "allow more time with --timeout SECONDS, and check that the manager runs";
        }
    }
    return failure;
}

// Runs one call, and with --verbose writes a line about it on stderr.
void traced(const SessionLink &link, const char *call, const std::function<void()> &body) {
    const auto start = Clock::now();
    auto report = [&](const char *outcome, const std::string &code) {
        if (!link.globals.verbose) return;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::fprintf(stderr, "korvane: call=%s manager=%s outcome=%s code=%s ms=%.1f\n", call,
                     link.address.c_str(), outcome, code.c_str(), ms);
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

// One operation inside the session, by its row; throws korvane::Error.
Output perform(const SessionLink &link, korvane::Session &session, Operation &operation) {
    Output out;
    out.doc = {{"ok", true}, {"command", operation.command->name}};
    operation.command->perform(link, session, operation, out);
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
    if (have_key && have_file) fail(EXIT_CONFIG, KEY_SET_TWICE, korvane::error_hint(ERR_NO_PASSWORD_KEY));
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

// A login that got no usable reply: one connection of the tool's own to the
// manager's port tells what stands in the way.
void explain_login_failure(const korvane::ErrorInfo &error, const SessionLink &link,
                           const std::array<std::uint8_t, 4> &address, Failure &failure) {
    if (error.source() != korvane::ErrorSource::library ||
        (error.code() != ERR_NO_REPLY && error.code() != ERR_TIMED_OUT))
        return;
    const std::string what = "logging in to the manager at " + link.address + " failed: ";
    const std::string found = probe_connection(address, link.globals.timeout_ms);
    if (!found.empty()) failure.message = what + found;
    else if (error.code() == ERR_NO_REPLY) failure.message = what + "the manager's reply was not understood";
}

// Logs in with the administrator's password, wiped once it is held as text,
// and tries again while the manager answers busy.
void open_session(const SessionLink &link, const std::array<std::uint8_t, 4> &address, Secret &admin,
                  std::optional<korvane::Session> &session) {
    const korvane::Text admin_text(admin.value());
    admin.clear();
    retry_while_busy(link.globals.timeout_ms,
                     [&] { traced(link, "login", [&] { session.emplace(address, admin_text); }); });
}

// Reads the administrator's password and the passwords still to be typed,
// then logs in. On failure, reports it and leaves `session` empty.
void log_in(const SessionLink &link, const std::array<std::uint8_t, 4> &address, std::vector<Operation> &operations,
            Reporter &reporter, Tally &tally, std::optional<korvane::Session> &session) {
    Secret admin = admin_password(link.globals);
    for (Operation &operation : operations)
        if (operation.ask_password) ask_new_password(link.globals, operation);
    try {
        open_session(link, address, admin, session);
    } catch (const korvane::ErrorInfo &error) {
        Failure failure = failure_of(error, "logging in to the manager at " + link.address, link, nullptr);
        explain_login_failure(error, link, address, failure);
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
void run_operations(const SessionLink &link, korvane::Session &session, std::vector<Operation> &operations,
                    Reporter &reporter, Tally &tally, Stop &stop, Progress &progress) {
    for (Operation &operation : operations) {
        if ((stop.signal = interrupt::requested()) != 0) break;
        progress.show(tally.ran);
        ++tally.ran;
        Failure failure;
        try {
            const Output out = perform(link, session, operation);
            // Read before anything is printed: a signal from here on came between two commands.
            const bool stopped = stop.after(operation, "applied");
            ++tally.succeeded;
            progress.clear();
            reporter.output(operation, out);
            if (stopped) break;
            continue;
        } catch (const korvane::ErrorInfo &error) {
            failure = failure_of(error, doing(operation), link, &operation);
            stop.outcome = error.outcome_unknown() ? "unknown" : "not applied";
        } catch (const std::exception &error) {
            failure = tool_failure(EXIT_OTHER, doing(operation) + " failed: " + error.what());
            stop.outcome = "not applied";
        }
        const bool stopped = stop.after(operation, stop.outcome);
        ++tally.failed;
        if (tally.exit_code == EXIT_OK) tally.exit_code = failure.exit_code;
        progress.clear();
        reporter.failure(failure, &operation);
        if (stopped) break;
        if (!link.globals.keep_going) break;
    }
}

// The summary's last word on a run that a signal stopped.
void report_stop(const Stop &stop, bool quiet) {
    if (quiet) return;
    std::string text = "korvane: stopped by " + interrupt::stop_cause(stop.signal);
    if (stop.in_flight == nullptr) text += " between two commands";
    else
        text += " while " + (stop.in_flight->line != 0 ? "line " + std::to_string(stop.in_flight->line) + " (" : "(") +
                doing(*stop.in_flight) + ") was under way: " + stop.outcome;
    std::fprintf(stderr, "%s\n", text.c_str());
}

void log_out(const SessionLink &link, korvane::Session &session) {
    try {
        traced(link, "logout", [&] { session.logout(); });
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

int run_session(const Globals &globals, const Command *command, std::vector<Operation> &operations, bool many) {
    Reporter reporter{globals, command, many};
    if (operations.size() == 1 && operations[0].command->without_manager != nullptr && globals.manager.empty()) {
        operations[0].command->without_manager(operations[0], reporter, globals);
        return EXIT_OK;
    }
    const std::array<std::uint8_t, 4> address = manager_address(globals);
    const SessionLink link{globals, dotted(address)};

    Tally tally;
    Stop stop;
    std::optional<interrupt::Guard> guard;
    if (many) guard.emplace();
    std::optional<korvane::Session> session;
    log_in(link, address, operations, reporter, tally, session);
    if (session) {
        // From here the session is open: every path below reaches the log-out.
        Progress progress(globals, many ? operations.size() : 0);
        run_operations(link, *session, operations, reporter, tally, stop, progress);
        progress.clear();
        for (Operation &operation : operations) operation.password.reset();
        log_out(link, *session);
    }
    // Without a batch no handler is set, so only a closed output can be found here.
    if (stop.signal == 0) stop.signal = interrupt::requested();
    if (stop.signal != 0) tally.exit_code = interrupt::exit_code(stop.signal);
    reporter.summary(tally, operations.size());
    if (stop.signal != 0) report_stop(stop, globals.quiet);
    return tally.exit_code;
}

// The session machinery for export, diff and apply (session/run.h).

Secret read_admin_password(const Globals &globals) { return admin_password(globals); }

int with_session(const Globals &globals, const Command *command,
                 const std::function<int(korvane::Session &, const SessionLink &)> &body) {
    const std::array<std::uint8_t, 4> address = manager_address(globals);
    const SessionLink link{globals, dotted(address)};
    Secret admin = admin_password(globals);
    std::optional<korvane::Session> session;
    try {
        open_session(link, address, admin, session);
    } catch (const korvane::ErrorInfo &error) {
        Failure failure = failure_of(error, "logging in to the manager at " + link.address, link, nullptr);
        explain_login_failure(error, link, address, failure);
        print_failure(globals, command, failure);
        return failure.exit_code;
    }
    int code = EXIT_OK;
    try {
        code = body(*session, link);
    } catch (...) {
        log_out(link, *session);
        throw;
    }
    log_out(link, *session);
    // Output that its reader never got ends the run as the signal would.
    if (interrupt::requested() == interrupt::BROKEN_PIPE) code = interrupt::exit_code(interrupt::BROKEN_PIPE);
    return code;
}

Failure call_failure(const korvane::ErrorInfo &error, const std::string &what, const SessionLink &link,
                     const Operation *operation) {
    return failure_of(error, what, link, operation);
}

void traced_call(const SessionLink &link, const char *call, const std::function<void()> &body) {
    traced(link, call, body);
}

} // namespace cli
