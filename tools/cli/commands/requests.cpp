// The commands as they are given: their words and options, the checks made
// before anything is sent, the secrets they need, and batches of them.
#include "command_line/grammar.h"
#include "commands/command.h"
#include "failure.h"
#include "names/names.h"
#include "output/escape.h"
#include "output/failures.h"
#include "secrets/secrets.h"
#include "settings/settings.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace cli {

const char *command_name(Command command) {
    switch (command) {
    case Command::none: return "";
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
    case Command::key_new: return "key new";
    case Command::key_check: return "key check";
    case Command::batch: return "batch";
    case Command::help: return "help";
    case Command::state_export: return "export";
    case Command::state_diff: return "diff";
    case Command::state_apply: return "apply";
    }
    return "?";
}

bool changes_manager(Command command) {
    switch (command) {
    case Command::users_add:
    case Command::users_rename:
    case Command::users_passwd:
    case Command::users_delete:
    case Command::rights_set:
    case Command::rights_clear: return true;
    default: return false;
    }
}

bool prints_results(Command command) {
    return command == Command::users_add || command == Command::users_delete || command == Command::rights_set ||
           command == Command::batch;
}

const char *list_member(Command command) {
    switch (command) {
    case Command::users_list: return "users";
    case Command::rights_show: return "rights";
    case Command::servers_list: return "servers";
    default: return nullptr;
    }
}

namespace {

// Adds the options through which users add and users passwd take a password.
void add_password_options(CLI::App *command, Request &request, bool in_batch) {
    command->add_option("--new-password-file", request.new_password_file,
                        "read the user's new password from the first line of FILE ('-': standard input)")
        ->type_name("FILE");
    if (!in_batch)
        command->add_flag("--password-stdin", request.password_stdin,
                          "read the user's new password from the first line of standard input");
    command->add_flag("--allow-empty-password", request.allow_empty_password,
                      "accept an empty password (an account without a password)");
}

} // namespace

void add_commands(CLI::App &app, Request &request, bool in_batch) {
    auto set = [&request](Command command) { return [&request, command] { request.command = command; }; };

    CLI::App *users = app.add_subcommand("users", "list, add, rename, re-password and delete user accounts");
    users->add_subcommand("list", "list the manager's users")->callback(set(Command::users_list));
    CLI::App *add = users->add_subcommand("add", "add a user with a password, or many with --from");
    add->add_option("NAME", request.name, "the new user's name (1 to 15 UTF-16 units)");
    add_password_options(add, request, in_batch);
    add->add_option("--from", request.from_file,
                    "add every user of FILE, lines NAME<TAB>PASSWORD; FILE of mode 0600 or stricter")
        ->type_name("FILE");
    add->callback(set(Command::users_add));
    CLI::App *rename = users->add_subcommand("rename", "rename a user");
    rename->add_option("NAME", request.name, "the user's name")->required();
    rename->add_option("NEWNAME", request.new_name, "the new name (1 to 15 UTF-16 units)")->required();
    rename->callback(set(Command::users_rename));
    CLI::App *passwd = users->add_subcommand("passwd", "give a user a new password");
    passwd->add_option("NAME", request.name, "the user's name")->required();
    add_password_options(passwd, request, in_batch);
    passwd->callback(set(Command::users_passwd));
    CLI::App *remove = users->add_subcommand("delete", "delete users");
    remove->add_option("NAME", request.names, "the users' names")->required();
    remove->callback(set(Command::users_delete));

    CLI::App *rights = app.add_subcommand("rights", "show, set and clear a user's rights table");
    CLI::App *show = rights->add_subcommand("show", "show a user's rights table");
    show->add_option("NAME", request.name, "the user's name")->required();
    show->callback(set(Command::rights_show));
    CLI::App *assign = rights->add_subcommand("set", "replace a user's rights table, or many with --from");
    assign->add_option("NAME", request.name, "the user's name");
    assign->add_option("ENTRIES", request.entries,
                       "TARGET:LEVEL entries: TARGET 16 hexadecimal digits, LEVEL 0, 1 or 2")
        ->type_name("TARGET:LEVEL");
    assign->add_option("--file", request.entries_file,
                       "read further TARGET:LEVEL entries from FILE, one a line ('#' starts a comment)")
        ->type_name("FILE");
    assign->add_option("--from", request.from_file,
                       "set the tables of FILE, lines NAME TARGET:LEVEL... ('#' starts a comment)")
        ->type_name("FILE");
    assign->callback(set(Command::rights_set));
    CLI::App *clear = rights->add_subcommand("clear", "empty a user's rights table");
    clear->add_option("NAME", request.name, "the user's name")->required();
    clear->callback(set(Command::rights_clear));

    CLI::App *servers = app.add_subcommand("servers", "the manager's servers");
    servers->add_subcommand("list", "list the manager's servers")->callback(set(Command::servers_list));

    app.add_subcommand("version", "show the library's and the manager's versions")->callback(set(Command::version));
}

std::vector<std::string> split_words(const std::string &line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else if (c == '#' && !in_word) {
            break;
        } else if (c == '\'') {
            const std::size_t end = line.find('\'', i + 1);
            if (end == std::string::npos) throw std::invalid_argument("a single quote is not closed");
            word.append(line, i + 1, end - i - 1);
            i = end;
            in_word = true;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (; j < line.size() && line[j] != '"'; ++j) {
                // Inside double quotes a backslash escapes only " and \, as in a shell.
                if (line[j] == '\\' && j + 1 < line.size() && (line[j + 1] == '"' || line[j + 1] == '\\')) ++j;
                word.push_back(line[j]);
            }
            if (j >= line.size()) throw std::invalid_argument("a double quote is not closed");
            i = j;
            in_word = true;
        } else if (c == '\\') {
            if (i + 1 >= line.size()) throw std::invalid_argument("the line ends in a backslash");
            word.push_back(line[++i]);
            in_word = true;
        } else {
            word.push_back(c);
            in_word = true;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

namespace {

// TARGET:LEVEL, the target as 16 hexadecimal digits, the level 0, 1 or 2.
korvane::Right parse_entry(const std::string &text, const std::string &where) {
    const std::string hint = "give each entry as TARGET:LEVEL, TARGET 16 hexadecimal digits (not all zero), "
                             "LEVEL 0, 1 or 2, for example 00112233aabbccdd:1";
    const auto colon = text.find(':');
    if (colon == std::string::npos) fail(EXIT_USAGE, where + echoed(text) + " is not TARGET:LEVEL", hint);
    korvane::Right right;
    try {
        right.target = korvane::target_from_hex(std::string_view(text).substr(0, colon));
    } catch (const korvane::ErrorInfo &error) {
        fail(EXIT_USAGE, where + echoed(text) + ": " + error.context(), hint);
    }
    if (std::all_of(right.target.begin(), right.target.end(), [](std::uint8_t b) { return b == 0; }))
        fail(EXIT_USAGE, where + "\"" + text + "\": the all-zero target names no target", hint);
    const std::string level = text.substr(colon + 1);
    if (level != "0" && level != "1" && level != "2")
        fail(EXIT_USAGE, where + "\"" + text + "\": the level must be 0, 1 or 2", hint);
    right.level = static_cast<std::uint8_t>(level[0] - '0');
    return right;
}

void check_count(std::size_t count, const std::string &where) {
    if (count > korvane::RIGHTS_MAX_ENTRIES)
        fail(EXIT_USAGE, where + "more than " + std::to_string(korvane::RIGHTS_MAX_ENTRIES) +
                             " rights entries, more than one rights table can hold");
}

// The lines of a text with their numbers; blank lines and lines whose first
// non-blank character is '#' are left out.
std::vector<std::pair<std::size_t, std::string>> content_lines(const std::string &text) {
    std::vector<std::pair<std::size_t, std::string>> lines;
    std::size_t start = 0;
    for (std::size_t number = 1; start < text.size(); ++number) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] != '#') lines.emplace_back(number, std::move(line));
        start = end + 1;
    }
    return lines;
}

std::string help_of(Command command) { return std::string("see `korvane help ") + command_name(command) + "`"; }

// A NAME argument: its escapes undone and its length checked. A new name
// that is not in Unicode NFC is taken as given, with a warning.
void take_name(const std::string &text, const char *what, Command command, std::u16string &name, std::string &shown) {
    name = unescape_name(text, what);
    if (const std::string problem = length_problem(name, what, 1, korvane::NAME_MAX_UNITS); !problem.empty())
        fail(EXIT_USAGE, problem, help_of(command));
    if (const std::string problem = name_problem(korvane::Text(std::u16string_view(name)), what); !problem.empty())
        fail(EXIT_USAGE, problem, help_of(command));
    shown = escape_name(name);
    const bool new_name = command == Command::users_add || std::string(what) == "the new name";
    if (new_name && !is_nfc(korvane::to_utf8(name, korvane::Conversion::replace)))
        warn(std::string(what) + " " + shown + " is not in Unicode NFC; it is used as given, and may look like " +
             "another name that is written with other code points");
}

Operation named(Command command, std::size_t line, const std::string &text) {
    Operation operation;
    operation.command = command;
    operation.line = line;
    take_name(text, "the user name", command, operation.name, operation.shown_name);
    return operation;
}

// A file option's "-" reads standard input, which only one input may do.
void take_stdin(const std::string &path, Origin &origin, const char *option) {
    if (path != "-") return;
    if (origin.stdin_taken)
        fail(EXIT_USAGE, std::string(option) + " would read standard input, which is already in use",
             "give a file for all but one of the inputs");
    origin.stdin_taken = true;
}

void check_password(const korvane::Text &password, bool allow_empty, const std::string &shown_name) {
    if (password.size() == 0 && !allow_empty)
        fail(EXIT_USAGE, "the password of " + shown_name + " is empty",
             "give a password of 6 to 15 characters, or --allow-empty-password for an account without one");
    const std::string hint = "passwords have 6 to 15 UTF-16 units";
    if (const std::string problem = length_problem(password.units(), "the password", korvane::PASSWORD_MIN_UNITS,
                                                   korvane::PASSWORD_MAX_UNITS);
        !problem.empty() && password.size() != 0)
        fail(EXIT_USAGE, problem + " (user " + shown_name + ")", hint);
    if (const std::string problem = password_problem(password, true, "the password"); !problem.empty())
        fail(EXIT_USAGE, problem + " (user " + shown_name + ")", hint);
}

korvane::Text password_text(Secret &secret, const std::string &what) {
    try {
        return korvane::Text(secret.value());
    } catch (const korvane::ErrorInfo &error) {
        fail(EXIT_USAGE, what + ": " + error.context(), "give the password as UTF-8 text");
    }
}

// The new password of users add and users passwd, from a file or standard
// input; one to be typed is asked for after the administrator's (ask_new_password).
void new_password(const Request &request, Origin &origin, Operation &operation) {
    const std::string what = "the password of " + operation.shown_name;
    operation.allow_empty_password = request.allow_empty_password;
    Secret secret;
    if (!request.new_password_file.empty() && request.password_stdin)
        fail(EXIT_USAGE, "--new-password-file and --password-stdin both given", "give one password source");
    if (!request.new_password_file.empty()) {
        take_stdin(request.new_password_file, origin, "--new-password-file -");
        secret = read_secret_file(request.new_password_file, what);
    } else if (request.password_stdin) {
        take_stdin("-", origin, "--password-stdin");
        secret = read_secret_stdin(what);
    } else if (origin.in_batch) {
        fail(EXIT_USAGE, "no password given for " + operation.shown_name,
             "a batch line takes the password from --new-password-file FILE, or use users add --from FILE");
    } else {
        operation.ask_password = true;
        return;
    }
    operation.password.emplace(password_text(secret, what));
    check_password(*operation.password, request.allow_empty_password, operation.shown_name);
}

// users add --from FILE: lines NAME<TAB>PASSWORD.
std::vector<Operation> users_from(const Request &request, Origin &origin) {
    take_stdin(request.from_file, origin, "--from -");
    const Secret text = read_text_file(request.from_file, "the users to add", true);
    const std::string shown_path = request.from_file == "-" ? std::string("standard input") : request.from_file;
    std::vector<Operation> operations;
    for_each_password_line(text.value(), shown_path, [&](std::size_t number, const std::string &where,
                                                         std::string_view name, std::string_view password) {
        Operation operation;
        try {
            // On the command line the file's own line numbers name the operations.
            operation = named(Command::users_add, origin.in_batch ? origin.line : number, std::string(name));
            try {
                operation.password.emplace(password);
            } catch (const korvane::ErrorInfo &error) {
                fail(EXIT_USAGE, "the password: " + error.context(), "give the password as UTF-8 text");
            }
            check_password(*operation.password, request.allow_empty_password, operation.shown_name);
        } catch (Failure &failure) {
            failure.message = where + ": " + failure.message;
            throw;
        }
        operations.push_back(std::move(operation));
    });
    if (operations.empty()) fail(EXIT_USAGE, shown_path + " names no users", "write each line as NAME<TAB>PASSWORD");
    return operations;
}

// rights set --from FILE: lines NAME TARGET:LEVEL..., as the command line takes them.
std::vector<Operation> rights_from(const Request &request, Origin &origin) {
    take_stdin(request.from_file, origin, "--from -");
    const Secret text = read_text_file(request.from_file, "the rights to set");
    const std::string shown_path = request.from_file == "-" ? std::string("standard input") : request.from_file;
    std::vector<Operation> operations;
    for (const auto &[number, line] : content_lines(text.value())) {
        const std::string where = shown_path + ", line " + std::to_string(number) + ": ";
        std::vector<std::string> words;
        try {
            words = split_words(line);
        } catch (const std::invalid_argument &error) {
            fail(EXIT_USAGE, where + error.what());
        }
        if (words.empty()) continue;
        if (words.size() < 2)
            fail(EXIT_USAGE, where + "no TARGET:LEVEL entry after the name",
                 "write each line as NAME TARGET:LEVEL...; \"korvane rights clear NAME\" empties a table");
        Operation operation;
        try {
            operation = named(Command::rights_set, origin.in_batch ? origin.line : number, words[0]);
        } catch (Failure &failure) {
            failure.message = where + failure.message;
            throw;
        }
        for (std::size_t i = 1; i < words.size(); ++i) operation.rights.push_back(parse_entry(words[i], where));
        check_count(operation.rights.size(), where);
        operations.push_back(std::move(operation));
    }
    if (operations.empty()) fail(EXIT_USAGE, shown_path + " sets no rights", "write each line as NAME TARGET:LEVEL...");
    return operations;
}

// The entries of a rights file: one TARGET:LEVEL a line.
std::vector<korvane::Right> entries_file(const std::string &path, Origin &origin) {
    take_stdin(path, origin, "--file -");
    const Secret text = read_text_file(path, "rights entries");
    std::vector<korvane::Right> rights;
    for (const auto &[number, line] : content_lines(text.value())) {
        const auto first = line.find_first_not_of(" \t");
        const auto last = line.find_last_not_of(" \t");
        rights.push_back(parse_entry(line.substr(first, last - first + 1),
                                     path + ", line " + std::to_string(number) + ": "));
        check_count(rights.size(), path + ": ");
    }
    return rights;
}

void no_from(const Request &request, const char *command) {
    if (!request.from_file.empty())
        fail(EXIT_USAGE, std::string(command) + " --from takes no NAME, entries or password options",
             "give either --from FILE or the single form");
}

} // namespace

void ask_new_password(const Globals &globals, Operation &operation) {
    const std::string &shown = operation.shown_name;
    const std::string what = "the password of " + shown;
    const std::string hint = "give --new-password-file FILE or --password-stdin";
    if (globals.no_prompt) fail(EXIT_USAGE, "no password given for " + shown + " and --no-prompt forbids asking", hint);
    Secret secret = prompt_secret("New password for " + shown + ": ", what, hint);
    Secret again = prompt_secret("Repeat the password: ", what, hint);
    if (again.value() != secret.value()) fail(EXIT_USAGE, "the two passwords differ", "type the same password twice");
    operation.password.emplace(password_text(secret, what));
    check_password(*operation.password, operation.allow_empty_password, shown);
    operation.ask_password = false;
}

std::vector<Operation> prepare(const Request &request, Origin &origin) {
    std::vector<Operation> operations;
    const std::size_t line = origin.line;
    const auto single = [&](Command command) {
        Operation operation;
        operation.command = command;
        operation.line = line;
        operations.push_back(std::move(operation));
    };
    switch (request.command) {
    case Command::users_list:
    case Command::servers_list:
    case Command::version: single(request.command); break;
    case Command::users_add:
        if (!request.from_file.empty()) {
            if (!request.name.empty() || !request.new_password_file.empty() || request.password_stdin)
                no_from(request, "users add");
            return users_from(request, origin);
        }
        if (request.name.empty())
            fail(EXIT_USAGE, "users add needs a NAME, or --from FILE", "see \"korvane help users add\"");
        [[fallthrough]];
    case Command::users_passwd: {
        Operation operation = named(request.command, line, request.name);
        new_password(request, origin, operation);
        operations.push_back(std::move(operation));
        break;
    }
    case Command::users_rename: {
        Operation operation = named(request.command, line, request.name);
        take_name(request.new_name, "the new name", request.command, operation.new_name, operation.shown_new_name);
        operations.push_back(std::move(operation));
        break;
    }
    case Command::users_delete:
        for (const std::string &name : request.names) operations.push_back(named(request.command, line, name));
        break;
    case Command::rights_show:
    case Command::rights_clear: operations.push_back(named(request.command, line, request.name)); break;
    case Command::rights_set: {
        if (!request.from_file.empty()) {
            if (!request.name.empty() || !request.entries.empty() || !request.entries_file.empty())
                no_from(request, "rights set");
            return rights_from(request, origin);
        }
        if (request.name.empty())
            fail(EXIT_USAGE, "rights set needs a NAME, or --from FILE", "see \"korvane help rights set\"");
        Operation operation = named(request.command, line, request.name);
        if (!request.entries_file.empty()) operation.rights = entries_file(request.entries_file, origin);
        for (const std::string &text : request.entries) operation.rights.push_back(parse_entry(text, ""));
        if (operation.rights.empty())
            fail(EXIT_USAGE, "rights set needs at least one TARGET:LEVEL entry",
                 "give entries on the command line or with --file; \"korvane rights clear NAME\" empties a table");
        check_count(operation.rights.size(), "");
        operations.push_back(std::move(operation));
        break;
    }
    case Command::none:
    case Command::key_new:
    case Command::key_check:
    case Command::batch:
    case Command::state_export:
    case Command::state_diff:
    case Command::state_apply:
    case Command::help: fail(EXIT_USAGE, "no command given", "see `korvane --help`");
    }
    return operations;
}

std::vector<Operation> parse_batch(const std::string &text, bool on_stdin) {
    Origin origin;
    origin.in_batch = true;
    origin.stdin_taken = on_stdin;
    // One parser for every line (CLI11 clears its results before each parse);
    // the request it writes into is reset to its defaults before each line.
    Request request;
    CLI::App app{"a batch line"};
    app.name("korvane");
    app.require_subcommand(0, 1);
    add_commands(app, request, true);
    std::vector<Operation> operations;
    std::size_t start = 0;
    for (std::size_t number = 1; start < text.size(); ++number) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        origin.line = number;
        try {
            std::vector<std::string> words;
            try {
                words = split_words(line);
            } catch (const std::invalid_argument &error) {
                fail(EXIT_USAGE, error.what(), "quote as a shell does: '...' or \"...\"");
            }
            if (words.empty()) continue;
            if (words.front().rfind("-", 0) == 0)
                fail(EXIT_USAGE, "a batch line starts with a command, not the option " + echoed(words.front(), ""),
                     "give global options such as --manager before \"batch\" on the command line");
            if (words.front() == "batch" || words.front() == "help" || words.front() == "key")
                fail(EXIT_USAGE, echoed(words.front(), "`") + " is no command of a batch line",
                     "a line holds one command as on the command line: users, rights, servers or version");
            const std::string command_words =
                words.front() + (words.size() > 1 && words[1].rfind("-", 0) != 0 ? " " + words[1] : "");
            request = Request{};
            std::reverse(words.begin(), words.end()); // CLI11 takes a word list last word first
            try {
                app.parse(words);
            } catch (const CLI::CallForHelp &) {
                fail(EXIT_USAGE, "--help has no place in a batch",
                     "run " + echoed("korvane help " + command_words, "`") + " on its own");
            } catch (const CLI::ParseError &error) {
                throw parse_failure(app, error);
            }
            if (request.command == Command::none) throw missing_command(app);
            std::vector<Operation> more = prepare(request, origin);
            for (Operation &operation : more) operations.push_back(std::move(operation));
        } catch (Failure &failure) {
            failure.message = "line " + std::to_string(number) + ": " + failure.message;
            throw;
        }
    }
    if (operations.empty()) fail(EXIT_USAGE, "the batch holds no commands", "write one command a line");
    return operations;
}

} // namespace cli
