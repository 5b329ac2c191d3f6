// The commands of accounts kept as a desired state: export, diff and apply,
// on one manager or, with --managers, on every manager of an inventory; and
// what they need of the tool's session machinery (session.cpp).
#pragma once

#include "cli.h"

#include <functional>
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

// The manager's session as a command of this kind sees it.
struct SessionLink {
    const Globals &globals;
    std::string address; // dotted form of the address in use
};

// The administrator's password, from its sources in their order (session.cpp).
Secret read_admin_password(const Globals &globals);
// Resolves the manager, checks the key setting, reads the administrator's
// password, logs in and runs `body`; logs out on every path, also when
// `body` throws. A failed login is printed and its exit code returned.
int with_session(const Globals &globals, Command command,
                 const std::function<int(korvane::Session &, const SessionLink &)> &body);
// A failed call as the tool reports it; `operation` says what was being
// changed, for the hint on checking a change whose outcome is unknown.
Failure call_failure(const korvane::ErrorInfo &error, const std::string &what, const SessionLink &link,
                     const Operation *operation);
// Runs one call, with --verbose a line about it on stderr.
void traced_call(const SessionLink &link, const char *call, const std::function<void()> &body);

} // namespace cli
