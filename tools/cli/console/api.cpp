// The console's JSON API (api.h): sessions, users, rights as a matrix, the
// plan of a matrix's edits and its apply, servers and versions.
#include "console/api.h"

#include "commands/arguments.h"
#include "commands/new_password.h"
#include "commands/rows.h"
#include "commands/table.h"
#include "console/listen.h"
#include "names/names.h"
#include "output/escape.h"
#include "output/failures.h"
#include "state/state.h"
#include "system/system.h"

#include "support/wipe.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include <unistd.h>

// Answers the console page's JSON calls. api_call looks up the method and path in ROUTES, runs the
// handler and turns its exceptions into failure replies. Handlers check the request first, then
// enter desk.run for the session; perform() runs the same command functions as the command line.
// Matrix edits and pasted states take two calls: the first stores a plan with a random id under
// plan_mutex, the second takes it out by that id and compares it with the manager before changing
// anything. The applying flag admits one apply at a time, and stop_asked ends a state's apply
// between two changes.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

namespace cli::console {

namespace {

// The API's limits on what one call asks for.
constexpr std::size_t PAGE_DEFAULT = 50;
// A larger count is refused, not cut down: users_count=501 fails in count_of.
constexpr std::size_t PAGE_MAX = 500;

// Turns the tool's exit codes into HTTP statuses: 400 for a request that is wrong, 409 for a
// refusal, 502 for a network failure. A code without a case of its own gives 500.
int status_of(int exit_code) {
    switch (exit_code) {
    case EXIT_USAGE:
        return 400;
    case EXIT_REFUSED:
        return 409;
    case EXIT_NETWORK:
        return 502;
    case EXIT_CONFIG:
        return 500;
    default:
        return 500;
    }
}

// A member of the request that is a string; "" when it is missing.
std::string text_of(const Json &in, const char *key) {
    const auto found = in.find(key);
    // A null counts as missing, but another type is refused: a name given as the number 5 is an
    // error and not "5".
    if (found == in.end() || found->is_null()) return {};
    if (!found->is_string()) fail(EXIT_USAGE, std::string("\"") + key + "\" is not a string");
    return found->get<std::string>();
}

// A member of a GET's query that is a count or an offset.
std::size_t count_of(const Json &in, const char *key, std::size_t fallback, std::size_t max) {
    // The value is read as text because a query's values are strings, then parsed here.
    const std::string text = text_of(in, key);
    if (text.empty()) return fallback;
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end has to be compared: "12x"
    // parses as 12 and is refused for the rest. A minus sign is no part of an unsigned number, and
    // a value too large for size_t gives an error code, so both are refused too.
    if (error != std::errc() || end != text.data() + text.size() || value > max)
        fail(EXIT_USAGE, std::string("\"") + key + "\" is not a number from 0 to " + std::to_string(max));
    return value;
}

// A password of the request, taken out of it and its copy wiped.
korvane::Text password_of(Json &in, const char *key) {
    const auto found = in.find(key);
    if (found == in.end() || !found->is_string()) fail(EXIT_USAGE, std::string("\"") + key + "\" is missing");
    // A reference into the request and not a copy, so that the wipe reaches the request's own
    // buffer.
    std::string &held = found->get_ref<std::string &>();
    const auto wipe = [&] {
        // The bytes are overwritten before clear(), which sets the length to zero but need not
        // touch the characters.
        WipeSecret(held.data(), held.size());
        held.clear();
    };
    try {
        // The text has to be built before the wipe, since it is read from the same buffer.
        // Afterwards the member is an empty string, so a handler can take a password out of the
        // request once.
        korvane::Text password{std::string_view(held)};
        wipe();
        return password;
    } catch (const korvane::ErrorInfo &error) {
        // Wiped before fail(), which leaves by throwing.
        wipe();
        fail(EXIT_USAGE, "the password: " + error.context(), "give the password as UTF-8 text");
    }
}

// An operation of the tool's command `name` on the user `text`, which the
// page gives in the escaped form it was shown (a new name: as typed, with
// the command line's escapes).
Operation operation_on(const char *command, const std::string &text, bool new_name = false) {
    // The line number is 0 because no line of a batch or a file stands behind a request of the
    // page.
    return named(command_named(command), 0, text, new_name);
}

// Gives a name twice: "name" is the name itself, "shown" the escaped form that the page displays
// and sends back to name the user.
Json name_json(std::u16string_view name) {
    return {{"name", utf8_keeping_surrogates(name)}, {"shown", escape_name(name)}};
}

// Runs one of the tool's commands on `operation` in the session: its JSON,
// or its failure as the tool words it.
Json perform(korvane::Session &session, const SessionLink &link, Operation &operation) {
    Output out;
    // ok can be set before the command runs: a failure leaves this function by an exception and
    // the document goes with it.
    out.doc = {{"ok", true}, {"command", operation.command->name}};
    try {
        operation.command->perform(link, session, operation, out);
    } catch (const korvane::ErrorInfo &error) {
        const char *doing = operation.command->doing;
        // A row need not have a doing, hence the test for null. With one, the text reads like
        // "renaming user jack".
        throw call_failure(error, (doing != nullptr ? doing : "") + operation.shown_name, link, &operation);
    }
    if (out.doc.contains("user")) out.doc["shown"] = operation.shown_name;
    // A row with a check is a change, and its sentence becomes the message without the line break:
    // "added user jack" and its newline give "added user jack". Without a newline find returns
    // npos and substr keeps the whole text.
    if (operation.command->check != nullptr) out.doc["message"] = out.human.substr(0, out.human.find('\n'));
    return out.doc;
}

// Runs a read of the library, its failure in the tool's words.
template <typename Call>
auto read(const SessionLink &link, const char *call, const std::string &what, Call body) {
    try {
        // decltype names the type of the result without making the call. The result is declared
        // outside the lambda, which assigns it, so its type has to be default-constructible.
        decltype(body()) result;
        traced_call(link, call, [&] { result = body(); });
        return result;
    } catch (const korvane::ErrorInfo &error) {
        throw call_failure(error, what + " failed", link, nullptr);
    }
}

std::vector<korvane::User> users_of(korvane::Session &session, const SessionLink &link) {
    return read(link, "user-list", "listing users", [&] { return session.users(); });
}

std::vector<korvane::Right> rights_of(korvane::Session &session, const SessionLink &link, std::u16string_view name) {
    return read(link, "rights", "reading the rights of " + escape_name(name),
                [&] { return session.rights(korvane::Text{name}); });
}

// TARGET, 16 hex digits, not all zero; LEVEL 0 to the library's highest.
korvane::Right right_of(const Json &entry) {
    const std::string hint = "give TARGET as 16 hexadecimal digits (not all zero) and LEVEL as 0, 1 or 2";
    // Each contains() stands before the [] on the same key, since [] on a const object with a
    // missing key is undefined in this JSON library. is_number_integer refuses 1.0 and "1" as
    // levels.
    if (!entry.is_object() || !entry.contains("target") || !entry["target"].is_string() || !entry.contains("level") ||
        !entry["level"].is_number_integer())
        fail(EXIT_USAGE, "a rights entry is not {\"target\": TARGET, \"level\": LEVEL}", hint);
    korvane::Right right;
    try {
        right.target = korvane::target_from_hex(entry["target"].get<std::string>());
    } catch (const korvane::ErrorInfo &error) {
        fail(EXIT_USAGE, echoed(entry["target"].get<std::string>()) + ": " + error.context(), hint);
    }
    if (std::all_of(right.target.begin(), right.target.end(), [](std::uint8_t b) { return b == 0; }))
        fail(EXIT_USAGE, "the all-zero target names no target", hint);
    // The level is checked as a long long before it is narrowed: 256 would turn into 0 in a
    // uint8_t and pass as a valid level.
    const long long level = entry["level"].get<long long>();
    if (level < 0 || level > korvane::MAX_RIGHTS_LEVEL) fail(EXIT_USAGE, "the level must be 0, 1 or 2", hint);
    right.level = static_cast<std::uint8_t>(level);
    return right;
}

std::vector<korvane::Right> rights_list_of(const Json &in) {
    std::vector<korvane::Right> rights;
    const auto found = in.find("rights");
    // No list and an empty list mean the same to users_add: it then makes no call to set rights.
    if (found == in.end() || found->is_null()) return rights;
    if (!found->is_array()) fail(EXIT_USAGE, "\"rights\" is not a list");
    for (const Json &entry : *found) rights.push_back(right_of(entry));
    if (rights.size() > korvane::RIGHTS_MAX_ENTRIES)
        fail(EXIT_USAGE, "more than " + std::to_string(korvane::RIGHTS_MAX_ENTRIES) +
                             " rights entries, more than one rights table can hold");
    return sorted_rights(std::move(rights));
}

// Folds ASCII letters only. Bytes from 0x80 up stay as they are, so UTF-8 sequences are not
// broken: "JACK" finds "jack", but a capital accented letter does not find its small form. An
// empty part matches any text, which is how a missing filter keeps everything.
bool contains_folded(const std::string &text, const std::string &part) {
    if (part.empty()) return true;
    const auto lower = [](std::string s) {
        // Each byte is taken as unsigned char: as a negative char it would pass the test against
        // 0x80 and reach tolower with a value outside its range.
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(c < 0x80 ? std::tolower(c) : c); });
        return s;
    };
    return lower(text).find(lower(part)) != std::string::npos;
}

// --- the calls ---

Reply session_state(Api &api, Json &) {
    // Does not enter desk.run, so it also answers while nobody is logged in. Login and logout end
    // with it, which gives the page the new state in the same reply.
    Json doc = {{"ok", true},
                {"logged_in", api.desk.logged_in()},
                {"manager", api.desk.manager()},
                {"default_manager", api.desk.default_manager()}};
    return {200, doc};
}

Reply log_in(Api &api, Json &in) {
    // Taken first, so the password is already wiped from the request when the manager's name turns
    // out to be no string.
    const korvane::Text password = password_of(in, "password");
    // The desk returns a refused login as a value instead of throwing it, so the reply is made
    // here and not in api_call.
    if (const std::optional<Failure> failure = api.desk.log_in(text_of(in, "manager"), password))
        return failure_reply(*failure);
    return session_state(api, in);
}

Reply log_out(Api &api, Json &in) {
    api.desk.log_out();
    return session_state(api, in);
}

Reply users_list(Api &api, Json &in) {
    const std::string filter = text_of(in, "filter");
    Json list = Json::array();
    api.desk.run([&](korvane::Session &session, const SessionLink &link) {
        // The filter is matched against the escaped name, the form that the page displays.
        for (const korvane::User &user : users_of(session, link))
            if (contains_folded(escape_name(user.name), filter)) list.push_back(name_json(user.name));
    });
    return {200, {{"ok", true}, {"command", "users list"}, {"users", list}}};
}

Reply rights_show(Api &api, Json &in) {
    Operation operation = operation_on("rights show", text_of(in, "name"));
    Json doc;
    api.desk.run([&](korvane::Session &session, const SessionLink &link) { doc = perform(session, link, operation); });
    return {200, doc};
}

Reply servers_list(Api &api, Json &) {
    Json list = Json::array();
    api.desk.run([&](korvane::Session &session, const SessionLink &link) {
        for (const korvane::Server &server :
             read(link, "server-list", "listing servers", [&] { return session.servers(); })) {
            Json entry = name_json(server.name);
            entry["value1"] = server.value1;
            entry["value2"] = server.value2;
            list.push_back(entry);
        }
    });
    return {200, {{"ok", true}, {"command", "servers list"}, {"servers", list}}};
}

Reply version(Api &api, Json &) {
    Operation operation;
    // The version names no user, so the operation is built by hand instead of by operation_on;
    // shown_name stays empty and adds nothing to a failure's text.
    operation.command = &command_named("version");
    Json doc;
    api.desk.run([&](korvane::Session &session, const SessionLink &link) { doc = perform(session, link, operation); });
    return {200, doc};
}

Reply users_add(Api &api, Json &in) {
    Operation add = operation_on("users add", text_of(in, "name"), true);
    add.password.emplace(password_of(in, "password"));
    // The false stands where the command line passes allow_empty_password; the API offers no such
    // choice.
    check_password(*add.password, false, add.shown_name);
    // The rights are parsed before the session is entered, so a bad entry ends the request before
    // the user is added. The name is again taken as a new one, as typed, because it comes from the
    // same field as above.
    Operation set = operation_on("rights set", text_of(in, "name"), true);
    set.rights = rights_list_of(in);
    Json doc;
    api.desk.run([&](korvane::Session &session, const SessionLink &link) {
        doc = perform(session, link, add);
        // The rights are a second call, made after the add has succeeded; if it fails, the reply
        // is its failure although the user exists by then. With no rights the call is left out,
        // and so is "rights" in the reply.
        if (!set.rights.empty()) doc["rights"] = perform(session, link, set)["rights"];
    });
    return {200, doc};
}

Reply users_rename(Api &api, Json &in) {
    Operation operation = operation_on("users rename", text_of(in, "name"));
    take_name(text_of(in, "new_name"), "the new name", *operation.command, true, operation.new_name,
              operation.shown_new_name);
    Json doc;
    api.desk.run([&](korvane::Session &session, const SessionLink &link) { doc = perform(session, link, operation); });
    // perform() puts the old name's display form in "shown", so the new one is added under its own
    // key.
    doc["new_shown"] = operation.shown_new_name;
    return {200, doc};
}

Reply users_passwd(Api &api, Json &in) {
    Operation operation = operation_on("users passwd", text_of(in, "name"));
    operation.password.emplace(password_of(in, "password"));
    check_password(*operation.password, false, operation.shown_name);
    Json doc;
    api.desk.run([&](korvane::Session &session, const SessionLink &link) { doc = perform(session, link, operation); });
    return {200, doc};
}

Reply users_delete(Api &api, Json &in) {
    Operation operation = operation_on("users delete", text_of(in, "name"));
    Json doc;
    api.desk.run([&](korvane::Session &session, const SessionLink &link) { doc = perform(session, link, operation); });
    return {200, doc};
}

// The matrix: a page of users (rows) against a page of the targets that any
// user holds (columns), each cell a level or null for no right. Every
// user's table is read: the manager keeps no index by target.
Reply matrix(Api &api, Json &in) {
    const std::string user_filter = text_of(in, "user_filter");
    const std::string target_filter = text_of(in, "target_filter");
    const std::size_t users_from = count_of(in, "users_from", 0, korvane::RIGHTS_MAX_ENTRIES * 1024);
    const std::size_t users_count = count_of(in, "users_count", PAGE_DEFAULT, PAGE_MAX);
    const std::size_t targets_from = count_of(in, "targets_from", 0, SIZE_MAX / 2);
    const std::size_t targets_count = count_of(in, "targets_count", PAGE_DEFAULT, PAGE_MAX);
    std::vector<std::pair<korvane::User, std::vector<korvane::Right>>> table;
    api.desk.run([&](korvane::Session &session, const SessionLink &link) {
        for (korvane::User &user : users_of(session, link)) {
            // One read for each user: three users cost four calls, the list and three tables. The
            // read has to come before the next line, which moves the user and its name away.
            std::vector<korvane::Right> rights = rights_of(session, link, user.name);
            table.emplace_back(std::move(user), std::move(rights));
        }
    });
    // The set drops targets that several users hold and orders them by their bytes, so a column
    // keeps its place from page to page as long as the targets held stay the same.
    std::set<std::array<std::uint8_t, 8>> every;
    for (const auto &[user, rights] : table)
        for (const korvane::Right &right : rights) every.insert(right.target);
    std::vector<std::array<std::uint8_t, 8>> targets;
    const auto label_of = [&](const std::array<std::uint8_t, 8> &target) {
        const auto found = api.labels.find(target);
        return found == api.labels.end() ? std::string() : found->second;
    };
    // A target stays when its hex digits or its label contain the filter. One without a label is
    // judged by its digits alone, as the empty label contains no filter text.
    for (const auto &target : every)
        if (contains_folded(korvane::target_to_hex(target), target_filter) ||
            contains_folded(label_of(target), target_filter))
            targets.push_back(target);
    std::vector<std::size_t> rows;
    // Keeps indexes into the table, not copies. The user filter narrows the rows only; the columns
    // still come from the rights of the users it leaves out.
    for (std::size_t i = 0; i < table.size(); ++i)
        if (contains_folded(escape_name(table[i].first.name), user_filter)) rows.push_back(i);

    Json columns = Json::array();
    // An offset past the end gives an empty page, not an error: with 10 targets, targets_from=25
    // is brought down to 10 and no column follows. With 120 targets, an offset of 100 and a count
    // of 50, the page runs from 100 to 120.
    const std::size_t first_target = std::min(targets_from, targets.size());
    const std::size_t end_target = std::min(targets.size(), first_target + targets_count);
    for (std::size_t t = first_target; t < end_target; ++t) {
        Json column = {{"target", korvane::target_to_hex(targets[t])}};
        if (const std::string label = label_of(targets[t]); !label.empty()) {
            column["label"] = label;
            column["label_shown"] = escape(label, Escape::message);
        }
        columns.push_back(column);
    }
    Json lines = Json::array();
    const std::size_t first_row = std::min(users_from, rows.size());
    for (std::size_t r = first_row; r < std::min(rows.size(), first_row + users_count); ++r) {
        const auto &[user, rights] = table[rows[r]];
        Json cells = Json::array();
        // Runs over the same range as the columns, so that the cell at a position belongs to the
        // column at that position.
        for (std::size_t t = first_target; t < end_target; ++t) {
            const auto held = std::find_if(rights.begin(), rights.end(),
                                           [&](const korvane::Right &right) { return right.target == targets[t]; });
            // No entry gives null, which is not the same as an entry with level 0.
            cells.push_back(held == rights.end() ? Json(nullptr) : Json(held->level));
        }
        Json row = name_json(user.name);
        // The size of the user's whole table, including rights outside this page of targets.
        row["count"] = rights.size();
        row["cells"] = cells;
        lines.push_back(row);
    }
    // The totals count what the filters left, and the two offsets are those used after the cut to
    // the end, which may be lower than the ones asked for.
    return {200,
            {{"ok", true},
             {"users_total", rows.size()},
             {"users_from", first_row},
             {"targets_total", targets.size()},
             {"targets_from", first_target},
             {"targets", columns},
             {"rows", lines}}};
}

// Every user's rights table, as the matrix reads them, for a script (and the
// benchmark of the console beside the library calls it makes).
Reply tables(Api &api, Json &) {
    Json users = Json::array();
    // Reads as matrix does but without filters or pages, so the reply grows with the users and
    // their rights.
    api.desk.run([&](korvane::Session &session, const SessionLink &link) {
        for (const korvane::User &user : users_of(session, link)) {
            Json entry = name_json(user.name);
            Json list = Json::array();
            for (const korvane::Right &right : rights_of(session, link, user.name))
                list.push_back({{"target", korvane::target_to_hex(right.target)}, {"level", right.level}});
            entry["rights"] = std::move(list);
            users.push_back(std::move(entry));
        }
    });
    return {200, {{"ok", true}, {"users", std::move(users)}}};
}

// The wanted tables of the users that `in` edits: {"edits": [{"user",
// "target", "level" (null: no right)}], "copies": [{"from", "to"}]} (a
// copy replaces the table of "to" by that of "from" before any edit).
struct Wanted {
    Operation operation;                                 // rights set on the user
    std::vector<std::pair<korvane::Right, bool>> edits;  // an entry, and whether it is removed
    // When set, plan() starts from this user's table instead of the edited user's own.
    std::optional<Operation> copy_from;
};

// Gathers the copies and edits by user, so each user gets one change in the plan. The key is the
// UTF-16 name and not the text of the request, so an escaped and a plain spelling of one name meet
// in the same entry.
std::map<std::u16string, Wanted> wanted_of(const Json &in) {
    std::map<std::u16string, Wanted> wanted;
    const auto entry_of = [&](const std::string &shown) -> Wanted & {
        Operation operation = operation_on("rights set", shown);
        const std::u16string key = operation.name;
        // An entry that exists already is left alone and keeps the operation of its first mention.
        // The returned reference stays valid when more users are added, as a map does not move its
        // nodes.
        auto [at, added] = wanted.try_emplace(key);
        if (added) at->second.operation = std::move(operation);
        return at->second;
    };
    if (in.contains("copies")) {
        if (!in["copies"].is_array()) fail(EXIT_USAGE, "\"copies\" is not a list");
        for (const Json &copy : in["copies"]) {
            if (!copy.is_object()) fail(EXIT_USAGE, "a copy is not {\"from\": NAME, \"to\": NAME}");
            // A second copy onto the same user replaces the first.
            entry_of(text_of(copy, "to")).copy_from = operation_on("rights show", text_of(copy, "from"));
        }
    }
    if (in.contains("edits")) {
        if (!in["edits"].is_array()) fail(EXIT_USAGE, "\"edits\" is not a list");
        for (const Json &edit : in["edits"]) {
            if (!edit.is_object()) fail(EXIT_USAGE, "an edit is not {\"user\", \"target\", \"level\"}");
            const bool removed = edit.contains("level") && edit["level"].is_null();
            Json entry = edit;
            // right_of wants a number as the level, so the copy of the entry gets a 0 in place of
            // null to pass its checks. The flag beside the right carries the removal, and edited()
            // then ignores the level.
            if (removed) entry["level"] = 0;
            entry_of(text_of(edit, "user")).edits.emplace_back(right_of(entry), removed);
        }
    }
    if (wanted.empty()) fail(EXIT_USAGE, "the plan changes nothing: give \"edits\" or \"copies\"");
    return wanted;
}

// Applies the edits in the order given, each first dropping the entry for its target, so the last
// edit of a target wins: level 1 and then null leaves no entry. The table comes by value because
// plan() still compares the result with the original.
std::vector<korvane::Right> edited(std::vector<korvane::Right> rights, const Wanted &wanted) {
    for (const auto &edit : wanted.edits) {
        const korvane::Right &right = edit.first;
        std::erase_if(rights, [&](const korvane::Right &held) { return held.target == right.target; });
        if (!edit.second) rights.push_back(right);
    }
    return sorted_rights(std::move(rights));
}

Json plan_json(const PendingPlan &plan) {
    Json changes = Json::array();
    for (const Change &change : plan.changes) {
        Json entry = change_json(change);
        entry["shown"] = change.shown;
        changes.push_back(entry);
    }
    const std::size_t n = plan.changes.size();
    const std::string summary = n == 0 ? "No changes" : "Plan: " + std::to_string(n) + " to change";
    return {{"id", plan.id}, {"changes", changes}, {"summary", summary}};
}

Reply plan(Api &api, Json &in) {
    std::map<std::u16string, Wanted> wanted = wanted_of(in);
    PendingPlan plan;
    api.desk.run([&](korvane::Session &session, const SessionLink &link) {
        for (auto &[name, want] : wanted) {
            Change change;
            change.name = name;
            change.shown = want.operation.shown_name;
            change.before = sorted_rights(rights_of(session, link, name));
            // A copy reads the source's table as the manager holds it now, not as this plan would
            // leave it. Copying A to B and B to A in one plan therefore swaps the two tables.
            const std::vector<korvane::Right> base =
                want.copy_from ? rights_of(session, link, want.copy_from->name) : change.before;
            change.after = edited(base, want);
            // Checked on the result, since edits that are valid one by one can together add too
            // many entries to a table.
            if (change.after.size() > korvane::RIGHTS_MAX_ENTRIES)
                fail(EXIT_USAGE, "the table of " + change.shown + " would hold more than " +
                                     std::to_string(korvane::RIGHTS_MAX_ENTRIES) + " entries");
            // Both tables are sorted, so this compares their entries and not the order in which
            // the manager sent them. A user whose edits come to nothing is left out, and a plan
            // may end up empty.
            if (change.after == change.before) continue;
            change.kind = change.after.empty() ? ChangeKind::clear_rights : ChangeKind::set_rights;
            plan.changes.push_back(std::move(change));
        }
    });
    plan.id = random_secret();
    // The reply is built before the plan is moved into api.plan.
    const Json doc = {{"ok", true}, {"plan", plan_json(plan)}};
    // The lock is taken after the manager has been read, so a slow read does not hold it. Storing
    // the plan replaces an earlier one, whose id is then no longer accepted.
    std::lock_guard lock(api.plan_mutex);
    api.plan = std::move(plan);
    return {200, doc};
}

// One apply at a time: a second is refused while one runs.
class OneApply {
public:
    explicit OneApply(Api &api) : flag_(api.applying) {
        // exchange sets the flag and tells its old value in one step, so of two requests that
        // arrive together one sees false. When the constructor throws, the destructor does not
        // run, so a refused apply leaves the flag of the running one set.
        if (flag_.exchange(true))
            fail(EXIT_USAGE, "an apply is under way", "wait until it ends, then see the plan again");
    }
    ~OneApply() { flag_ = false; }
    // A copy's destructor would clear the flag while the apply was still running.
    OneApply(const OneApply &) = delete;
    OneApply &operator=(const OneApply &) = delete;

private:
    std::atomic<bool> &flag_;
};

// Carries out the plan last shown, when the manager still holds what it
// showed; one apply at a time.
Reply apply(Api &api, Json &in) {
    // Held before the plan is looked up, so an apply refused here does not use the plan up.
    const OneApply one(api);
    std::optional<PendingPlan> plan;
    {
        std::lock_guard lock(api.plan_mutex);
        if (!api.plan || !same_secret(api.plan->id, text_of(in, "plan")))
            fail(EXIT_USAGE, "no such plan: it was carried out, or another plan was shown since", "see the plan again");
        plan = std::move(api.plan);
        // Moving out of an optional leaves it holding a moved-from plan; the reset is what makes
        // it empty and stops a second apply of the same id.
        api.plan.reset();
    }
    Json results = Json::array();
    std::size_t succeeded = 0;
    std::size_t failed = 0;
    api.desk.run([&](korvane::Session &session, const SessionLink &link) {
        // All users are compared in a loop of their own before the first change, so a difference
        // in the last one still means that nothing was changed. Both sides are sorted, as in
        // plan().
        for (const Change &change : plan->changes)
            if (sorted_rights(rights_of(session, link, change.name)) != change.before)
                fail(EXIT_USAGE,
                     "the manager changed since the plan was shown: the rights of " + change.shown +
                         " are not what the plan showed; nothing was changed",
                     "see the plan again");
        for (const Change &change : plan->changes) {
            Operation operation;
            operation.command = &command_named(change.kind == ChangeKind::clear_rights ? "rights clear" : "rights set");
            operation.name = change.name;
            operation.shown_name = change.shown;
            operation.rights = change.after;
            Json result = {{"line", change_line(change)}};
            try {
                result["result"] = perform(session, link, operation);
                ++succeeded;
            } catch (const Failure &failure) {
                result["result"] = failure_reply(failure).doc;
                ++failed;
                if (failure.exit_code == EXIT_NETWORK) {
                    // The break skips the push below, so the result is added here. Of five changes
                    // with a network failure at the third, two succeeded, one failed and two are
                    // not_run.
                    results.push_back(result);
                    break;
                }
            }
            results.push_back(result);
        }
    });
    const std::size_t total = plan->changes.size();
    // The status is 200 even when changes failed: "ok" and the result of each change tell how it
    // went.
    return {200,
            {{"ok", failed == 0 && succeeded == total},
             {"results", results},
             {"summary",
              {{"changes", total},
               {"succeeded", succeeded},
               {"failed", failed},
               {"not_run", total - succeeded - failed}}}}};
}

// The key path of the first password_file of a state's text ("users.jack.
// password_file", with its line in TOML), "" when it names none or is not
// TOML or JSON at all (read_state then says what is wrong). Looked for
// before the state is read, since reading it checks the file it names.
std::string file_named(const std::string &text, const std::string &format) {
    if (format == "json") {
        const Json doc = Json::parse(text, nullptr, false);
        // With exceptions turned off, a text that is not JSON parses to a discarded value, which
        // is no object and ends here.
        if (!doc.is_object() || !doc.contains("users") || !doc["users"].is_object()) return {};
        for (const auto &[name, user] : doc["users"].items())
            if (user.is_object() && user.contains("password_file")) return "key users." + name + ".password_file";
        return {};
    }
    toml::table root;
    try {
        root = toml::parse(std::string_view(text));
    } catch (const toml::parse_error &) {
        return {};
    }
    // A missing "users", or one that is no table, gives a null pointer here.
    const toml::table *users = root["users"].as_table();
    if (users == nullptr) return {};
    for (const auto &[name, user] : *users)
        if (const toml::table *table = user.as_table())
            if (const toml::node *file = table->get("password_file"))
                return "line " + std::to_string(file->source().begin.line) + ", key users." + std::string(name.str()) +
                       ".password_file";
    return {};
}

// A pasted state, read as the tool reads a state file: written to a private
// temporary folder, read by read_state and removed again; its messages name
// it "the pasted state". It may not name files: the console would read a
// path that a request named.
DesiredState pasted_state(const std::string &text, const std::string &format) {
    if (format != "toml" && format != "json") fail(EXIT_USAGE, "\"format\" is \"toml\" or \"json\"");
    if (const std::string key = file_named(text, format); !key.empty())
        fail(EXIT_USAGE,
             "the pasted state, " + key +
                 ": password_file is refused in a pasted state: the console would read a file that a request named",
             "leave password_file out; the page asks for each new user's password");
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/korvane-console-XXXXXX";
    // mkdtemp replaces the X characters in pattern itself and makes the folder for its owner alone
    // (mode 0700). The path has to be built after this call, when pattern holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr)
        fail(EXIT_OTHER, "cannot make a temporary folder for the pasted state: " + sys::error_text(errno));
    const std::string path = pattern + "/pasted." + format;
    // Removes the file before the folder, since rmdir takes only an empty one. The object exists
    // before the file is written, so it also cleans up when writing or reading throws. It refers
    // to pattern and path, which are declared before it and outlive it.
    struct Removed {
        const std::string &folder, &file;
        ~Removed() {
            std::remove(file.c_str());
            ::rmdir(folder.c_str());
        }
    } removed{pattern, path};
    const auto named_as_pasted = [&](std::string text_of_failure) {
        // Searches again after each replacement, as a message can hold the path more than once;
        // the loop ends because the new words do not contain the path.
        for (auto at = text_of_failure.find(path); at != std::string::npos; at = text_of_failure.find(path))
            text_of_failure.replace(at, path.size(), "the pasted state");
        return text_of_failure;
    };
    try {
        write_whole(path, text);
        DesiredState state = read_state(path, state_format(format, path));
        // These places can turn up in messages after the temporary file is gone, so they are
        // reworded as well as the failures below.
        for (DesiredUser &user : state.users) user.where = named_as_pasted(user.where);
        state.path = "the pasted state";
        return state;
    } catch (Failure &failure) {
        failure.message = named_as_pasted(failure.message);
        failure.hint = named_as_pasted(failure.hint);
        throw;
    }
}

// Every user of the manager with its table, in code-point order, as a plan reads them.
std::vector<CurrentUser> current_users(korvane::Session &session, const SessionLink &link) {
    std::vector<CurrentUser> current;
    for (const korvane::User &user : users_of(session, link))
        current.push_back({user.name, sorted_rights(rights_of(session, link, user.name)), true});
    // Comparing the strings directly would go by UTF-16 units: U+1F600 starts with the unit D83D
    // and would come before U+FF21, though its code point is higher.
    std::sort(current.begin(), current.end(),
              [](const CurrentUser &a, const CurrentUser &b) { return code_point_less(a.name, b.name); });
    return current;
}

// The lines serve as the record of what a plan was: state_apply_streamed compares those of a fresh
// plan with those that were shown.
std::vector<std::string> lines_of(const Plan &plan) {
    std::vector<std::string> lines;
    for (const Change &change : plan.changes) lines.push_back(change_line(change));
    return lines;
}

// Used both to list the passwords the page has to ask for and to demand them at the apply, so the
// two agree.
bool needs_password(const Change &change) {
    return change.kind == ChangeKind::add_user || change.kind == ChangeKind::set_password;
}

// The tool's command that carries out a change of a plan.
const char *command_of(ChangeKind kind) {
    // There is no default, so a compiler that warns about switches can point at a kind added later
    // without a command.
    switch (kind) {
    case ChangeKind::delete_user:
        return "users delete";
    case ChangeKind::add_user:
        return "users add";
    case ChangeKind::set_password:
        return "users passwd";
    case ChangeKind::set_rights:
        return "rights set";
    case ChangeKind::clear_rights:
        return "rights clear";
    }
    return "rights set";
}

struct Route {
    const char *method;
    const char *path;
    Reply (*call)(Api &, Json &);
};

// Both the method and the path have to match. state_apply_streamed has no row because its third
// parameter does not fit the type of call; state_apply stands in for it.
const Route ROUTES[] = {
    {"GET", "/api/session", session_state},
    {"POST", "/api/login", log_in},
    {"POST", "/api/logout", log_out},
    {"GET", "/api/users", users_list},
    {"POST", "/api/users/add", users_add},
    {"POST", "/api/users/rename", users_rename},
    {"POST", "/api/users/passwd", users_passwd},
    {"POST", "/api/users/delete", users_delete},
    {"GET", "/api/rights", rights_show},
    {"GET", "/api/matrix", matrix},
    {"GET", "/api/tables", tables},
    {"POST", "/api/plan", plan},
    {"POST", "/api/apply", apply},
    {"POST", "/api/state/plan", state_plan},
    {"POST", "/api/state/apply", state_apply},
    {"POST", "/api/apply/stop", stop_apply},
    {"GET", "/api/servers", servers_list},
    {"GET", "/api/version", version},
};

}  // namespace

Reply state_plan(Api &api, Json &in) {
    auto pending = std::make_unique<PendingState>();
    const std::string format = text_of(in, "format");
    // The pasted text is read and checked before the session is entered, as TOML when no format is
    // given.
    pending->state = pasted_state(text_of(in, "text"), format.empty() ? "toml" : format);
    // A missing choice is false; a value that is no boolean makes the JSON library throw, which
    // api_call answers as a fault of the request.
    pending->choices.prune = in.value("prune", false);
    pending->choices.reset_passwords = in.value("reset_passwords", false);
    api.desk.run([&](korvane::Session &session, const SessionLink &link) {
        pending->plan = make_plan(pending->state, current_users(session, link), pending->choices);
    });
    const Plan &plan = pending->plan;
    if (plan.users_after > korvane::MAX_USERS)
        fail(EXIT_USAGE,
             "the plan would leave " + std::to_string(plan.users_after) + " users, more than the " +
                 std::to_string(korvane::MAX_USERS) + " a manager's user list holds",
             "list fewer users, or delete those no longer needed (prune)");
    // Kept for the apply, which compares them with a new plan and reports each result under its
    // line.
    pending->lines = lines_of(plan);
    pending->id = random_secret();
    Json changes = Json::array();
    Json passwords = Json::array();
    for (const Change &change : plan.changes) {
        Json entry = change_json(change);
        entry["shown"] = change.shown;
        changes.push_back(entry);
        // The page has to use these shown names as the keys of "passwords", since the apply looks
        // each password up by change.shown.
        if (needs_password(change)) passwords.push_back(change.shown);
    }
    const Json doc = {{"ok", true},
                      {"plan",
                       {{"id", pending->id},
                        {"text", plan_text(plan, false) + unlisted_text(plan)},
                        {"summary", plan_summary(plan)},
                        {"changes", changes},
                        {"unlisted", unlisted_json(plan)},
                        {"passwords_needed", passwords}}}};
    std::lock_guard lock(api.plan_mutex);
    // A state's plan has a place apart from the matrix's plan, so showing one does not drop the
    // other. An earlier state's plan is replaced.
    api.state_plan = std::move(pending);
    return {200, doc};
}

// Carries out the state's plan last shown, in its order, up to the first
// failure; refused, changing nothing, when the manager changed since.
Reply state_apply(Api &api, Json &in) {
    // Without a progress function the results come together in the reply at the end.
    return state_apply_streamed(api, in, nullptr);
}

Reply state_apply_streamed(Api &api, Json &in, const Progress &progress) {
    const OneApply one(api);
    // Cleared once this apply holds the flag: a stop meant for an earlier apply must not end this
    // one, and clearing it sooner could undo a stop asked of an apply still running.
    api.stop_asked = false;
    std::unique_ptr<PendingState> pending;
    {
        std::lock_guard lock(api.plan_mutex);
        if (!api.state_plan || !same_secret(api.state_plan->id, text_of(in, "plan")))
            fail(EXIT_USAGE, "no such plan: it was carried out, or another state's plan was shown since",
                 "see the plan again");
        // Moving the pointer out leaves api.state_plan null, so the id is used up from here on,
        // also when a check below fails; the page then needs a new plan.
        pending = std::move(api.state_plan);
    }
    Json none = Json::object();
    Json &given = in.contains("passwords") ? in["passwords"] : none;
    // The request's passwords are wiped on every path once their texts are taken.
    struct Wiped {
        Json &passwords;
        ~Wiped() {
            if (!passwords.is_object()) return;
            for (auto &item : passwords.items())
                if (item.value().is_string()) {
                    std::string &text = item.value().get_ref<std::string &>();
                    WipeSecret(text.data(), text.size());
                }
        }
    } wiped{given};
    if (!given.is_object()) fail(EXIT_USAGE, "\"passwords\" is not an object of user: password");
    std::vector<Operation> operations;
    // The operations are all built, with their passwords checked, before the session is entered,
    // so a missing password ends the request with nothing changed. They follow the order of the
    // plan's changes, so operations[i] belongs to pending->lines[i].
    for (const Change &change : pending->plan.changes) {
        Operation operation;
        operation.command = &command_named(command_of(change.kind));
        operation.name = change.name;
        operation.shown_name = change.shown;
        operation.rights = change.after;
        if (needs_password(change)) {
            const auto found = given.find(change.shown);
            if (found == given.end() || !found->is_string())
                fail(EXIT_USAGE, "no password for user " + change.shown, "give each new user's password");
            try {
                operation.password.emplace(std::string_view(found->get_ref<const std::string &>()));
            } catch (const korvane::ErrorInfo &error) {
                fail(EXIT_USAGE, "the password of " + change.shown + ": " + error.context());
            }
            check_password(*operation.password, false, change.shown);
        }
        operations.push_back(std::move(operation));
    }
    Json results = Json::array();
    std::size_t applied = 0;
    std::size_t failed = 0;
    bool stopped = false;
    api.desk.run([&](korvane::Session &session, const SessionLink &link) {
        // Makes the plan again from the same state and choices against the manager as it is now,
        // and compares line by line, order included. A change on the manager that leaves the lines
        // the same does not stop the apply.
        if (lines_of(make_plan(pending->state, current_users(session, link), pending->choices)) != pending->lines)
            fail(EXIT_USAGE, "the manager changed since the plan was shown; nothing was changed", "see the plan again");
        for (std::size_t i = 0; i < operations.size(); ++i) {
            // Stopped from the page: no further change starts.
            if (api.stop_asked) {
                stopped = true;
                break;
            }
            Json result = {{"line", pending->lines[i]}};
            bool stop = false;
            try {
                result["result"] = perform(session, link, operations[i]);
                ++applied;
            } catch (const Failure &failure) {
                result["result"] = failure_reply(failure).doc;
                ++failed;
                // A flag and not a break, so that the failed change too has its password dropped,
                // its progress reported and its result listed before the loop ends.
                stop = true;
            }
            // The add and password commands drop the password themselves when they succeed; this
            // covers the change that failed.
            operations[i].password.reset();
            if (progress) progress("change", result);
            results.push_back(result);
            // Any failure ends the run, unlike apply(), which goes on after failures other than a
            // network one.
            if (stop) break;
        }
    });
    const std::size_t total = operations.size();
    // Six changes stopped after two give applied 2, failed 0, not_run 4 and ok false; with a
    // failure at the third they give applied 2, failed 1, not_run 3.
    return {200,
            {{"ok", failed == 0 && !stopped},
             {"results", results},
             {"summary",
              {{"changes", total},
               {"applied", applied},
               {"failed", failed},
               {"not_run", total - applied - failed},
               {"stopped", stopped}}}}};
}

Reply stop_apply(Api &api, Json &) {
    // Read once, so the reply tells the same as what the next line acted on.
    const bool under_way = api.applying;
    // Returns without waiting: state_apply_streamed looks at the flag before each change, so a
    // change already begun runs to its end.
    if (under_way) api.stop_asked = true;
    return {200, {{"ok", true}, {"under_way", under_way}}};
}

// Serves for whole replies and, through its doc, for the result of a single failed change inside
// an apply's list.
Reply failure_reply(const Failure &failure) {
    return {status_of(failure.exit_code), {{"ok", false}, {"error", failure_json(failure)}}};
}

std::optional<Reply> api_call(Api &api, const std::string &method, const std::string &path, Json &in) {
    for (const Route &route : ROUTES) {
        // A known path with another method matches no row either, and the caller gets nullopt, not
        // a failure reply.
        if (path != route.path || method != route.method) continue;
        try {
            return route.call(api, in);
        } catch (const Failure &failure) {
            return failure_reply(failure);
        } catch (const nlohmann::json::exception &error) {
            // This catch has to stand before the one for std::exception, from which the JSON
            // library's exceptions derive. Here they become a 400, in the next catch a 500.
            return failure_reply(tool_failure(EXIT_USAGE, std::string("the request's JSON: ") + error.what()));
        } catch (const std::exception &error) {
            return failure_reply(tool_failure(EXIT_OTHER, error.what()));
        }
    }
    return std::nullopt;
}

}  // namespace cli::console
