// The commands of accounts kept as a desired state: export, diff and apply,
// on one manager or, with --managers, on every manager of an inventory.
#pragma once

#include "commands/command.h"
#include "settings/settings.h"

#include <string>

namespace CLI {
class App;
}

namespace cli {

// The arguments and options of export, diff and apply.
struct StateOptions {
    Command command = Command::none;
    std::string file;             // FILE of diff and apply
    std::string format;           // --format toml|json ("": from the file name)
    std::string out;              // --out of export: a file, or a folder with --managers
    std::string passwords_file;   // --passwords FILE: NAME<TAB>PASSWORD lines
    std::string generate_file;    // --generate-passwords OUT
    std::string managers;         // --managers INVENTORY
    int parallel = 8;             // --parallel N
    bool prune = false;           // --prune
    bool dry_run = false;         // --dry-run
    bool reset_passwords = false; // --reset-passwords
};

// Adds export, diff and apply to the command line's commands; their callbacks
// set `request.command`.
void add_state_commands(CLI::App &app, Request &request, StateOptions &options);
bool is_state_command(Command command);
// Runs export, diff or apply; returns the exit code (failures before the
// login are thrown as Failure).
int run_state_command(StateOptions options, const Flags &flags, Globals &globals);

} // namespace cli
