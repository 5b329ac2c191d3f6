// Shared parts of the korvane tool: exit codes, failures, secrets, output.
#pragma once

#include <korvane/korvane.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cli {

// Exit codes; docs/cli.md and `korvane --help` list them.
enum ExitCode : int {
    EXIT_OK = 0,         // the command was carried out
    EXIT_REFUSED = 1,    // the manager answered and refused (its status byte)
    EXIT_USAGE = 2,      // bad command line or input; nothing was sent
    EXIT_NETWORK = 3,    // no reply, an unexpected reply, a network fault or --timeout
    EXIT_CONFIG = 4,     // the password key setting or KORVANE_MANAGER is missing or malformed
    EXIT_OTHER = 5,      // an incompatible manager or an unexpected failure of the library
};

// A failure that ends the command: what to print and how to exit.
struct Failure {
    int exit_code = EXIT_OTHER;
    std::string message;            // what went wrong, in one line
    std::optional<std::int32_t> code;  // the library's code or the manager's status, when there is one
    std::string source;             // "library", "manager", "api" or "tool"
    std::string hint;               // what to do
};

[[noreturn]] void fail(int exit_code, std::string message, std::string hint = {});

// Turns an Error of the C++ API into a Failure; `doing` says what the tool was
// doing ("adding user alice") and `manager` names the manager's address.
Failure from_error(const korvane::Error &error, const std::string &doing, const std::string &manager);

// Prints a failure to stderr (and, with --json, a JSON document to stdout).
void print_failure(const Failure &failure, bool json);

// The text of a failure that a deadline ended: printed by the watchdog.
Failure timeout_failure(double seconds, const std::string &manager);

// A secret held in memory, wiped when it goes away.
class Secret {
public:
    Secret() = default;
    // Takes the text and wipes what the moved-from string still holds (a short
    // string keeps its characters in place after a move).
    explicit Secret(std::string &&value) : value_(std::move(value)) { wipe_string(value); }
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    Secret(Secret &&other) noexcept : value_(std::move(other.value_)) { other.clear(); }
    // Wipes a string's whole buffer, not only its current length.
    static void wipe_string(std::string &text) noexcept;
    Secret &operator=(Secret &&other) noexcept;
    ~Secret() { clear(); }
    const std::string &value() const noexcept { return value_; }
    void clear() noexcept;

private:
    std::string value_;
};

// The first line of a file (without its line end); fails with EXIT_USAGE
// when the file cannot be read.
Secret read_secret_file(const std::string &path, const std::string &what);
// The first line of standard input.
Secret read_secret_stdin(const std::string &what);
// Asks on the terminal (/dev/tty) without echo; fails with EXIT_USAGE and
// `hint` when the process has no terminal.
Secret prompt_secret(const std::string &prompt, const std::string &what, const std::string &hint);

// Command-line settings shared by every command.
struct Globals {
    std::string manager;          // --manager, else KORVANE_MANAGER
    bool manager_from_env = false;
    std::string password_file;    // --password-file
    bool json = false;
    bool no_prompt = false;
    double timeout = 10.0;        // seconds; 0 waits for ever
};

// What a successful command prints.
struct Output {
    nlohmann::ordered_json doc;           // the --json document
    std::string human;            // the text for people
};

// The commands and their arguments, as the command line gave them.
enum class Command {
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
};

struct Request {
    Command command = Command::version;
    std::string name;                  // NAME
    std::string new_name;              // NEWNAME of users rename
    std::string new_password_file;     // --new-password-file of users add/passwd
    bool password_stdin = false;       // --password-stdin of users add/passwd
    bool allow_empty_password = false; // --allow-empty-password of users add/passwd
    std::vector<std::string> entries;  // TARGET:LEVEL... of rights set
    std::string entries_file;          // --file of rights set
};

// Runs one command; throws Failure.
Output run(const Globals &globals, const Request &request);

// Aligned columns: a header row and data rows, widths by characters.
std::string table(const std::vector<std::string> &header, const std::vector<std::vector<std::string>> &rows);

// The watchdog: a thread that prints `failure` and ends the process with
// EXIT_NETWORK when it stays armed for longer than `seconds` (0: never).
void arm_watchdog(double seconds, const Failure &failure, bool json);
void disarm_watchdog();

} // namespace cli
