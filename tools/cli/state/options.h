// The arguments and options of export, diff and apply (and of rights who,
// which shares their runs on many managers), as the command line gives them.
#pragma once

#include <string>

namespace cli {

struct Command;

// What a run of export, diff or apply does with the state.
enum class StateWork {
    export_accounts, // export: write the manager's accounts as a state
    diff,            // diff: print the plan
    apply,           // apply: carry the plan out (print it with --dry-run)
    rights_who,      // rights who TARGET: only its runs on the sites of --managers
};

struct StateOptions {
    const Command *command = nullptr; // the command's row, for its name
    StateWork work = StateWork::diff;
    std::string file;             // FILE of diff and apply
    std::string format;           // --format toml|json ("": from the file name)
    std::string out;              // --out of export (a file, or a folder with --managers), of diff (the plan)
    std::string passwords_file;   // --passwords FILE: NAME<TAB>PASSWORD lines
    std::string generate_file;    // --generate-passwords OUT
    std::string managers;         // --managers INVENTORY
    std::string target;           // TARGET of rights who
    int parallel = 8;             // --parallel N
    bool prune = false;           // --prune
    bool dry_run = false;         // --dry-run
    bool reset_passwords = false; // --reset-passwords
    bool yes = false;             // --yes: the deletions of apply need no question
    bool allow_empty = false;     // --allow-empty: apply may delete every user for a file that lists none
    std::string color = "auto";   // --color auto|always|never
};

} // namespace cli
