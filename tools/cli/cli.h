// Shared parts of the korvane tool: exit codes, failures, secrets, settings,
// the commands as they are given and as they are run, and the output.
#pragma once

#include <korvane/korvane.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace cli {

// Exit codes; `korvane --help` and docs/cli.md list them.
enum ExitCode : int {
    EXIT_OK = 0,      // the command was carried out
    EXIT_REFUSED = 1, // the manager answered and refused (its status byte)
    EXIT_USAGE = 2,   // bad command line or input; nothing was sent
    EXIT_NETWORK = 3, // no reply, an unexpected reply, a network fault or no answer in time
    EXIT_CONFIG = 4,  // a setting (key, time-out, manager, profile) is missing or malformed
    EXIT_OTHER = 5,   // an incompatible manager or an unexpected failure of the library
    EXIT_PENDING = 6, // diff: the manager does not match the state file, changes are pending
};

// The environment variables the tool reads. The first three are the
// library's own settings, which the tool sets for it from flags and profiles.
inline constexpr char VAR_PASSWORD_KEY[] = "KORVANE_PASSWORD_KEY";
inline constexpr char VAR_PASSWORD_KEY_FILE[] = "KORVANE_PASSWORD_KEY_FILE";
inline constexpr char VAR_TIMEOUT_MS[] = "KORVANE_TIMEOUT_MS";
inline constexpr char VAR_ADMIN_PASSWORD[] = "KORVANE_ADMIN_PASSWORD";
inline constexpr char VAR_MANAGER[] = "KORVANE_MANAGER";
inline constexpr char VAR_PROFILE[] = "KORVANE_PROFILE";

// A failure that ends a command: what to print and how to exit.
struct Failure {
    int exit_code = EXIT_OTHER;
    std::string message;              // what went wrong, in one line
    std::optional<std::int32_t> code; // the library's code or the manager's status, when there is one
    std::string source;               // "library", "manager", "api" or "tool"
    std::string hint;                 // what to do
    std::string meaning;              // the code's meaning when it is narrower than the table's text
};

// A failure the tool itself finds (source "tool"); fail throws it.
Failure tool_failure(int exit_code, std::string message, std::string hint = {});
[[noreturn]] void fail(int exit_code, std::string message, std::string hint = {});

// The symbolic name and the meaning of a code, by where it came from
// ("manager" or anything else), from korvane/codes.h.
std::string code_name(std::int32_t code, const std::string &source);
std::string code_text(std::int32_t code, const std::string &source);

// The JSON form of a failure: {"message", "source", "code", "name", "meaning", "hint", "exit_code"}.
nlohmann::ordered_json failure_json(const Failure &failure);
// The text form on stderr: what failed, the code and its meaning, what to do;
// `prefix` goes before the message ("line 4: ").
std::string failure_text(const Failure &failure, const std::string &prefix = {});
// Writes a JSON value on one line or, `pretty`, indented.
std::string dump_json(const nlohmann::ordered_json &doc, bool pretty);
// Writes "korvane: warning: TEXT" on stderr.
void warn(const std::string &text);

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

// The first line of a file (without its line end), or of standard input for
// "-"; fails with EXIT_USAGE when it cannot be read.
Secret read_secret_file(const std::string &path, const std::string &what);
// The first line of standard input.
Secret read_secret_stdin(const std::string &what);
// Asks on the terminal (/dev/tty) without echo; fails with EXIT_USAGE and
// `hint` when the process has no terminal.
Secret prompt_secret(const std::string &prompt, const std::string &what, const std::string &hint);
// Warns on stderr when the regular file open on `fd` can be read by other users.
void warn_if_readable(const std::string &path, int fd);
// The whole text of a file, or of standard input for "-". `private_file`
// requires a regular file that only its owner can read or write (mode 0600
// or stricter), as for a file of passwords; the text is then a Secret's.
Secret read_text_file(const std::string &path, const std::string &what, bool private_file = false);
// A file's text as UTF-8: a leading byte-order mark is dropped, and text in
// UTF-16 (with its mark or without) fails with EXIT_USAGE naming the encoding.
void take_utf8_text(std::string &text, const std::string &shown, const std::string &what);
// The lines of a NAME<TAB>PASSWORD text, as `--passwords` and `users add
// --from` read them: blank lines left out, a "\r\n" end taken as "\n". Calls
// each(number, where, name, password) with `where` "SHOWN, line N" and the
// two fields as views into `text`, which the caller keeps as a Secret; a
// line without a tab fails with EXIT_USAGE naming it.
void for_each_password_line(
    std::string_view text, const std::string &shown,
    const std::function<void(std::size_t, const std::string &, std::string_view, std::string_view)> &each);

// How results are printed: aligned text, one JSON document, or JSON Lines.
enum class Format { table, json, jsonl };

// The settings shared by every command, each already resolved from its flag,
// its environment variable or the profile.
struct Globals {
    std::string manager;        // as given: an IPv4 address or a host name
    std::string manager_origin; // "--manager", "KORVANE_MANAGER" or the profile's path
    std::string password_file;  // --password-file, else the profile's password-file
    std::string timeout_text;   // the time-out for messages ("10 seconds"), "" when none
    long long timeout_ms = 0;   // the library's time-out, 0 when none (or when its setting is malformed)
    Format format = Format::table;
    bool no_prompt = false;
    bool verbose = false;
    bool no_header = false;
    bool keep_going = false;
    bool quiet = false; // no summaries on standard error
};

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
    state_export, // export, diff and apply: state_commands.h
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
    std::size_t line = 0;         // the batch line, 0 on the command line
    bool in_batch = false;        // a line of a batch
    bool stdin_taken = false;     // standard input is already read by another file option or the batch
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

// Splits one line as a shell would (quotes, backslashes, '#' comments); throws
// std::invalid_argument with a reason for an unterminated quote.
std::vector<std::string> split_words(const std::string &line);

// Runs operations in one administrator session; `many` marks a batch or a
// bulk form (failures name their line, a summary on stderr). Returns the exit code.
int run_session(const Globals &globals, Command command, std::vector<Operation> &operations, bool many);

// What a run has done so far: the counts of its summary and the exit code
// of its first failure.
struct Tally {
    std::size_t ran = 0;
    std::size_t succeeded = 0;
    std::size_t failed = 0;
    int exit_code = EXIT_OK;
};

// Prints what a run gives, in the format of --output: each result, each
// failure, and at the end the summary (and, for a JSON document of results,
// the document itself).
class Reporter {
public:
    // `many`: a batch or bulk form, whose failures name their line and whose
    // summary goes to stderr.
    Reporter(const Globals &globals, Command command, bool many);
    void output(const Operation &operation, const Output &out);
    // `operation` is null for a failure before the first command (the login,
    // a setting, a usage error).
    void failure(const Failure &failure, const Operation *operation);
    void summary(const Tally &tally, std::size_t operations);

private:
    const Globals &globals_;
    Command command_;
    bool many_;
    nlohmann::ordered_json results_ = nlohmann::ordered_json::array();
    std::optional<Failure> stopped_; // a failure before the first command
};

// A failure that ends a run before any command, in the format of --output.
void print_failure(const Globals &globals, Command command, const Failure &failure);

// The key commands: key new FILE writes a new random key; key check says
// whether the key setting is usable. Both return the exit code.
int make_key(const Globals &globals, const std::string &path);
int check_key(const Globals &globals);

// What the C++ API's Session would refuse in a name or a password before
// calling the library (not UTF-8, a NUL, out of range), in its words; "" when
// nothing. The tool checks its input with them before the session starts.
std::string name_problem(const korvane::Text &name, const char *what);
std::string password_problem(const korvane::Text &password, bool may_be_empty, const char *what);

// True when a UTF-8 text is in Unicode Normalization Form C (the one place
// that asks the system's Unicode tables).
bool is_nfc(const std::string &utf8);
// Why a text of `units` UTF-16 units does not fit `min` to `max`, saying what
// is counted: "the user name is 16 UTF-16 units long (8 characters, each
// outside the Basic Multilingual Plane taking 2); at most 15 units". Empty
// when it fits.
std::string length_problem(std::u16string_view text, const std::string &what, std::size_t min, std::size_t max);

// What one connection attempt of the tool's own to the manager's port shows,
// bounded by the smaller of the time-out and 3 s: "connection refused: nothing
// listens on ADDR port 9734", "no route to ADDR", "ADDR did not answer within
// N s", or "" when a connection was made.
std::string probe_connection(const std::array<std::uint8_t, 4> &address, long long timeout_ms);

// Text escapes: names show control characters, lone surrogates and the
// backslash as \uXXXX and \\; NAME arguments take the same escapes.
std::string escape_name(std::u16string_view name);
std::u16string unescape_name(const std::string &text, const std::string &what);

// Aligned columns: a header row (left out with `header_row` false) and data
// rows, widths by characters.
std::string table(const std::vector<std::string> &header, const std::vector<std::vector<std::string>> &rows,
                  bool header_row = true);

// The manager's IPv4 address: a dotted address as it stands, else the first
// IPv4 address that the resolver gives for a host name.
std::array<std::uint8_t, 4> resolve_manager(const Globals &globals);

// The global options as given, before they are checked and resolved; the
// table of them is GLOBAL_OPTIONS (usage.cpp).
struct Flags {
    std::string manager;
    std::string password_file;
    std::string timeout; // seconds, as given
    std::string profile;
    std::string config;
    std::string output;
    bool json = false;
    bool no_prompt = false;
    bool no_header = false;
    bool verbose = false;
    bool keep_going = false;
    bool quiet = false;
};
// Checks the flags that need no file and sets them in `globals` (the output
// format and the plain switches).
void take_flags(const Flags &flags, Globals &globals);
// Resolves the settings of flags, environment and profile into `globals` and
// into the library's environment (KORVANE_TIMEOUT_MS, KORVANE_PASSWORD_KEY_FILE).
void resolve_settings(const Flags &flags, Globals &globals);
// A time-out in seconds, from 0 to 86400; `where` names its origin in the
// message of a malformed one ("--timeout", "the profile's timeout").
double parse_timeout(const std::string &text, const std::string &where, int exit_code);

// The command line's grammar beyond CLI11: the global options, and failures
// in the tool's own words.
void add_global_options(CLI::App &app, Flags &flags);
bool is_global_option(const std::string &word);
// A command line or batch line that CLI11 refused, in the tool's words, with
// the nearest known command or option.
Failure parse_failure(CLI::App &app, const std::exception &error);
// A command word with no command after it ("korvane users"): its commands.
Failure missing_command(CLI::App &app);
// The commands under a command word, one a line with what each does.
std::string command_table(const CLI::App &app);

} // namespace cli
