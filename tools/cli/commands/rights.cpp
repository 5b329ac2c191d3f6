// rights show, set and clear: their arguments, the TARGET:LEVEL entries
// and the files that hold them, and each call in the session with what it
// prints; rights who: the users whose tables name a target, on one manager
// or on each of --managers.
#include "command_line/grammar.h"
#include "commands/arguments.h"
#include "commands/rows.h"
#include "failure.h"
#include "names/names.h"
#include "output/escape.h"
#include "output/table.h"
#include "secrets/secrets.h"
#include "session/run.h"
#include "settings/settings.h"
#include "state/state_commands.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace cli {

namespace {

// TARGET:LEVEL, the target as 16 hexadecimal digits, the level 0, 1 or 2.
korvane::Right parse_entry(const std::string &text, const std::string &where) {
    const std::string hint = "give each entry as TARGET:LEVEL, TARGET 16 hexadecimal digits (not all zero), "
                             "LEVEL 0, 1 or 2, for example 00112233aabbccdd:1";
    const auto colon = text.find(':');
    if (colon == std::string::npos) fail(EXIT_USAGE, where + echoed(text) + " is not TARGET:LEVEL", hint);
    korvane::Right right;
    try {
        right.target = korvane::target_from_hex(std::string_view(text).substr(0, colon));
    } catch (const korvane::ErrorInfo &error) {
        fail(EXIT_USAGE, where + echoed(text) + ": " + error.context(), hint);
    }
    if (std::all_of(right.target.begin(), right.target.end(), [](std::uint8_t b) { return b == 0; }))
        fail(EXIT_USAGE, where + echoed(text) + ": the all-zero target names no target", hint);
    const std::string level = text.substr(colon + 1);
    if (level != "0" && level != "1" && level != "2")
        fail(EXIT_USAGE, where + echoed(text) + ": the level must be 0, 1 or 2", hint);
    right.level = static_cast<std::uint8_t>(level[0] - '0');
    return right;
}

void check_count(std::size_t count, const std::string &where) {
    if (count > korvane::RIGHTS_MAX_ENTRIES)
        fail(EXIT_USAGE, where + "more than " + std::to_string(korvane::RIGHTS_MAX_ENTRIES) +
                             " rights entries, more than one rights table can hold");
}

// The lines of a text with their numbers; blank lines and lines whose first
// non-blank character is '#' are left out.
std::vector<std::pair<std::size_t, std::string>> content_lines(const std::string &text) {
    std::vector<std::pair<std::size_t, std::string>> lines;
    std::size_t start = 0;
    for (std::size_t number = 1; start < text.size(); ++number) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] != '#') lines.emplace_back(number, std::move(line));
        start = end + 1;
    }
    return lines;
}

// rights set --from FILE: lines NAME TARGET:LEVEL..., as the command line takes them.
std::vector<Operation> rights_from(const Request &request, Origin &origin) {
    take_stdin(request.from_file, origin, "--from -");
    const Secret text = read_text_file(request.from_file, "the rights to set");
    const std::string shown = shown_path(request.from_file);
    std::vector<Operation> operations;
    for (const auto &[number, line] : content_lines(text.value())) {
        const std::string where = shown + ", line " + std::to_string(number) + ": ";
        std::vector<std::string> words;
        try {
            words = split_words(line);
        } catch (const std::invalid_argument &error) {
            fail(EXIT_USAGE, where + error.what());
        }
        if (words.empty()) continue;
        if (words.size() < 2)
            fail(EXIT_USAGE, where + "no TARGET:LEVEL entry after the name",
                 "write each line as NAME TARGET:LEVEL...; \"korvane rights clear NAME\" empties a table");
        Operation operation;
        try {
            operation = named(*request.command, origin.in_batch ? origin.line : number, words[0]);
        } catch (Failure &failure) {
            failure.message = where + failure.message;
            throw;
        }
        for (std::size_t i = 1; i < words.size(); ++i) operation.rights.push_back(parse_entry(words[i], where));
        check_count(operation.rights.size(), where);
        operations.push_back(std::move(operation));
    }
    if (operations.empty()) fail(EXIT_USAGE, shown + " sets no rights", "write each line as NAME TARGET:LEVEL...");
    return operations;
}

// The entries of a rights file: one TARGET:LEVEL a line.
std::vector<korvane::Right> entries_file(const std::string &path, Origin &origin) {
    take_stdin(path, origin, "--file -");
    const Secret text = read_text_file(path, "rights entries");
    std::vector<korvane::Right> rights;
    for (const auto &[number, line] : content_lines(text.value())) {
        const auto first = line.find_first_not_of(" \t");
        const auto last = line.find_last_not_of(" \t");
        rights.push_back(parse_entry(line.substr(first, last - first + 1),
                                     path + ", line " + std::to_string(number) + ": "));
        check_count(rights.size(), path + ": ");
    }
    return rights;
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

} // namespace

void rights_name_options(CLI::App &command, Request &request, bool) {
    command.add_option("NAME", request.name, "the user's name")->required();
}

void rights_set_options(CLI::App &command, Request &request, bool) {
    command.add_option("NAME", request.name, "the user's name");
    command
        .add_option("ENTRIES", request.entries, "TARGET:LEVEL entries: TARGET 16 hexadecimal digits, LEVEL 0, 1 or 2")
        ->type_name("TARGET:LEVEL");
    command
        .add_option("--file", request.entries_file,
                    "read further TARGET:LEVEL entries from FILE, one a line ('#' starts a comment)")
        ->type_name("FILE");
    command
        .add_option("--from", request.from_file,
                    "set the tables of FILE, lines NAME TARGET:LEVEL... ('#' starts a comment)")
        ->type_name("FILE");
}

std::vector<Operation> rights_name_prepare(const Request &request, Origin &origin) {
    std::vector<Operation> operations;
    operations.push_back(named(*request.command, origin.line, request.name));
    return operations;
}

std::vector<Operation> rights_set_prepare(const Request &request, Origin &origin) {
    if (!request.from_file.empty()) {
        if (!request.name.empty() || !request.entries.empty() || !request.entries_file.empty())
            no_from(request, "rights set");
        return rights_from(request, origin);
    }
    if (request.name.empty())
        fail(EXIT_USAGE, "rights set needs a NAME, or --from FILE", "see \"korvane help rights set\"");
    std::vector<Operation> operations;
    operations.push_back(named(*request.command, origin.line, request.name));
    Operation &operation = operations.back();
    if (!request.entries_file.empty()) operation.rights = entries_file(request.entries_file, origin);
    for (const std::string &text : request.entries) operation.rights.push_back(parse_entry(text, ""));
    if (operation.rights.empty())
        fail(EXIT_USAGE, "rights set needs at least one TARGET:LEVEL entry",
             "give entries on the command line or with --file; \"korvane rights clear NAME\" empties a table");
    check_count(operation.rights.size(), "");
    return operations;
}

void rights_show_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out) {
    const korvane::Text name{std::u16string_view(operation.name)};
    std::vector<korvane::Right> rights;
    traced_call(link, operation.command->call, [&] { rights = session.rights(name); });
    out.doc["user"] = utf8_keeping_surrogates(operation.name);
    out.doc["rights"] = rights_json(rights);
    out.human = rights_table(rights, !link.globals.no_header);
}

void rights_set_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out) {
    const korvane::Text name{std::u16string_view(operation.name)};
    traced_call(link, operation.command->call, [&] { session.set_rights(name, operation.rights); });
    out.doc["user"] = utf8_keeping_surrogates(operation.name);
    out.doc["rights"] = rights_json(operation.rights);
    out.human = "set " + std::to_string(operation.rights.size()) + " rights " +
                (operation.rights.size() == 1 ? "entry" : "entries") + " for " + operation.shown_name + "\n";
}

void rights_clear_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out) {
    const korvane::Text name{std::u16string_view(operation.name)};
    traced_call(link, operation.command->call, [&] { session.clear_rights(name); });
    out.doc["user"] = utf8_keeping_surrogates(operation.name);
    out.human = "cleared the rights of " + operation.shown_name + "\n";
}

std::string rights_check(const std::string &shown) { return "\"korvane rights show " + shown + "\""; }

void rights_who_options(CLI::App &command, Request &request, bool in_batch) {
    command.add_option("TARGET", request.state.target, "the target: 16 hexadecimal digits")->required();
    if (in_batch) return;
    command
        .add_option("--managers", request.state.managers, "ask every manager of INVENTORY, each in a process of its own")
        ->type_name("INVENTORY");
    command.add_option("--parallel", request.state.parallel, "with --managers, at most N managers at once (default 8)")
        ->type_name("N");
}

std::vector<Operation> rights_who_prepare(const Request &request, Origin &) {
    const std::string hint = "give the target as 16 hexadecimal digits, for example 00112233aabbccdd";
    Operation operation;
    operation.command = request.command;
    korvane::Right right;
    try {
        right.target = korvane::target_from_hex(request.state.target);
    } catch (const korvane::ErrorInfo &error) {
        fail(EXIT_USAGE, echoed(request.state.target) + ": " + error.context(), hint);
    }
    operation.rights.push_back(right);
    operation.shown_name = korvane::target_to_hex(right.target);
    std::vector<Operation> operations;
    operations.push_back(std::move(operation));
    return operations;
}

// Every user's table is read: the manager keeps no index by target.
void rights_who_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out) {
    const std::array<std::uint8_t, 8> &target = operation.rights.front().target;
    std::vector<korvane::User> users;
    traced_call(link, "user-list", [&] { users = session.users(); });
    nlohmann::ordered_json holders = nlohmann::ordered_json::array();
    std::vector<std::vector<std::string>> rows;
    for (const korvane::User &user : users) {
        const korvane::Text name{std::u16string_view(user.name)};
        std::vector<korvane::Right> rights;
        traced_call(link, operation.command->call, [&] { rights = session.rights(name); });
        for (const korvane::Right &right : rights)
            if (right.target == target) {
                holders.push_back({{"user", utf8_keeping_surrogates(user.name)}, {"level", right.level}});
                rows.push_back({escape_name(user.name), std::to_string(right.level)});
            }
    }
    out.doc["target"] = operation.shown_name;
    out.doc["holders"] = holders;
    out.human = table({"USER", "LEVEL"}, rows, !link.globals.no_header);
}

int rights_who_run(const Invocation &run) {
    if (run.request.state.managers.empty()) return run_operations(run);
    StateOptions options = run.request.state;
    options.command = run.request.command;
    options.work = StateWork::rights_who;
    Origin origin;
    (void)rights_who_prepare(run.request, origin); // the target checked before any login
    return run_state_command(options, run.flags, run.globals);
}

} // namespace cli
