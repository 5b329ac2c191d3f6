// The commands: check the arguments, gather the secrets, then one
// administrator session with the manager under the watchdog.
#include "cli.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include <unistd.h>

namespace cli {

namespace {

// There is no default label, so a compiler that warns about switches can point at an enumerator
// left out here. The text goes into the "command" field of the result; "?" comes back only for a
// value that matches no case.
const char *command_name(Command command) {
    switch (command) {
    case Command::users_list: return "users list";
    case Command::users_add: return "users add";
    case Command::users_rename: return "users rename";
    case Command::users_passwd: return "users passwd";
    case Command::users_delete: return "users delete";
    case Command::rights_show: return "rights show";
    case Command::rights_set: return "rights set";
    case Command::rights_clear: return "rights clear";
    case Command::servers_list: return "servers list";
    case Command::version: return "version";
    }
    return "?";
}

// A name as the manager sent it may hold control characters; people see a '?'
// for each, so a name can never drive the terminal.
std::string printable(const std::string &text) {
    std::string out = text;
    for (char &c : out) {
        // Where char is signed, bytes from 0x80 up are negative and would all test below 0x20. The
        // cast keeps the bytes of a UTF-8 letter from turning into question marks.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return out;
}

// Runs a check of the C++ API and turns its refusal into a usage failure.
template <typename Check>
void check_argument(Check check) {
    try {
        check();
    } catch (const korvane::Error &error) {
        fail(EXIT_USAGE, error.context(), "see \"korvane COMMAND --help\"");
    }
}

// Puts the library's own name rule in front of the session, so a bad name ends as a usage failure
// before any password is asked for. `what` tells the library which argument to name, such as "the
// new name".
void check_name(const std::string &name, const char *what) {
    check_argument([&] { korvane::validate_name(korvane::Text(name), what); });
}

// TARGET:LEVEL, the target as 16 hexadecimal digits, the level 0, 1 or 2.
korvane::Right parse_entry(const std::string &text, const std::string &where) {
    // `where` is put in front of each message: "PATH, line N: " for an entry from a file, empty
    // for one from the command line. The steps below rely on fail() not returning, since each one
    // uses what the check before it has established.
    const std::string hint = "give each entry as TARGET:LEVEL, TARGET 16 hexadecimal digits (not all zero), "
                             "LEVEL 0, 1 or 2, for example 00112233aabbccdd:1";
    // The first colon splits the entry. A second colon lands in the level, so
    // "00112233aabbccdd:1:2" gives the level "1:2" and is refused below.
    const auto colon = text.find(':');
    if (colon == std::string::npos) fail(EXIT_USAGE, where + "\"" + text + "\" is not TARGET:LEVEL", hint);
    korvane::Right right;
    try {
        right.target = korvane::target_from_hex(std::string_view(text).substr(0, colon));
    } catch (const korvane::Error &error) {
        fail(EXIT_USAGE, where + "\"" + text + "\": " + error.context(), hint);
    }
    bool zero = true;
    // `zero` stays true only while each byte so far is 0, so a single non-zero byte clears it for
    // good.
    for (std::uint8_t byte : right.target) zero = zero && byte == 0;
    if (zero) fail(EXIT_USAGE, where + "\"" + text + "\": the all-zero target names no target", hint);
    const std::string level = text.substr(colon + 1);
    // Comparing whole strings also refuses an empty level, "01", "+1" and "1 ", which a number
    // parser might let through.
    if (level != "0" && level != "1" && level != "2")
        fail(EXIT_USAGE, where + "\"" + text + "\": the level must be 0, 1 or 2", hint);
    // Exactly one digit is left at this point, so the subtraction gives 0 to 2: '2' - '0' is 2.
    right.level = static_cast<std::uint8_t>(level[0] - '0');
    return right;
}

// The entries of a rights file: one TARGET:LEVEL per line; blank lines and
// lines starting with '#' are skipped.
std::vector<korvane::Right> read_entries_file(const std::string &path) {
    std::ifstream in(path);
    if (!in) fail(EXIT_USAGE, "cannot read rights entries from " + path + ": " + std::strerror(errno));
    std::vector<korvane::Right> rights;
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number in a message is the
        // line's place in the file, starting at 1.
        ++number;
        // The carriage return is in the set so that a file with CRLF line ends reads the same:
        // getline removes only the newline. A line of nothing but these characters counts as
        // blank.
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        // A character outside the set was found above, so this search finds one too. For two
        // spaces, "00112233aabbccdd:1" and a carriage return, first is 2 and last is 19, which
        // gives a length of 18: the bare entry.
        const auto last = line.find_last_not_of(" \t\r");
        rights.push_back(parse_entry(line.substr(first, last - first + 1),
                                     path + ", line " + std::to_string(number) + ": "));
        // Tested inside the loop so that an overlong file stops at the first entry past the limit
        // instead of being read to its end.
        if (rights.size() > korvane::RIGHTS_MAX_ENTRIES)
            fail(EXIT_USAGE, path + " holds more than " + std::to_string(korvane::RIGHTS_MAX_ENTRIES) +
                                 " entries, more than one rights table can hold");
    }
    return rights;
}

// Entries from the file come first, then those from the command line, each in the order given. A
// target that appears twice is kept twice; nothing here merges entries. An empty result is
// refused, so a file of comments alone cannot pass for a request to empty the table.
std::vector<korvane::Right> gather_entries(const Request &request) {
    std::vector<korvane::Right> rights;
    if (!request.entries_file.empty()) rights = read_entries_file(request.entries_file);
    for (const std::string &text : request.entries) rights.push_back(parse_entry(text, ""));
    if (rights.empty())
        fail(EXIT_USAGE, "rights set needs at least one TARGET:LEVEL entry",
             "give entries on the command line or with --file; \"korvane rights clear NAME\" empties a table");
    // The limit is tested again because the file may fit on its own and still exceed the limit
    // once the command line's entries are added.
    if (rights.size() > korvane::RIGHTS_MAX_ENTRIES)
        fail(EXIT_USAGE, "more than " + std::to_string(korvane::RIGHTS_MAX_ENTRIES) + " rights entries");
    return rights;
}

const std::string KEY_HINT = "set KORVANE_PASSWORD_KEY to the manager's key (48 hexadecimal digits) or "
                             "KORVANE_PASSWORD_KEY_FILE to a file that holds it, not both";

// The library checks the key itself; this early look only spares the user a
// password prompt when no key is set at all.
void check_key_setting() {
    const char *key = std::getenv("KORVANE_PASSWORD_KEY");
    const char *file = std::getenv("KORVANE_PASSWORD_KEY_FILE");
    // A variable that is set but empty counts as not set, so exporting an empty value for one of
    // the two does not clash with the other.
    const bool have_key = key != nullptr && *key != '\0';
    const bool have_file = file != nullptr && *file != '\0';
    if (!have_key && !have_file) fail(EXIT_CONFIG, "no password key is set", KEY_HINT);
    if (have_key && have_file)
        fail(EXIT_CONFIG, "both KORVANE_PASSWORD_KEY and KORVANE_PASSWORD_KEY_FILE are set", KEY_HINT);
}

// The administrator's password: --password-file, KORVANE_ADMIN_PASSWORD, or a
// prompt on the terminal.
Secret admin_password(const Globals &globals) {
    // The sources are tried in order and the first one present wins: with a password file given,
    // the environment variable is not looked at. A variable set to an empty string still counts as
    // given, so no prompt follows.
    if (!globals.password_file.empty()) return read_secret_file(globals.password_file, "the administrator password");
    if (char *value = std::getenv("KORVANE_ADMIN_PASSWORD")) {
        // The order matters: getenv points into the environment itself, so the text must be copied
        // before it is wiped, and wiped before unsetenv drops the pointer to it. Afterwards the
        // variable is gone, so a second call in the same process would go on to the prompt.
        Secret secret{std::string(value)};
        // Scrub the environment copy too, so it leaves this process's memory.
        OPENSSL_cleanse(value, std::strlen(value));
        ::unsetenv("KORVANE_ADMIN_PASSWORD");
        return secret;
    }
    const std::string hint = "give --password-file FILE or set KORVANE_ADMIN_PASSWORD";
    if (globals.no_prompt) fail(EXIT_USAGE, "no administrator password given and --no-prompt forbids asking", hint);
    return prompt_secret("Administrator password for the manager at " + globals.manager + ": ",
                         "the administrator password", hint);
}

// The new password of users add and users passwd.
Secret new_password(const Globals &globals, const Request &request) {
    // `what` names the user in the messages of whichever source is read, so that they cannot be
    // mistaken for messages about the administrator's password.
    const std::string what = "the password of " + request.name;
    Secret secret;
    // run() has already refused the case where both the file and standard input are given, so the
    // order of these two branches never hides a source the user named.
    if (!request.new_password_file.empty()) {
        secret = read_secret_file(request.new_password_file, what);
    } else if (request.password_stdin) {
        secret = read_secret_stdin(what);
    } else {
        const std::string hint = "give --new-password-file FILE or --password-stdin";
        if (globals.no_prompt) fail(EXIT_USAGE, "no password given for " + request.name +
                                                    " and --no-prompt forbids asking", hint);
        secret = prompt_secret("New password for " + request.name + ": ", what, hint);
        // Only a typed password is asked for twice: the terminal prompt is the one source where a
        // slip of the finger would otherwise go unseen. Both copies are compared before anything
        // is sent.
        Secret again = prompt_secret("Repeat the password: ", what, hint);
        if (again.value() != secret.value()) fail(EXIT_USAGE, "the two passwords differ", "type the same password twice");
    }
    // Emptiness has its own test ahead of the library's check, so that an empty file or a bare
    // Enter needs the explicit option and gets a hint that names it.
    if (secret.value().empty() && !request.allow_empty_password)
        fail(EXIT_USAGE, "the password of " + request.name + " is empty",
             "give a password of 6 to 15 characters, or --allow-empty-password for an account without one");
    check_argument([&] { korvane::validate_password(korvane::Text(secret.value()), true, "the password"); });
    return secret;
}

// Keeps the watchdog armed while the session runs, on every path.
struct WatchdogGuard {
    // The failure to report is built now, from the time-out and the manager's address, and handed
    // over when arming, so it needs nothing from the session that may be hanging.
    WatchdogGuard(double seconds, const std::string &manager, bool json) {
        arm_watchdog(seconds, timeout_failure(seconds, manager), json);
    }
    ~WatchdogGuard() { disarm_watchdog(); }
    // A copy would disarm the watchdog when it went out of scope, while the session of the first
    // guard was still running.
    WatchdogGuard(const WatchdogGuard &) = delete;
    WatchdogGuard &operator=(const WatchdogGuard &) = delete;
};

nlohmann::ordered_json rights_json(const std::vector<korvane::Right> &rights) {
    // Made an array explicitly, because a default-constructed JSON value is null: a user without
    // entries must show as [] and not as null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const korvane::Right &right : rights)
        list.push_back({{"target", korvane::target_to_hex(right.target)}, {"level", right.level}});
    return list;
}

std::string rights_table(const std::vector<korvane::Right> &rights) {
    std::vector<std::vector<std::string>> rows;
    for (const korvane::Right &right : rights)
        rows.push_back({korvane::target_to_hex(right.target), std::to_string(right.level)});
    return table({"TARGET", "LEVEL"}, rows);
}

} // namespace

// Works in a fixed order: the arguments, then the key setting, then the secrets, and only then the
// session. A mistake in the arguments thus costs no typed password and no connection. Each case
// fills `doc` for JSON output and `human` for people. Failures leave by exception, so an Output
// that is returned stands for a command that was carried out.
Output run(const Globals &globals, const Request &request) {
    Output out;
    out.doc = {{"ok", true}, {"command", command_name(request.command)}};

    // Without a manager, the library's version can still be told, so this path returns before the
    // key and the password are needed. "manager" is set to null rather than left out, which keeps
    // the same fields as the answer with a manager.
    if (request.command == Command::version && globals.manager.empty()) {
        const std::string library = korvane::api_version();
        out.doc["library"] = library;
        out.doc["manager"] = nullptr;
        out.human = table({"COMPONENT", "VERSION"}, {{"library", library}, {"manager", "(no manager given)"}});
        return out;
    }
    if (globals.manager.empty())
        fail(EXIT_USAGE, "no manager given", "give --manager IPV4 or set KORVANE_MANAGER");
    std::array<std::uint8_t, 4> address{};
    try {
        address = korvane::Session::parse_ipv4(globals.manager);
    } catch (const korvane::Error &error) {
        // The same bad address is a configuration failure when it came from the environment and a
        // usage failure when it was typed, and the message says so in the first case.
        fail(globals.manager_from_env ? EXIT_CONFIG : EXIT_USAGE,
             error.context() + (globals.manager_from_env ? " (from KORVANE_MANAGER)" : ""),
             "give the manager's IPv4 address as four numbers 0-255, for example 127.0.0.1");
    }

    // Everything that can be checked here is checked before a secret is asked for.
    std::vector<korvane::Right> rights;
    switch (request.command) {
    case Command::users_add:
    case Command::users_passwd:
    case Command::users_delete:
    case Command::rights_show:
    case Command::rights_clear: check_name(request.name, "the user name"); break;
    case Command::users_rename:
        check_name(request.name, "the user name");
        check_name(request.new_name, "the new name");
        break;
    case Command::rights_set:
        check_name(request.name, "the user name");
        // Reads and parses the entries now, file included, so that a bad line is reported before
        // the password prompt and before the manager's table is touched.
        rights = gather_entries(request);
        break;
    case Command::users_list:
    case Command::servers_list:
    case Command::version: break;
    }
    if (!request.new_password_file.empty() && request.password_stdin)
        fail(EXIT_USAGE, "--new-password-file and --password-stdin both given", "give one password source");
    check_key_setting();

    // Both secrets are gathered before the watchdog is armed, so the time spent typing does not
    // count against the time-out. `password` stays empty for commands that set none.
    Secret admin = admin_password(globals);
    Secret password;
    if (request.command == Command::users_add || request.command == Command::users_passwd)
        password = new_password(globals, request);

    // Set anew before each call to the manager, so that the handler at the end can say which step
    // failed.
    std::string doing = "logging in";
    try {
        // Declared before the session and so destroyed after it: the session's own clean-up still
        // runs under the watchdog. When an exception leaves the block, the watchdog is disarmed
        // before the handler runs.
        WatchdogGuard watchdog(globals.timeout, globals.manager, globals.json);
        // An optional lets the session be created inside the inner block and outlive it, while the
        // converted password ends with that block.
        std::optional<korvane::Session> session;
        {
            const korvane::Text admin_text(admin.value());
            // The secret is cleared as soon as its converted form exists and before the login,
            // which may block, so it does not stay in memory for the whole session.
            admin.clear();
            session.emplace(address, admin_text);
        }
        const std::string &name = request.name;
        switch (request.command) {
        case Command::users_list: {
            doing = "listing users";
            const std::vector<korvane::User> users = session->users();
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            std::vector<std::vector<std::string>> rows;
            for (const korvane::User &user : users) {
                // The JSON document gets the name exactly as received, so a program can match it;
                // only the table row below goes through printable().
                list.push_back({{"name", user.name_utf8}});
                rows.push_back({printable(user.name_utf8)});
            }
            out.doc["users"] = list;
            out.human = users.empty() ? "no users\n" : table({"NAME"}, rows);
            break;
        }
        case Command::users_add: {
            doing = "adding user " + name;
            // As with the administrator's password, the secret is converted and then cleared
            // before the call. The braces of the case end the converted copy's life before the
            // logout.
            const korvane::Text text(password.value());
            password.clear();
            session->add_user(name, text);
            out.doc["user"] = name;
            out.human = "added user " + name + "\n";
            break;
        }
        case Command::users_rename:
            doing = "renaming user " + name;
            session->rename_user(name, request.new_name);
            out.doc["user"] = name;
            out.doc["new_name"] = request.new_name;
            out.human = "renamed user " + name + " to " + request.new_name + "\n";
            break;
        case Command::users_passwd: {
            doing = "setting the password of " + name;
            const korvane::Text text(password.value());
            password.clear();
            session->set_password(name, text);
            out.doc["user"] = name;
            out.human = "set the password of " + name + "\n";
            break;
        }
        case Command::users_delete:
            doing = "deleting user " + name;
            session->delete_user(name);
            out.doc["user"] = name;
            out.human = "deleted user " + name + "\n";
            break;
        case Command::rights_show: {
            doing = "reading the rights of " + name;
            const std::vector<korvane::Right> table_rights = session->rights(name);
            out.doc["user"] = name;
            out.doc["rights"] = rights_json(table_rights);
            out.human = table_rights.empty() ? name + " has no rights entries\n" : rights_table(table_rights);
            break;
        }
        case Command::rights_set:
            doing = "setting the rights of " + name;
            session->set_rights(name, rights);
            out.doc["user"] = name;
            // Reports the entries that were sent; the table is not read back from the manager.
            out.doc["rights"] = rights_json(rights);
            out.human = "set " + std::to_string(rights.size()) + " rights " +
                        (rights.size() == 1 ? "entry" : "entries") + " for " + name + "\n";
            break;
        case Command::rights_clear:
            doing = "clearing the rights of " + name;
            session->clear_rights(name);
            out.doc["user"] = name;
            out.human = "cleared the rights of " + name + "\n";
            break;
        case Command::servers_list: {
            doing = "listing servers";
            const std::vector<korvane::Server> servers = session->servers();
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            std::vector<std::vector<std::string>> rows;
            for (const korvane::Server &server : servers) {
                list.push_back(
                    {{"name", server.name_utf8}, {"value1", server.value1}, {"value2", server.value2}});
                rows.push_back({printable(server.name_utf8), std::to_string(server.value1),
                                std::to_string(server.value2)});
            }
            // An empty list still appears as [] in the document, while people get a sentence
            // instead of a table with headings only.
            out.doc["servers"] = list;
            out.human = servers.empty() ? "no servers\n" : table({"NAME", "VALUE1", "VALUE2"}, rows);
            break;
        }
        case Command::version: {
            doing = "reading the versions";
            const std::string library = korvane::api_version();
            const std::string manager = session->manager_version();
            out.doc["library"] = library;
            out.doc["manager"] = manager;
            out.human = table({"COMPONENT", "VERSION"}, {{"library", library}, {"manager", manager}});
            break;
        }
        }
        doing = "logging out";
        // The logout has a handler of its own, so its failure does not reach the outer one and
        // turn a finished change into an error. The warning goes to standard error, away from the
        // result.
        try {
            session->logout();
        } catch (const korvane::Error &error) {
            // The command itself was carried out; say so, and mention the logout.
            std::fprintf(stderr, "korvane: warning: %s\n", error.what());
        }
    } catch (const korvane::Error &error) {
        throw from_error(error, doing, globals.manager);
    }
    return out;
}

} // namespace cli
