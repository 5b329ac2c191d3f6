// The commands: as a command line or a batch line gives them, and the
// operations they become inside the session.
#pragma once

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

struct Globals;

// The commands, as a command line or a batch line gives them.
enum class Command {
    none,
    users_list,
    users_add,
    users_rename,
    users_passwd,
    users_delete,
    rights_show,
    rights_set,
    rights_clear,
    servers_list,
    version,
    key_new,
    key_check,
    state_export, // export, diff and apply: state/state_commands.h
    state_diff,
    state_apply,
    batch,
    help,
};

const char *command_name(Command command);
// True for the commands that change something on the manager.
bool changes_manager(Command command);
// True for the commands whose JSON document is {ok, results, summary} (those
// that take NAME..., --from or a batch), whatever the number of results.
bool prints_results(Command command);
// The member of a list command's document that holds its entries ("users"),
// each a line of its own with --output jsonl; nullptr for other commands.
const char *list_member(Command command);

struct Request {
    Command command = Command::none;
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
};

// Where a request comes from, for its checks and its messages.
struct Origin {
    std::size_t line = 0;     // the batch line, 0 on the command line
    bool in_batch = false;    // a line of a batch
    bool stdin_taken = false; // standard input is already read by another file option or the batch
};

// One call to make inside the session, checked and with its secrets read.
struct Operation {
    Command command = Command::version;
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

// Builds the command words and options of every command into `app`, writing
// into `request`; `in_batch` leaves out what a batch line may not hold.
void add_commands(CLI::App &app, Request &request, bool in_batch);

// Checks a request and turns it into operations, reading its files and the
// secrets they hold; a password to be typed is marked `ask_password`.
std::vector<Operation> prepare(const Request &request, Origin &origin);
// Asks on the terminal for the password of an operation marked `ask_password`.
void ask_new_password(const Globals &globals, Operation &operation);

// Parses a batch text into operations; a fault names its line and throws Failure.
std::vector<Operation> parse_batch(const std::string &text, bool on_stdin);

// The key commands: key new FILE writes a new random key; key check says
// whether the key setting is usable. Both return the exit code.
int make_key(const Globals &globals, const std::string &path);
int check_key(const Globals &globals);

} // namespace cli
