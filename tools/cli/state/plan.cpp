// Making the plan from the state and the manager's accounts, and its lines.
// A pure function of its inputs: no session, no file.
#include "state/plan.h"
#include "names/names.h"

#include "output/escape.h"

#include <algorithm>
#include <map>

namespace cli {

namespace {

const CurrentUser *find_user(const std::vector<CurrentUser> &current, std::u16string_view name) {
    for (const CurrentUser &user : current)
        if (user.name == name) return &user;
    return nullptr;
}

bool listed(const DesiredState &state, std::u16string_view name) {
    return std::any_of(state.users.begin(), state.users.end(),
                       [&](const DesiredUser &user) { return user.name == name; });
}

Change change_of(ChangeKind kind, const DesiredUser &user) {
    Change change;
    change.kind = kind;
    change.name = user.name;
    change.shown = user.shown;
    change.user = &user;
    change.after = user.rights;
    return change;
}

// The rights changes of a table: entries added, removed and with a new level.
struct RightsDelta {
    std::vector<korvane::Right> added, removed;
    std::vector<std::pair<korvane::Right, std::uint8_t>> relevelled; // the entry as it is, and its new level
};

RightsDelta delta_of(const Change &change) {
    std::map<std::array<std::uint8_t, 8>, std::uint8_t> before, after;
    for (const korvane::Right &right : change.before) before.emplace(right.target, right.level);
    for (const korvane::Right &right : change.after) after.emplace(right.target, right.level);
    RightsDelta delta;
    for (const auto &[target, level] : after) {
        const auto found = before.find(target);
        if (found == before.end()) delta.added.push_back({target, level});
        else if (found->second != level) delta.relevelled.push_back({{target, found->second}, level});
    }
    for (const auto &[target, level] : before)
        if (after.count(target) == 0) delta.removed.push_back({target, level});
    return delta;
}

std::string entry_text(const korvane::Right &right) {
    return korvane::target_to_hex(right.target) + ":" + std::to_string(right.level);
}

Json entries_json(const std::vector<korvane::Right> &rights) {
    Json list = Json::array();
    for (const korvane::Right &right : rights)
        list.push_back({{"target", korvane::target_to_hex(right.target)}, {"level", right.level}});
    return list;
}

std::size_t count_of(const Plan &plan, ChangeKind kind) {
    return static_cast<std::size_t>(std::count_if(plan.changes.begin(), plan.changes.end(),
                                                  [&](const Change &change) { return change.kind == kind; }));
}

std::string counted(std::size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A line in the colour of its sign: '+' green, '~' yellow, '-' red.
std::string painted(const std::string &line, char sign, bool colour) {
    if (!colour) return line;
    const char *start = sign == '+' ? "\x1b[32m" : sign == '-' ? "\x1b[31m" : "\x1b[33m";
    return start + line + "\x1b[0m";
}

// The sign of the block that a user's first change opens.
char block_sign(ChangeKind kind) {
    switch (kind) {
    case ChangeKind::delete_user:
        return '-';
    case ChangeKind::add_user:
        return '+';
    default:
        return '~';
    }
}

// The lines beneath a user's block that one change gives.
void detail_lines(const Change &change, std::vector<std::pair<char, std::string>> &lines) {
    switch (change.kind) {
    case ChangeKind::delete_user:
        for (const korvane::Right &right : change.before) lines.emplace_back('-', "- " + entry_text(right));
        return;
    case ChangeKind::add_user:
        return;
    case ChangeKind::set_password:
        lines.emplace_back('~', "~ password");
        return;
    case ChangeKind::set_rights:
    case ChangeKind::clear_rights:
        break;
    }
    const RightsDelta delta = delta_of(change);
    for (const korvane::Right &right : delta.added) lines.emplace_back('+', "+ " + entry_text(right));
    for (const auto &[right, level] : delta.relevelled)
        lines.emplace_back('~', "~ " + entry_text(right) + " -> " + std::to_string(level));
    for (const korvane::Right &right : delta.removed) lines.emplace_back('-', "- " + entry_text(right));
    // A table that read back with a target twice differs without a changed entry.
    if (delta.added.empty() && delta.removed.empty() && delta.relevelled.empty())
        lines.emplace_back('~', "~ rights table rewritten");
}

// "3 users not in the file; `--prune` would delete them: carl, dave, erin".
std::string unlisted_line(const Plan &plan) {
    std::string line = counted(plan.unlisted.size(), "user", "users") + " not in the file; `--prune` would delete " +
                       (plan.unlisted.size() == 1 ? "it: " : "them: ");
    for (std::size_t i = 0; i < plan.unlisted.size(); ++i) line += (i == 0 ? "" : ", ") + escape_name(plan.unlisted[i]);
    return line;
}

struct BlockCounts {
    std::size_t add = 0, change = 0, remove = 0;
};

BlockCounts block_counts(const Plan &plan) {
    BlockCounts counts;
    std::vector<std::u16string_view> seen;
    for (const Change &change : plan.changes) {
        if (std::find(seen.begin(), seen.end(), change.name) != seen.end()) continue;
        seen.push_back(change.name);
        const char sign = block_sign(change.kind);
        ++(sign == '+' ? counts.add : sign == '-' ? counts.remove : counts.change);
    }
    return counts;
}

} // namespace

bool deletes_unlisted(const DesiredState &state, const PlanChoices &choices) {
    return choices.prune || state.unlisted == Unlisted::delete_them;
}

Plan make_plan(const DesiredState &state, const std::vector<CurrentUser> &current, const PlanChoices &choices) {
    Plan plan;
    plan.unlisted_deleted = deletes_unlisted(state, choices);
    std::vector<Change> deletes, adds, passwords, rights;
    for (const CurrentUser &user : current)
        if (!listed(state, user.name)) {
            plan.unlisted.push_back(user.name);
            if (!plan.unlisted_deleted) continue;
            Change change;
            change.kind = ChangeKind::delete_user;
            change.name = user.name;
            change.shown = escape_name(user.name);
            change.before = user.rights;
            deletes.push_back(std::move(change));
        }
    for (const DesiredUser &user : state.users) {
        const CurrentUser *existing = find_user(current, user.name);
        bool needed = false;
        if (existing == nullptr) {
            adds.push_back(change_of(ChangeKind::add_user, user));
            needed = true;
        } else if (choices.reset_passwords) {
            passwords.push_back(change_of(ChangeKind::set_password, user));
            needed = true;
        }
        // A new user starts with an empty table.
        const std::vector<korvane::Right> before = existing != nullptr ? existing->rights : std::vector<korvane::Right>{};
        if (before != user.rights) {
            Change change = change_of(user.rights.empty() ? ChangeKind::clear_rights : ChangeKind::set_rights, user);
            change.before = before;
            rights.push_back(std::move(change));
            needed = true;
        }
        if (!needed) ++plan.unchanged;
    }
    plan.users_after = current.size() - deletes.size() + adds.size();
    for (std::vector<Change> *part : {&deletes, &adds, &passwords, &rights})
        for (Change &change : *part) plan.changes.push_back(std::move(change));
    return plan;
}

std::string change_line(const Change &change, bool colour) {
    return painted(change_line(change), block_sign(change.kind), colour);
}

std::string change_line(const Change &change) {
    switch (change.kind) {
    case ChangeKind::delete_user: return "- user " + change.shown;
    case ChangeKind::add_user: return "+ user " + change.shown;
    case ChangeKind::set_password: return "~ " + change.shown + " password";
    case ChangeKind::set_rights:
    case ChangeKind::clear_rights: break;
    }
    const RightsDelta delta = delta_of(change);
    std::string line = "~ " + change.shown + " rights:";
    for (const korvane::Right &right : delta.added) line += " +" + entry_text(right);
    for (const korvane::Right &right : delta.removed) line += " -" + entry_text(right);
    for (const auto &[right, level] : delta.relevelled) {
        line += ' ';
        line += korvane::target_to_hex(right.target);
        line += ':';
        line += std::to_string(right.level);
        line += "->";
        line += std::to_string(level);
    }
    // A table that read back with a target twice differs without a changed entry.
    if (delta.added.empty() && delta.removed.empty() && delta.relevelled.empty()) line += " rewritten";
    return line;
}

Json change_json(const Change &change) {
    static const char *const kinds[] = {"delete_user", "add_user", "set_password", "set_rights", "clear_rights"};
    Json doc = {{"change", kinds[static_cast<int>(change.kind)]},
                {"user", utf8_keeping_surrogates(change.name)},
                {"line", change_line(change)}};
    if (change.kind == ChangeKind::set_rights || change.kind == ChangeKind::clear_rights) {
        const RightsDelta delta = delta_of(change);
        Json relevelled = Json::array();
        for (const auto &[right, level] : delta.relevelled)
            relevelled.push_back({{"target", korvane::target_to_hex(right.target)}, {"from", right.level}, {"to", level}});
        doc["added"] = entries_json(delta.added);
        doc["removed"] = entries_json(delta.removed);
        doc["relevelled"] = relevelled;
        doc["rights"] = entries_json(change.after);
    }
    if (change.kind == ChangeKind::delete_user) doc["rights"] = entries_json(change.before);
    return doc;
}

std::string plan_summary(const Plan &plan) {
    const std::string unchanged =
        std::to_string(plan.unchanged) + " listed " + (plan.unchanged == 1 ? "user" : "users") + " unchanged";
    if (plan.changes.empty()) return "No changes: " + unchanged;
    const BlockCounts counts = block_counts(plan);
    return "Plan: " + std::to_string(counts.add) + " to add, " + std::to_string(counts.change) + " to change, " +
           std::to_string(counts.remove) + " to delete; " + unchanged;
}

std::string plan_text(const Plan &plan, bool colour) {
    std::string text;
    for (std::size_t i = 0; i < plan.changes.size(); ++i) {
        const Change &first = plan.changes[i];
        // A user's changes stand together: the block of its first change
        // gathers those of the later phases.
        bool opened_before = false;
        for (std::size_t j = 0; j < i && !opened_before; ++j) opened_before = plan.changes[j].name == first.name;
        if (opened_before) continue;
        const char sign = block_sign(first.kind);
        text += painted(std::string(1, sign) + " user " + first.shown, sign, colour) + '\n';
        std::vector<std::pair<char, std::string>> lines;
        for (std::size_t j = i; j < plan.changes.size(); ++j)
            if (plan.changes[j].name == first.name) detail_lines(plan.changes[j], lines);
        for (const auto &[line_sign, line] : lines) text += "    " + painted(line, line_sign, colour) + '\n';
    }
    return text + unlisted_text(plan) + plan_summary(plan) + '\n';
}

std::string unlisted_text(const Plan &plan) {
    return plan.unlisted.empty() || plan.unlisted_deleted ? std::string() : unlisted_line(plan) + '\n';
}

std::size_t deletions(const Plan &plan) {
    return count_of(plan, ChangeKind::delete_user);
}

Json unlisted_json(const Plan &plan) {
    Json users = Json::array();
    for (const std::u16string &name : plan.unlisted) users.push_back(utf8_keeping_surrogates(name));
    return {{"users", users}, {"deleted", plan.unlisted_deleted}};
}

Json plan_summary_json(const Plan &plan) {
    return {{"add", count_of(plan, ChangeKind::add_user)},
            {"change", block_counts(plan).change},
            {"delete", count_of(plan, ChangeKind::delete_user)},
            {"passwords", count_of(plan, ChangeKind::set_password)},
            {"rights", count_of(plan, ChangeKind::set_rights) + count_of(plan, ChangeKind::clear_rights)},
            {"unchanged", plan.unchanged},
            {"unlisted", plan.unlisted.size()},
            {"pending", !plan.changes.empty()}};
}

} // namespace cli
