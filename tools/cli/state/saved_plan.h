// A plan saved by `diff --out PLAN` and carried out by `apply PLAN`: for each
// manager it covers, its address, the users and rights tables read from it
// and the changes, as JSON with a format key of its own ("korvane_plan") and
// a checksum that tells a hand edit. No password stands in it: the users to
// be made take theirs from the sources of the day that it is applied.
#pragma once

#include "state/plan.h"
#include "state/state.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cli {

inline constexpr int SAVED_PLAN_FORMAT = 1;

// One manager's part of a saved plan, read back.
struct SavedSite {
    std::string site;               // the inventory's name of the site; "" for a plan of one manager
    std::string manager;            // the manager as given when the plan was made
    std::string address;            // the address the plan was read from
    std::vector<CurrentUser> read;  // what the plan read: every user, with the rights tables it read
    DesiredState wanted;            // the users that the changes make, re-password or set
    Plan plan;                      // the changes, pointing into `wanted`
};

// One manager's part, as it is written.
nlohmann::ordered_json saved_site_json(const std::string &site, const std::string &manager, const std::string &address,
                                       const std::string &state, const std::vector<CurrentUser> &read,
                                       const Plan &plan);
// The whole file's text: the format key, the sites' parts and the checksum.
std::string saved_plan_text(const nlohmann::ordered_json &sites);

// The sites' parts of a saved plan, checked (format, checksum); nullopt when
// the file is no saved plan (a state file). A plan that is cut short, edited,
// or of another format is refused with EXIT_USAGE, naming the file.
std::optional<nlohmann::ordered_json> read_saved_plan(const std::string &path);
// One site's part as records; a fault names the file and the key.
std::unique_ptr<SavedSite> load_saved_site(const nlohmann::ordered_json &part, const std::string &path,
                                           std::size_t index);

// The users whose state on the manager differs from what the plan read:
// "alice (rights)", "bob (added)", "carl (deleted)". Empty when it holds
// what the plan read.
std::vector<std::string> changed_since(const SavedSite &saved, const std::vector<CurrentUser> &now);

}  // namespace cli
