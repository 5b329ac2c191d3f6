// A saved plan across the sites of an inventory (apply PLAN --managers, diff
// --managers --out PLAN): its parts checked against the inventory before any
// login, each site's part in a file of its own beside the plan (PLAN.SITE)
// for the site's child, and the parts that diff's children saved gathered
// into one plan.
#pragma once

#include "settings/settings.h"
#include "state/inventory.h"
#include "state/options.h"
#include "state/saved_plan.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace cli {

// A site's own file beside a plan: PLAN.SITE.
std::string site_file(const std::string &path, const Site &site);

// The parts of a saved plan, checked before any login: the plan must cover
// exactly the inventory's sites, each at its manager; a fault names the file.
std::vector<std::unique_ptr<SavedSite>> saved_parts(const nlohmann::ordered_json &parts, const std::vector<Site> &sites,
                                                    const StateOptions &options);

// The files of the sites' parts, removed when the run ends.
struct SiteFiles {
    std::vector<std::string> paths;
    SiteFiles() = default;
    SiteFiles(const SiteFiles &) = delete;
    SiteFiles &operator=(const SiteFiles &) = delete;
    ~SiteFiles();
};
// Writes each site's part as a plan of one manager, PLAN.SITE.
void write_site_plans(const nlohmann::ordered_json &parts, const std::vector<Site> &sites, const std::string &path,
                      SiteFiles &files);

// What the sites' applies would delete, for the one question before any
// child starts: "north (192.0.2.10): carl, dave; south (...): erin" and
// "2 users on north (192.0.2.10), 1 user on south (...)".
struct SiteDeletions {
    std::string listing, what;
    std::size_t users = 0;

    void add(const Site &site, const std::vector<std::string> &names);
};
SiteDeletions planned_deletions(const std::vector<std::unique_ptr<SavedSite>> &saved, const std::vector<Site> &sites);

// How a site's diff ended: whether it saved its part (it exited 0 or 6).
struct SiteOutcome {
    const Site *site = nullptr;
    bool planned = false;
};
// diff --out PLAN on many managers: each site's child saved its part as
// PLAN.SITE; they make one plan, written only when every site gave its part
// (the parts are removed either way).
void gather_plan(const std::vector<SiteOutcome> &runs, const std::string &path, const Globals &globals);

}  // namespace cli
