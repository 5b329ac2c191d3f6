// Many managers: an inventory (TOML, one table per site with its manager and
// optionally its profile, time-out, state file and administrator password file) and the runs of export,
// diff or apply on each site in a child process of its own, since the
// library keeps one session per process.
#pragma once

#include "settings/settings.h"
#include "state/options.h"

#include <string>
#include <vector>

namespace cli {

inline constexpr int MAX_PARALLEL = 64;

struct Site {
    std::string name;    // the table's key; also the name of its export file
    std::string where;   // "FILE, line N, key NAME" for messages
    std::string manager; // an IPv4 address or a host name
    std::string profile; // "" when none
    std::string timeout; // seconds as given, "" when none
    std::string state;   // the site's own state file, from the inventory's folder; "" when none
    std::string admin_password_file; // the site's administrator password, from the inventory's folder; "" when none
};

// Reads and checks an inventory; a fault throws a Failure with EXIT_USAGE
// that names the file, the line and the key.
std::vector<Site> read_inventory(const std::string &path);

// Checks, before any login, that `folder` is a folder that export can write
// into ("" is the current one); with `make`, makes it (only its owner may use
// it) when missing. A fault throws a Failure with EXIT_USAGE.
void check_export_folder(const std::string &folder, bool make);

// Runs the command on every site of --managers: at most --parallel at once,
// one block a site in the inventory's order, a table of outcomes. The exit
// code is that of the first site in the inventory's order that did not
// succeed, 0 when all did (130 or 143 when a signal stopped the run).
int run_inventory(const StateOptions &options, const Flags &flags, Globals &globals);

} // namespace cli
