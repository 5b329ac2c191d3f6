// The plan: what would make a manager's accounts match a desired state, in
// the order it is carried out (deletes, adds, passwords, rights), and how a
// reviewer reads it: one line a change and a summary.
#pragma once

#include "state/state.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace cli {

// A user as the manager holds it.
struct CurrentUser {
    std::u16string name;
    std::vector<korvane::Right> rights; // ordered; read only when a plan or an export needs it
};

enum class ChangeKind { delete_user, add_user, set_password, set_rights, clear_rights };

struct Change {
    ChangeKind kind = ChangeKind::add_user;
    std::u16string name;
    std::string shown;
    std::vector<korvane::Right> before; // the rights table as it is (set_rights, clear_rights)
    std::vector<korvane::Right> after;  // as it is to be
    const DesiredUser *user = nullptr;  // the state's entry (all but delete_user)
};

struct Plan {
    std::vector<Change> changes;
    std::size_t unchanged = 0;   // listed users that need nothing
    std::size_t users_after = 0; // the size of the user list once the plan has run
};

struct PlanChoices {
    bool prune = false;           // delete the manager's users that the state leaves out
    bool reset_passwords = false; // give listed users that exist a password again
};

// The plan for `current` (every user of the manager, with the rights of
// those the state lists) to become `state`.
Plan make_plan(const DesiredState &state, const std::vector<CurrentUser> &current, const PlanChoices &choices);

// "+ user alice", "- user carol", "~ alice password",
// "~ alice rights: +0011223344556677:2 -8899aabbccddeeff:1 0123456789abcdef:1->2".
std::string change_line(const Change &change);
nlohmann::ordered_json change_json(const Change &change);
// "2 to add, 1 to delete, 1 password to set, 3 rights tables to set; 4 unchanged".
std::string plan_summary(const Plan &plan);
nlohmann::ordered_json plan_summary_json(const Plan &plan);

} // namespace cli
