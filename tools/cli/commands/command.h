// A command of the tool as one row of the command table (commands/table.cpp):
// its words, its help, its options and the functions that run it, and what
// those functions are given and give.
#pragma once

#include "state/options.h"

#include <korvane/korvane.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace cli {

struct Command;
struct Flags;
struct Globals;
struct SessionLink;
class Reporter;

// A command as the command line or a batch line gives it.
struct Request {
    const Command *command = nullptr;  // the row CLI11 selected; null when no command is given
    std::string name;                  // NAME
    std::vector<std::string> names;    // NAME... of users delete, COMMAND... of help
    std::string new_name;              // NEWNAME of users rename
    std::string new_password_file;     // --new-password-file of users add/passwd
    bool password_stdin = false;       // --password-stdin of users add/passwd
    bool allow_empty_password = false; // --allow-empty-password of users add/passwd
    std::vector<std::string> entries;  // TARGET:LEVEL... of rights set
    std::string entries_file;          // --file of rights set
    std::string from_file;             // --from of users add and rights set
    std::string batch_file;            // FILE of batch
    std::string key_file;              // FILE of key new
    StateOptions state;                // export, diff and apply
};

// Where a request comes from, for its checks and its messages.
struct Origin {
    std::size_t line = 0;     // the batch line, 0 on the command line
    bool in_batch = false;    // a line of a batch
    bool stdin_taken = false; // standard input is already read by another file option or the batch
};

// One call to make inside the session, checked and with its secrets read.
struct Operation {
    const Command *command = nullptr;
    std::size_t line = 0;   // the batch line, 0 when there is none
    std::u16string name;    // the user's name, as it goes to the library
    std::u16string new_name;
    std::string shown_name; // the name as output shows it (escaped)
    std::string shown_new_name;
    std::optional<korvane::Text> password;
    bool ask_password = false;         // the password is to be typed on the terminal
    bool allow_empty_password = false; // --allow-empty-password
    std::vector<korvane::Right> rights;
};

// What a successful operation prints.
struct Output {
    nlohmann::ordered_json doc; // the --json document
    std::string human;          // the text for people
};

// A run of the command that the command line selected.
struct Invocation {
    CLI::App &app; // the command line's grammar, for help
    const Request &request;
    const Flags &flags;
    Globals &globals;
};

// One row of the command table. Every command has a name, its help and a
// run; the commands that run as operations in one administrator session
// (users, rights, servers, version) fill the columns after `run`.
struct Command {
    const char *name; // the command words, as the command line and the JSON "command" give them: "users add"
    const char *help; // what it does, one line, as the help of its command word lists it
    bool in_batch = false;        // a batch line may hold it
    bool before_settings = false; // runs before the global options are checked, printing its own failures (help)
    // Adds its arguments and options to its CLI11 command, writing into the
    // request; `in_batch` leaves out what a batch line may not hold. Null: none.
    void (*options)(CLI::App &command, Request &request, bool in_batch) = nullptr;
    // Runs it; returns the exit code. A Failure it throws is printed in the
    // format of --output and ends in its exit code.
    int (*run)(const Invocation &run) = nullptr;

    // Checks the request and turns it into operations, reading its files and
    // the secrets they hold; a password to be typed is marked `ask_password`.
    std::vector<Operation> (*prepare)(const Request &request, Origin &origin) = nullptr;
    // Makes the operation's call in the session (throws korvane::Error) and
    // fills `out`, which holds {"ok": true, "command": NAME} when it is called.
    void (*perform)(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out) = nullptr;
    const char *call = nullptr;  // the call's name in --verbose lines: "add"
    const char *doing = nullptr; // what the tool is doing, for messages, the user's name after it: "adding user "
    // The member of its document that holds a list's entries ("users"), each
    // a line of its own with --output jsonl; null for a command that lists nothing.
    const char *list_member = nullptr;
    // Its JSON document is {ok, results, summary} (a command that takes
    // NAME..., --from, or a batch), whatever the number of results.
    bool results = false;
    // For a command that changes the manager: the command that shows whether
    // a change whose outcome is unknown was made, for the user `shown`
    // ("\"korvane users list\""). Null for a command that only reads.
    std::string (*check)(const std::string &shown) = nullptr;
    // What it prints when no manager is given, in place of a session (version:
    // the library's own); null when it needs a manager.
    void (*without_manager)(const Operation &operation, Reporter &reporter, const Globals &globals) = nullptr;
};

} // namespace cli
