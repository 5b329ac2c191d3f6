// A saved plan across the sites of an inventory: one file whose parts are
// the sites' own plans, checked against the inventory, handed to each site's
// child as a file of its own, and gathered from the children of a diff.
#include "state/site_plans.h"
#include "failure.h"
#include "output/escape.h"
#include "system/system.h"

#include <algorithm>
#include <cstdio>

namespace cli {

// Splits a plan for several sites into one file a site, and joins such files into one plan. For an
// apply, saved_parts must accept the parts before write_site_plans uses them; planned_deletions
// collects the deletions from the loaded records, and SiteFiles removes the files written when it
// goes out of scope. For a diff, gather_plan reads the sites' files back, removes them and writes
// the joined plan. Both directions take the file names from here: plan.json and the site north
// give plan.json.north.
std::string site_file(const std::string &path, const Site &site) {
    return path + "." + site.name;
}

std::vector<std::unique_ptr<SavedSite>> saved_parts(const Json &parts, const std::vector<Site> &sites,
                                                    const StateOptions &options) {
    const std::string &path = options.file;
    // Both options act while a plan is being made, so with a finished one they are refused rather
    // than silently ignored.
    if (options.prune || options.reset_passwords)
        fail(EXIT_USAGE,
             "--prune and --reset-passwords make a plan; the saved plan " + path + " already holds its changes");
    std::vector<std::unique_ptr<SavedSite>> saved;
    // All parts are loaded before the first is compared, so a fault inside a part is reported
    // ahead of a mismatch with the inventory.
    for (std::size_t i = 0; i < parts.size(); ++i) saved.push_back(load_saved_site(parts[i], path, i));
    const std::string hint =
        "make the plan with `korvane diff FILE --managers INVENTORY --out PLAN` for this inventory";
    if (saved.size() == 1 && saved[0]->site.empty())
        fail(EXIT_USAGE, path + " is a plan for one manager; apply it without --managers", hint);
    for (const Site &site : sites) {
        const auto found =
            std::find_if(saved.begin(), saved.end(), [&](const auto &part) { return part->site == site.name; });
        if (found == saved.end())
            fail(EXIT_USAGE,
                 path + ": the plan covers no site " + site.name + " of " + options.managers + "; the plan is refused",
                 hint);
        // Compared as text, so the same machine written another way, by name instead of by address
        // for instance, is refused too.
        if ((*found)->manager != site.manager)
            fail(EXIT_USAGE,
                 path + ": the plan was made for site " + site.name + " at " +
                     escape((*found)->manager, Escape::message) + ", and " + options.managers + " gives " +
                     site.manager + "; the plan is refused",
                 hint);
    }
    // The loop has shown that each site of the inventory has a part; the count finds parts left
    // over. With north and south in the inventory and north, south and east in the plan, the loop
    // passes, and 3 against 2 is refused here.
    if (saved.size() != sites.size())
        fail(EXIT_USAGE,
             path + ": the plan covers sites that " + options.managers + " does not name; the plan is refused", hint);
    return saved;
}

SiteFiles::~SiteFiles() {
    for (const std::string &path : paths) sys::remove_file(path);
}

// Reads "site" from the raw parts without testing that it is there, so they must have passed
// saved_parts, whose loading demands that member.
void write_site_plans(const Json &parts, const std::vector<Site> &sites, const std::string &path, SiteFiles &files) {
    for (const Site &site : sites)
        for (const Json &part : parts)
            if (part["site"] == site.name) {
                Json own = part;
                // null makes the part a plan of one manager. saved_plan_text then gives the file
                // its own checksum, since the one of the whole plan covers all the parts together.
                own["site"] = nullptr;
                // Recorded before it is written, so that ~SiteFiles knows the name even when the
                // write fails.
                files.paths.push_back(site_file(path, site));
                write_whole(files.paths.back(), saved_plan_text(Json::array({own})));
            }
}

namespace {

std::string users_counted(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " user" : " users");
}

}  // namespace

void SiteDeletions::add(const Site &site, const std::vector<std::string> &names) {
    // A site without deletions leaves no trace in either text, so both stay empty as long as no
    // site deletes a user.
    if (names.empty()) return;
    const std::string where = site.name + " (" + site.manager + ")";
    listing += (listing.empty() ? "" : "; ") + where + ":";
    for (std::size_t i = 0; i < names.size(); ++i) listing += (i == 0 ? " " : ", ") + names[i];
    what += (what.empty() ? "" : ", ") + users_counted(names.size()) + " on " + where;
    users += names.size();
}

SiteDeletions planned_deletions(const std::vector<std::unique_ptr<SavedSite>> &saved, const std::vector<Site> &sites) {
    // The sites are listed in the inventory's order, whatever order their parts have in the plan.
    SiteDeletions deletions;
    for (const Site &site : sites)
        for (const auto &part : saved)
            if (part->site == site.name) {
                std::vector<std::string> names;
                for (const Change &change : part->plan.changes)
                    if (change.kind == ChangeKind::delete_user) names.push_back(change.shown);
                deletions.add(site, names);
            }
    return deletions;
}

void gather_plan(const std::vector<SiteOutcome> &runs, const std::string &path, const Globals &globals) {
    Json parts = Json::array();
    std::string missing;
    for (const SiteOutcome &run : runs) {
        const std::string own = site_file(path, *run.site);
        std::optional<Json> part;
        // Without a successful run the file is not read, so one left from earlier is not taken for
        // this site's part.
        if (run.planned) {
            // A refused file counts as a missing part, so that the loop goes on to remove the
            // other sites' files and the message can name every site concerned.
            try {
                part = read_saved_plan(own);
            } catch (const Failure &) {
                part.reset();
            }
        }
        sys::remove_file(own);
        // A site's file must hold exactly one part; its site is then set to the inventory's name,
        // by which saved_parts finds it again.
        if (!part || part->size() != 1) {
            missing += (missing.empty() ? "" : ", ") + run.site->name;
            continue;
        }
        (*part)[0]["site"] = run.site->name;
        parts.push_back((*part)[0]);
    }
    // One missing part is enough for nothing to be written: whatever stood at path before stays as
    // it was.
    if (!missing.empty()) {
        std::fprintf(stderr, "korvane: the plan is not saved: no plan was read from %s\n",
                     escape(missing, Escape::message).c_str());
        return;
    }
    write_whole(path, saved_plan_text(parts));
    // No part is missing at this point, so the number of runs is also the number of sites in the
    // plan.
    if (!globals.quiet)
        std::fprintf(stderr,
                     "korvane: saved the plan of %zu sites to %s; `korvane apply %s --managers ...` carries it out\n",
                     runs.size(), escape(path, Escape::message).c_str(), escape(path, Escape::message).c_str());
}

}  // namespace cli
