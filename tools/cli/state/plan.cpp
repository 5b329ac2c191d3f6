// Making the plan from the state and the manager's accounts, and its lines.
// A pure function of its inputs: no session, no file.
#include "state/plan.h"
#include "names/names.h"

#include "output/escape.h"

#include <algorithm>
#include <map>

namespace cli {

namespace {

using Json = nlohmann::ordered_json;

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

} // namespace

Plan make_plan(const DesiredState &state, const std::vector<CurrentUser> &current, const PlanChoices &choices) {
    Plan plan;
    std::vector<Change> deletes, adds, passwords, rights;
    if (choices.prune)
        for (const CurrentUser &user : current)
            if (!listed(state, user.name)) {
                Change change;
                change.kind = ChangeKind::delete_user;
                change.name = user.name;
                change.shown = escape_name(user.name);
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
    return doc;
}

std::string plan_summary(const Plan &plan) {
    const std::size_t tables = count_of(plan, ChangeKind::set_rights) + count_of(plan, ChangeKind::clear_rights);
    return counted(count_of(plan, ChangeKind::add_user), "user", "users") + " to add, " +
           std::to_string(count_of(plan, ChangeKind::delete_user)) + " to delete, " +
           counted(count_of(plan, ChangeKind::set_password), "password", "passwords") + " to set, " +
           counted(tables, "rights table", "rights tables") + " to set; " + std::to_string(plan.unchanged) +
           " listed " + (plan.unchanged == 1 ? "user" : "users") + " unchanged";
}

Json plan_summary_json(const Plan &plan) {
    return {{"add", count_of(plan, ChangeKind::add_user)},
            {"delete", count_of(plan, ChangeKind::delete_user)},
            {"passwords", count_of(plan, ChangeKind::set_password)},
            {"rights", count_of(plan, ChangeKind::set_rights) + count_of(plan, ChangeKind::clear_rights)},
            {"unchanged", plan.unchanged},
            {"pending", !plan.changes.empty()}};
}

} // namespace cli
