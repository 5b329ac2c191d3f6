// export, diff and apply on one manager: read the manager's accounts, make
// the plan, print it or carry it out change by change, and stop cleanly when
// a change fails or a signal asks the run to stop.
#include "commands/command.h"
#include "commands/table.h"
#include "failure.h"
#include "names/names.h"
#include "output/escape.h"
#include "output/failures.h"
#include "output/progress.h"
#include "session/interrupt.h"
#include "session/run.h"
#include "state/confirm.h"
#include "state/inventory.h"
#include "state/passwords.h"
#include "state/plan.h"
#include "state/saved_plan.h"
#include "state/state_commands.h"
#include "system/paths.h"
#include "system/system.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

namespace cli {

namespace {

// A stand-in Operation for the failure hints of a change ("check with ...").
Operation operation_of(const Change &change) {
    // Only the command and the shown name are filled in, enough for call_failure to word its hint;
    // this Operation is never run.
    Operation operation;
    operation.shown_name = change.shown;
    switch (change.kind) {
    case ChangeKind::delete_user:
        operation.command = &command_named("users delete");
        break;
    case ChangeKind::add_user:
        operation.command = &command_named("users add");
        break;
    case ChangeKind::set_password:
        operation.command = &command_named("users passwd");
        break;
    case ChangeKind::set_rights:
        operation.command = &command_named("rights set");
        break;
    case ChangeKind::clear_rights:
        operation.command = &command_named("rights clear");
        break;
    }
    return operation;
}

// Words the change as an activity in progress, for the `what` of call_failure in execute.
std::string doing(const Change &change) {
    switch (change.kind) {
    case ChangeKind::delete_user:
        return "deleting user " + change.shown;
    case ChangeKind::add_user:
        return "adding user " + change.shown;
    case ChangeKind::set_password:
        return "setting the password of " + change.shown;
    case ChangeKind::set_rights:
        return "setting the rights of " + change.shown;
    case ChangeKind::clear_rights:
        return "clearing the rights of " + change.shown;
    }
    // Reached only by a value outside the enumeration; the switch has no default, and the function
    // must return something on every path.
    return "changing " + change.shown;
}

// The manager's users, in code-point order, with the rights of those that
// `wanted` lists (of all when it is null or `every_table`).
std::vector<CurrentUser> read_current(korvane::Session &session, const SessionLink &link, const DesiredState *wanted,
                                      bool every_table = false) {
    // One call lists the users, then one more call per selected user reads the rights, so the
    // flags decide how many requests a run makes. An error in any of them is thrown as a Failure,
    // so callers never get a partial list.
    std::vector<korvane::User> users;
    try {
        traced_call(link, "user-list", [&] { users = session.users(); });
    } catch (const korvane::ErrorInfo &error) {
        // No Operation is passed, since reading changes nothing and there is no change to check
        // afterwards.
        throw call_failure(error, "listing users", link, nullptr);
    }
    std::vector<CurrentUser> current;
    for (const korvane::User &user : users) {
        CurrentUser entry{user.name, {}};
        // A user in neither group is still listed, but with empty rights and without rights_read
        // being set. Code that compares rights has to look at that flag, since empty rights alone
        // could also mean that the user has none.
        const bool read = wanted == nullptr || every_table ||
                          std::any_of(wanted->users.begin(), wanted->users.end(),
                                      [&](const DesiredUser &listed) { return listed.name == user.name; });
        // The names are compared as the manager returned them, not in their escaped form, which is
        // for display only.
        if (read) {
            try {
                traced_call(link, "rights", [&] { entry.rights = sorted_rights(session.rights(user.name)); });
            } catch (const korvane::ErrorInfo &error) {
                Failure failure = call_failure(error, "reading the rights of " + escape_name(user.name), link, nullptr);
                failure.message += "; stopped at this user";
                throw failure;
            }
            // Set only after the call has succeeded.
            entry.rights_read = true;
        }
        current.push_back(std::move(entry));
    }
    // The manager's own order is not relied on; sorting keeps exports and plans stable from run to
    // run.
    std::sort(current.begin(), current.end(),
              [](const CurrentUser &a, const CurrentUser &b) { return code_point_less(a.name, b.name); });
    return current;
}

// What stands in the way of a plan as a whole, checked before any change.
std::optional<Failure> plan_problem(const Plan &plan, const PasswordSources &sources) {
    // Counts the users as they would stand after the plan, so additions and deletions are weighed
    // together. Exactly MAX_USERS is still allowed.
    if (plan.users_after > korvane::MAX_USERS)
        return tool_failure(EXIT_USAGE,
                            "the plan would leave " + std::to_string(plan.users_after) + " users, more than the " +
                                std::to_string(korvane::MAX_USERS) + " a manager's user list holds",
                            "list fewer users, or delete those no longer needed (--prune)");
    // Every add and every password change must have a source before the first change starts, or
    // the run would stop halfway with part of the plan applied. These two kinds must carry a
    // `user`, which is dereferenced here. The first user without a password is reported.
    for (const Change &change : plan.changes)
        if ((change.kind == ChangeKind::add_user || change.kind == ChangeKind::set_password) &&
            !sources.has_source(*change.user))
            return tool_failure(EXIT_USAGE, "no password for user " + change.shown + " (" + change.user->where + ")",
                                "give the user a password_file, list it in --passwords FILE, or give "
                                "--generate-passwords OUT");
    return std::nullopt;
}

// The flag given to dump_json is true for the single document and false for JSON Lines. std::endl
// flushes, so a program reading the output sees each record at once.
void print_json(const Globals &globals, const Json &doc) {
    std::cout << dump_json(doc, globals.format == Format::json) << std::endl;
}

// diff, and apply --dry-run: the plan as a reviewer reads it.
int print_plan(const Globals &globals, const char *command, const Plan &plan, const std::optional<Failure> &problem,
               bool pending_code, bool colour) {
    // A problem decides the exit code first. Otherwise `pending_code` tells whether outstanding
    // changes count: with three changes, diff returns EXIT_PENDING, while apply --dry-run, which
    // passes false, returns EXIT_OK.
    const int code = problem ? problem->exit_code : (pending_code && !plan.changes.empty() ? EXIT_PENDING : EXIT_OK);
    if (globals.format == Format::table) {
        std::cout << plan_text(plan, colour) << std::flush;
    } else {
        Json changes = Json::array();
        // The list is built once and serves both JSON forms: one record per change, or a single
        // array.
        for (const Change &change : plan.changes) changes.push_back(change_json(change));
        Json summary = plan_summary_json(plan);
        // The exit code is put into the summary so that a reader of the output alone learns the
        // verdict.
        summary["exit_code"] = code;
        if (globals.format == Format::jsonl) {
            // The order of the lines is the changes, then the unlisted users, then the summary,
            // which therefore marks the end of the output.
            for (const Json &change : changes) print_json(globals, change);
            print_json(globals, {{"unlisted", unlisted_json(plan)}});
            print_json(globals, {{"summary", summary}});
        } else {
            Json doc = {{"ok", !problem}, {"command", command}};
            // The key "error" is present only when there is a problem; "ok" is always there.
            if (problem) doc["error"] = failure_json(*problem);
            doc["changes"] = changes;
            doc["unlisted"] = unlisted_json(plan);
            doc["summary"] = summary;
            print_json(globals, doc);
        }
    }
    // Printed in every format, on stderr, so that it never mixes with the JSON on stdout.
    if (problem) std::fputs(failure_text(*problem).c_str(), stderr);
    return code;
}

// One change in the session; throws korvane::Error.
void run_change(korvane::Session &session, const SessionLink &link, const Change &change, PasswordSources &sources) {
    // Uses the change's real name; `shown` is only for messages.
    const korvane::Text name{std::u16string_view(change.name)};
    switch (change.kind) {
    case ChangeKind::delete_user:
        traced_call(link, "delete", [&] { session.delete_user(name); });
        return;
    // The braces are required: C++ does not let a switch jump past the initialisation of
    // `password` into a later case.
    case ChangeKind::add_user: {
        // Taken before the traced call, so an error in getting the password comes up before
        // anything is sent for this change.
        const korvane::Text password = sources.take(change);
        traced_call(link, "add", [&] { session.add_user(name, password); });
        return;
    }
    case ChangeKind::set_password: {
        const korvane::Text password = sources.take(change);
        traced_call(link, "password", [&] { session.set_password(name, password); });
        return;
    }
    case ChangeKind::set_rights:
        traced_call(link, "assign", [&] { session.set_rights(name, change.after); });
        return;
    case ChangeKind::clear_rights:
        traced_call(link, "clear-rights", [&] { session.clear_rights(name); });
        return;
    }
}

// How far an apply came: what it printed, counted and learnt of a signal.
struct ApplyRun {
    ApplyRun(const Globals &run_globals, bool run_colour) : globals(run_globals), colour(run_colour) {}
    const Globals &globals;
    bool colour;
    // Filled only for the single JSON document, which apply_summary prints at the end.
    Json results = Json::array();
    // Together they count the changes already tried; the progress display and the number not run
    // are derived from them.
    std::size_t applied = 0, failed = 0;
    int exit_code = EXIT_OK;
    // 0 means that no signal stopped the run.
    int signal = 0;
    // Points into the plan's list of changes, so the plan has to outlive this object and stay
    // unmodified. Null with a signal set means that the signal came between two changes.
    const Change *in_flight = nullptr;  // the change under way when the signal came
    // Rewritten after every change, but meaningful only while `in_flight` is set.
    std::string in_flight_outcome;      // "applied", "not applied" or "unknown"

    // `failure` is null for a change that succeeded. Called once per tried change, right after it,
    // so the output shows how far the run came even if it ends abruptly.
    void result(const Change &change, const Failure *failure) {
        Json doc = change_json(change);
        doc["ok"] = failure == nullptr;
        if (failure != nullptr) doc["error"] = failure_json(*failure);
        if (globals.format == Format::table && failure == nullptr)
            std::cout << change_line(change, colour) << std::endl;
        // Failures go to stderr in all formats; the JSON forms carry them in the record as well.
        if (failure != nullptr) std::fputs(failure_text(*failure).c_str(), stderr);
        if (globals.format == Format::jsonl) print_json(globals, doc);
        // Only collected here, because the format promises one document and not a series of them.
        if (globals.format == Format::json) results.push_back(doc);
    }
};

// Fixes the final exit code as well as printing, so execute must call it before returning
// run.exit_code.
void apply_summary(ApplyRun &run, const Plan &plan) {
    const bool unlisted_kept = !plan.unlisted.empty() && !plan.unlisted_deleted;
    // With 10 changes, 4 applied and 1 failed, 5 were not run. The subtraction is unsigned and
    // relies on each change being counted at most once.
    const std::size_t not_run = plan.changes.size() - run.applied - run.failed;
    // A signal overrides the exit code of an earlier failure. This has to come before the summary
    // is built, since that copies the value.
    if (run.signal != 0) run.exit_code = interrupt::exit_code(run.signal);
    Json summary = {
        {"applied", run.applied}, {"failed", run.failed}, {"not_run", not_run}, {"exit_code", run.exit_code}};
    std::string text = "korvane: apply: " + std::to_string(run.applied) + " applied, " + std::to_string(run.failed) +
                       " failed, " + std::to_string(not_run) + " not run";
    if (run.signal != 0) {
        text += "; stopped by " + interrupt::stop_cause(run.signal);
        // "in_flight" starts as null and is replaced only when a change was under way, so the key
        // is present in every interrupted run.
        Json interrupted = {{"signal", interrupt::signal_name(run.signal)}, {"in_flight", nullptr}};
        if (run.in_flight != nullptr) {
            text += " while `" + change_line(*run.in_flight) + "` was under way: " + run.in_flight_outcome;
            interrupted["in_flight"] = {{"line", change_line(*run.in_flight)}, {"outcome", run.in_flight_outcome}};
        } else {
            text += " between two changes";
        }
        summary["interrupted"] = interrupted;
    }
    // --quiet drops this line alone; the JSON summary is still printed.
    if (!run.globals.quiet) std::fprintf(stderr, "%s\n", text.c_str());
    // Counts the users that were left in place; the key is missing when there are none or when the
    // plan deletes them.
    if (unlisted_kept) summary["unlisted"] = plan.unlisted.size();
    if (run.globals.format == Format::jsonl) print_json(run.globals, {{"summary", summary}});
    if (run.globals.format == Format::json)
        print_json(run.globals, {{"ok", run.exit_code == EXIT_OK},
                                 {"command", "apply"},
                                 {"results", run.results},
                                 {"unlisted", unlisted_json(plan)},
                                 {"summary", summary}});
}

// The hint of a failed change whose password was generated, or of an add
// refused because the name is taken: the user was not there when the
// manager was read, so another administrator may have added it meanwhile.
void refused_hint(const Change &change, const korvane::ErrorInfo &error, bool withdrawn, Failure &failure) {
    // Both the source and the code are compared, so only the manager's own refusal draws this hint
    // and not an error from elsewhere with the same number.
    if (change.kind == ChangeKind::add_user && error.source() == korvane::ErrorSource::manager &&
        error.code() == korvane::status::user_exists)
        failure.hint = "another administrator may have added " + change.shown +
                       " since this run read the manager; run diff again to see what it holds now";
    // Appended last, so it follows whichever hint is in place, the one above or that of
    // call_failure.
    if (withdrawn) failure.hint += "; the password generated for it is not in force and was taken out of OUT";
}

// Carries out the plan in order: up to the first failure unless --keep-going,
// and up to a signal, after which no further change starts.
int execute(korvane::Session &session, const SessionLink &link, const Plan &plan, PasswordSources &sources,
            bool colour) {
    // Everything learnt during the loop is kept here, so that each way out of it ends in the same
    // summary.
    ApplyRun run(link.globals, colour);
    Progress progress(link.globals, plan.changes.size());
    for (const Change &change : plan.changes) {
        // Checked before each change, the first included. Leaving here keeps `in_flight` null, and
        // the summary says that the run stopped between two changes.
        if ((run.signal = interrupt::requested()) != 0) break;
        // Shows the number of changes finished, so the first one starts at 0.
        progress.show(run.applied + run.failed);
        std::optional<Failure> failure;
        try {
            // Only errors of the library count as a failed change. Any other exception leaves the
            // loop and passes on to with_session, which logs out.
            run_change(session, link, change, sources);
        } catch (const korvane::ErrorInfo &error) {
            const Operation operation = operation_of(change);
            failure = call_failure(error, doing(change), link, &operation);
            // A lost reply leaves it open whether the manager carried out the change, so it must
            // not be reported as not applied.
            run.in_flight_outcome = error.outcome_unknown() ? "unknown" : "not applied";
            // settle runs for every failed change, and its answer says whether a generated
            // password was withdrawn. It gets the error, as the outcome of the call matters there.
            refused_hint(change, error, sources.settle(change, error), *failure);
        }
        // Read before anything is printed: a signal from here on came between two changes.
        const int signal_after = interrupt::requested();
        if (failure) {
            ++run.failed;
            // With --keep-going the first failure decides the exit code; later ones are only
            // counted.
            if (run.exit_code == EXIT_OK) run.exit_code = failure->exit_code;
        } else {
            ++run.applied;
            run.in_flight_outcome = "applied";
        }
        // The progress display is removed before the result is printed, so the two do not run into
        // each other on a terminal.
        progress.clear();
        run.result(change, failure ? &*failure : nullptr);
        // Comes after the result is printed, so the change under way is still reported, and before
        // the test for --keep-going, which does not hold up a stop by signal.
        if (signal_after != 0) {
            run.signal = signal_after;
            run.in_flight = &change;
            break;
        }
        // Without --keep-going the first failure ends the run, and the remaining changes show up
        // as not run.
        if (failure && !link.globals.keep_going) break;
    }
    progress.clear();
    apply_summary(run, plan);
    return run.exit_code;
}

// Reads all users with their rights and writes them as a state file. With a file as target, stdout
// carries a short confirmation; otherwise it carries the state itself.
int run_export(const StateOptions &options, Globals &globals) {
    const StateFormat format = state_format(options.format, options.out);
    // Checked before the session starts, so an unusable folder is reported before a password is
    // asked for or anything is read.
    if (!options.out.empty() && options.out != "-") check_export_folder(paths::folder_of(options.out), false);
    return with_session(globals, options.command, [&](korvane::Session &session, const SessionLink &link) {
        DesiredState state;
        // A null state makes read_current fetch the rights of every user. The list is a temporary
        // owned by this loop, so its entries can be moved from.
        for (CurrentUser &user : read_current(session, link, nullptr)) {
            DesiredUser entry;
            // Must come before the next line, which moves the name away.
            entry.shown = escape_name(user.name);
            entry.name = std::move(user.name);
            entry.rights = std::move(user.rights);
            state.users.push_back(std::move(entry));
        }
        // An exported file is the whole truth: a user whose block is deleted
        // from it in review is deleted by its apply.
        state.unlisted = Unlisted::delete_them;
        const std::string text = write_state(state, format);
        // Nothing more is printed here: a confirmation on stdout would become part of the exported
        // text.
        if (options.out.empty() || options.out == "-") {
            std::cout << text << std::flush;
            return EXIT_OK;
        }
        write_whole(options.out, text);
        if (globals.format == Format::table)
            std::cout << "exported " << state.users.size() << " users to " << escape(options.out, Escape::message)
                      << std::endl;
        else
            print_json(globals,
                       {{"ok", true}, {"command", "export"}, {"file", options.out}, {"users", state.users.size()}});
        return EXIT_OK;
    });
}

// Whether the plan's lines are coloured: --color always, or auto on a
// terminal that shows colours while NO_COLOR is unset; never in JSON.
bool use_colour(const StateOptions &options, const Globals &globals) {
    // Checked before the format, so a misspelt value is refused even when the output is JSON and
    // colour plays no part.
    if (options.color != "auto" && options.color != "always" && options.color != "never")
        fail(EXIT_USAGE, "--color takes auto, always or never, not \"" + escape(options.color, Escape::message) + "\"");
    if (globals.format != Format::table || options.color == "never") return false;
    // Decides before NO_COLOR and the terminal are looked at, so colours survive a pipe when asked
    // for.
    if (options.color == "always") return true;
    const char *no_colour = sys::environment("NO_COLOR");
    // An empty NO_COLOR counts as unset. Descriptor 1 is standard output, where the plan is
    // printed.
    return (no_colour == nullptr || *no_colour == '\0') && sys::shows_colour(1);
}

// 1 gives "1 user", and 0 and 2 give "0 users" and "2 users".
std::string users_counted(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " user" : " users");
}

// Joins the shown names in the plan's order, such as "anna, bert", for the question before
// deletes.
std::string deleted_names(const Plan &plan) {
    std::string names;
    for (const Change &change : plan.changes)
        if (change.kind == ChangeKind::delete_user) names += (names.empty() ? "" : ", ") + change.shown;
    return names;
}

// An apply that deletes users goes on with --yes, or once the administrator
// answers y on the terminal; otherwise it changes nothing (exit 7).
void confirm_plan(const Plan &plan, const SessionLink &link, const StateOptions &options) {
    // A plan without deletes never asks, so it can run unattended without --yes.
    const std::size_t count = deletions(plan);
    if (count == 0 || options.yes) return;
    confirm_deletions(deleted_names(plan), users_counted(count) + " on " + link.address, link.globals);
}

// A file that lists no users, applied with the manager's unlisted users
// deleted, deletes every user: a file emptied by mistake (a failed
// generator, a truncated copy) would do that, so such a plan is refused
// before any change, --yes or not, unless --allow-empty says it is meant.
void refuse_empty_prune(const DesiredState &state, const Plan &plan, const StateOptions &options) {
    // All three conditions must fail for the refusal. An empty file whose plan deletes nothing
    // goes through, be it that unlisted users are kept or that the manager has none.
    if (!state.users.empty() || deletions(plan) == 0 || options.allow_empty) return;
    const std::string shown = escape(state.path == "-" ? std::string("standard input") : state.path, Escape::message);
    // Thrown inside the session, so with_session still logs out. The message names what made the
    // plan delete: the flag or the file's own setting.
    throw tool_failure(EXIT_USAGE,
                       shown + " lists no users, and " +
                           (options.prune ? std::string("--prune") : std::string("its unlisted = \"delete\"")) +
                           " would delete every user of the manager (" + users_counted(deletions(plan)) +
                           "); nothing was changed",
                       "give --allow-empty to delete them all, or check the file");
}

// apply, once the plan is known and checked: the question before deletes,
// the passwords, the users kept though not in the file, then each change.
int carry_out(korvane::Session &session, const SessionLink &link, const Plan &plan, PasswordSources &sources,
              const StateOptions &options, bool colour) {
    // The question comes first, so a run that is declined ends before the password sources are
    // prepared and before the first change.
    confirm_plan(plan, link, options);
    sources.prepare(plan);
    // Only the table form needs this line; the JSON forms report the unlisted users at the end, in
    // apply_summary.
    if (link.globals.format == Format::table) std::cout << unlisted_text(plan) << std::flush;
    return execute(session, link, plan, sources, colour);
}

// Shared by the two refusals for a plan that no longer fits: the manager's address has changed, or
// its accounts have.
const char *const REPLAN_HINT = "make the plan again with `korvane diff FILE --out PLAN` and review it";

// apply PLAN: the manager is read again and must hold what the plan read;
// then exactly the plan's changes are carried out.
int run_saved_plan(const StateOptions &options, Globals &globals, const Json &sites, bool colour) {
    const std::string &path = options.file;
    // These checks on the options and the shape of the plan come before the session, so a wrong
    // call fails without a log-in.
    if (options.work != StateWork::apply)
        fail(EXIT_USAGE, path + " is a saved plan, which apply carries out; diff reads a state file");
    if (options.prune || options.reset_passwords)
        fail(EXIT_USAGE,
             "--prune and --reset-passwords make a plan; the saved plan " + path + " already holds its changes");
    // A plan for a single manager is a list of exactly one entry whose "site" is null or left out.
    // is_object has to be tested first, because value() throws on anything but an object.
    if (sites.size() != 1 || !sites[0].is_object() || !sites[0].value("site", Json()).is_null())
        fail(EXIT_USAGE, path + " is a plan for the sites of an inventory; give the inventory with --managers");
    const std::unique_ptr<SavedSite> saved = load_saved_site(sites[0], path, 0);
    // Compares the manager as it was given, which needs no connection. The address it resolves to
    // is compared once the session is open, since a host name can come to mean another machine.
    if (saved->manager != globals.manager)
        fail(EXIT_USAGE,
             path + ": the plan was made for the manager " + escape(saved->manager, Escape::message) + ", not " +
                 escape(globals.manager, Escape::message) + "; the plan is refused",
             "apply the plan to the manager it was made for, or make a plan for this one");
    // Takes the sources from this run's options, as they are not part of what is loaded from the
    // plan.
    PasswordSources sources(options.passwords_file, options.generate_file);
    std::optional<interrupt::Guard> guard;
    // A dry run changes nothing and needs no guard. Held outside the session call, the guard stays
    // in place until after the log-out.
    if (!options.dry_run) guard.emplace();
    // The tables to read again: those the plan read.
    DesiredState reread;
    // read_current looks only at the names of the wanted users, so the other fields stay empty.
    // Reading the same tables as the plan did keeps the comparison like for like.
    for (const CurrentUser &user : saved->read)
        if (user.rights_read) reread.users.push_back(DesiredUser{user.name, {}, {}, {}, {}});
    return with_session(globals, options.command, [&](korvane::Session &session, const SessionLink &link) {
        // Checked before the accounts are read, so a different machine is reported as such and not
        // as a list of changed users.
        if (link.address != saved->address)
            throw tool_failure(EXIT_USAGE,
                               path + ": the plan was read from " + saved->address + ", and " +
                                   escape(globals.manager, Escape::message) + " is " + link.address +
                                   " now; nothing was changed",
                               REPLAN_HINT);
        // The comparison comes before any change and also in a dry run, so --dry-run reveals a
        // plan that is out of date.
        const std::vector<std::string> changed = changed_since(*saved, read_current(session, link, &reread));
        if (!changed.empty()) {
            std::string names;
            for (const std::string &name : changed) names += (names.empty() ? "" : ", ") + name;
            throw tool_failure(EXIT_USAGE,
                               "the manager at " + link.address + " no longer holds what " + path + " read: " + names +
                                   "; nothing was changed",
                               REPLAN_HINT);
        }
        const std::optional<Failure> problem = plan_problem(saved->plan, sources);
        // A dry run shows the plan together with its problem; a real run throws the problem and
        // changes nothing. The false keeps outstanding changes from altering the exit code.
        if (options.dry_run) return print_plan(globals, "apply", saved->plan, problem, false, colour);
        if (problem) throw *problem;
        return carry_out(session, link, saved->plan, sources, options, colour);
    });
}

int run_plan(const StateOptions &options, Globals &globals) {
    if (options.file.empty()) fail(EXIT_USAGE, std::string(options.command->name) + " needs a state FILE");
    // Settled before the file is read, so a wrong --color is reported first.
    const bool colour = use_colour(options, globals);
    // The content decides: read_saved_plan returns nothing for a file that is no saved plan, and
    // it is then read as a state file below.
    if (const std::optional<Json> sites = read_saved_plan(options.file))
        return run_saved_plan(options, globals, *sites, colour);
    const DesiredState state = read_state(options.file, state_format(options.format, options.file));
    PasswordSources sources(options.passwords_file, options.generate_file);
    // True only for an apply that is to change the manager; it decides on the guard and on the
    // branch taken in the session.
    const bool changes = options.work == StateWork::apply && !options.dry_run;
    const PlanChoices choices{options.prune, options.reset_passwords};
    std::optional<interrupt::Guard> guard;
    if (changes) guard.emplace();
    return with_session(globals, options.command, [&](korvane::Session &session, const SessionLink &link) {
        // When unlisted users are to be deleted, the rights of all users are read, also of those
        // the file does not mention.
        const std::vector<CurrentUser> current = read_current(session, link, &state, deletes_unlisted(state, choices));
        const Plan plan = make_plan(state, current, choices);
        const std::optional<Failure> problem = plan_problem(plan, sources);
        if (changes) {
            // The plan's own problem is reported before the check for an empty file, and both come
            // before carry_out asks its question.
            if (problem) throw *problem;
            refuse_empty_prune(state, plan, options);
            return carry_out(session, link, plan, sources, options, colour);
        }
        if (!options.out.empty()) {
            // Saves what was read along with the plan, so that a later apply can tell whether the
            // manager has changed since. The empty first argument marks a plan outside any
            // inventory.
            const Json part = saved_site_json({}, globals.manager, link.address, state.path, current, plan);
            write_whole(options.out, saved_plan_text(Json::array({part})));
        }
        // Only diff and a dry run get here. diff passes true, so its exit code tells a script
        // whether changes are outstanding.
        const int code = print_plan(globals, options.command->name, plan, problem, !options.dry_run, colour);
        // Goes to stderr, which keeps the plan on stdout free of other text.
        if (!options.out.empty() && !globals.quiet)
            std::fprintf(stderr, "korvane: saved the plan to %s; `korvane apply %s` carries it out\n",
                         escape(options.out, Escape::message).c_str(), escape(options.out, Escape::message).c_str());
        return code;
    });
}

}  // namespace

// Checks the combinations of options and then hands over. Each refusal here comes before any
// log-in.
int run_state_command(StateOptions options, const Flags &flags, Globals &globals) {
    if (options.parallel < 1 || options.parallel > MAX_PARALLEL)
        fail(EXIT_USAGE,
             "--parallel takes 1 to " + std::to_string(MAX_PARALLEL) + ", not " + std::to_string(options.parallel));
    // An inventory run gets the flags unresolved and branches off before resolve_settings, so no
    // single manager is settled for it here.
    if (!options.managers.empty()) return run_inventory(options, flags, globals);
    resolve_settings(flags, globals);
    // Export reads no state file, so it leaves before the checks that concern diff and apply.
    if (options.work == StateWork::export_accounts) return run_export(options, globals);
    if (options.work == StateWork::diff && options.dry_run)
        fail(EXIT_USAGE, "diff changes nothing; --dry-run belongs to apply");
    // stdout already carries the plan as printed, and the saved plan has to be a file that apply
    // can read later.
    if (options.work == StateWork::diff && options.out == "-")
        fail(EXIT_USAGE, "diff --out takes the path of the plan's file, not standard output");
    if (options.work == StateWork::diff && !options.out.empty() && options.out == options.file)
        fail(EXIT_USAGE,
             "diff --out " + escape(options.out, Escape::message) + " would write the plan over its state file");
    return run_plan(options, globals);
}

}  // namespace cli
