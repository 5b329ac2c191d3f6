// The plan: what would make a manager's accounts match a desired state, in
// the order it is carried out (deletes, adds, passwords, rights), and how a
// reviewer reads it: one block a user, the manager's users that the state
// leaves out, and a summary.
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
    bool rights_read = false;           // whether `rights` was read
};

enum class ChangeKind { delete_user, add_user, set_password, set_rights, clear_rights };

struct Change {
    ChangeKind kind = ChangeKind::add_user;
    std::u16string name;
    std::string shown;
    std::vector<korvane::Right> before;  // the rights table as it is (delete_user, set_rights, clear_rights)
    std::vector<korvane::Right> after;  // as it is to be
    const DesiredUser *user = nullptr;  // the state's entry (all but delete_user)
};

struct Plan {
    std::vector<Change> changes;
    std::vector<std::u16string> unlisted;  // the manager's users that the state leaves out
    bool unlisted_deleted = false;         // and the plan deletes them
    std::size_t unchanged = 0;             // listed users that need nothing
    std::size_t users_after = 0;           // the size of the user list once the plan has run
};

struct PlanChoices {
    bool prune = false;           // delete the manager's users that the state leaves out
    bool reset_passwords = false; // give listed users that exist a password again
};

// Whether the plan deletes the users that the state leaves out: --prune, or
// the state's unlisted = "delete".
bool deletes_unlisted(const DesiredState &state, const PlanChoices &choices);

// The plan for `current` (every user of the manager, with the rights of
// those the state lists, and of all when it deletes those it leaves out) to
// become `state`.
Plan make_plan(const DesiredState &state, const std::vector<CurrentUser> &current, const PlanChoices &choices);

// The plan as a reviewer reads it: a block a user, in the order the changes
// run ("+ user dana" with its rights beneath, "- user erin" with the rights
// it had, "~ user frank" with each entry added, changed and removed), the
// users not in the file, and the summary line. With `colour`, additions
// are green, changes yellow and deletions red (ANSI escapes).
std::string plan_text(const Plan &plan, bool colour);
// The block of the users not in the file, when the plan keeps them: "3 users
// not in the file; `--prune` would delete them: carl, dave, erin\n"; "" else.
std::string unlisted_text(const Plan &plan);
// The number of users that a plan deletes.
std::size_t deletions(const Plan &plan);
// The JSON form of the users not in the file: {"users": [...], "deleted": bool}.
nlohmann::ordered_json unlisted_json(const Plan &plan);

// "+ user alice", "- user carol", "~ alice password",
// "~ alice rights: +0011223344556677:2 -8899aabbccddeeff:1 0123456789abcdef:1->2".
// What apply prints as each change is carried out, coloured as plan_text.
std::string change_line(const Change &change);
std::string change_line(const Change &change, bool colour);
nlohmann::ordered_json change_json(const Change &change);
// "Plan: 2 to add, 1 to change, 1 to delete; 4 listed users unchanged", or
// "No changes: 4 listed users unchanged".
std::string plan_summary(const Plan &plan);
nlohmann::ordered_json plan_summary_json(const Plan &plan);

} // namespace cli
