// The command table: one row a command, in the order the help lists them.
// A new command is a row here, its functions in a file of commands/ (declared
// in rows.h), its manual page and its shell completions.
#include "commands/table.h"
#include "commands/rows.h"
#include "system/texts.h"
#include "console/console.h"

#include <stdexcept>
#include <string>

namespace cli {

namespace {

// Two constant tables describe the tool's commands, and three accessors hand them out. A COMMANDS
// row ties a command's words and help to its functions: options adds the arguments, prepare turns
// a request into operations, and perform carries out one operation in a session. The console's API
// takes rows from command_named and calls their perform directly, without run or prepare, so a
// change to a row's perform, call, doing or check shows there as well. The arrays have static
// storage, so spans and references to them stay valid while the program runs.
const CommandWord COMMAND_WORDS[] = {
    {"users", "list, add, rename, re-password and delete user accounts"},
    {"rights", "show, set and clear a user's rights table; find who holds a right"},
    {"servers", "the manager's servers"},
    {"key", "make a password key, or check the key setting"},
};

// Designated initializers have to follow the order in which Command declares its members, so a
// field added to a row goes in that order, not at the end. A doing that is completed by a name
// ends in a space, since the user's shown name is appended to it: "adding user " and jack give
// "adding user jack", while "listing users" stands alone. A row with a check is treated as a
// change by the console's API, which then adds a message to its reply.
const Command COMMANDS[] = {
    {.name = "users list", .help = "list the manager's users", .in_batch = true, .run = run_operations,
     .prepare = prepare_one, .perform = users_list_perform, .call = "user-list", .doing = "listing users",
     .list_member = "users"},
    {.name = "users add", .help = "add a user with a password, or many with --from", .in_batch = true,
     .options = users_add_options, .run = run_operations, .prepare = users_add_prepare,
     .perform = users_add_perform, .call = "add", .doing = "adding user ", .results = true, .check = users_check},
    {.name = "users rename", .help = "rename a user", .in_batch = true, .options = users_rename_options,
     .run = run_operations, .prepare = users_rename_prepare, .perform = users_rename_perform, .call = "rename",
     .doing = "renaming user ", .check = users_check},
    {.name = "users passwd", .help = "give a user a new password", .in_batch = true,
     .options = users_passwd_options, .run = run_operations, .prepare = users_passwd_prepare,
     .perform = users_passwd_perform, .call = "password", .doing = "setting the password of ",
     .check = users_check},
    {.name = "users delete", .help = "delete users", .in_batch = true, .options = users_delete_options,
     .run = run_operations, .prepare = users_delete_prepare, .perform = users_delete_perform, .call = "delete",
     .doing = "deleting user ", .results = true, .check = users_check},
    {.name = "rights show", .help = "show a user's rights table", .in_batch = true, .options = rights_name_options,
     .run = run_operations, .prepare = rights_name_prepare, .perform = rights_show_perform, .call = "rights",
     .doing = "reading the rights of ", .list_member = "rights"},
    {.name = "rights set", .help = "replace a user's rights table, or many with --from", .in_batch = true,
     .options = rights_set_options, .run = run_operations, .prepare = rights_set_prepare,
     .perform = rights_set_perform, .call = "assign", .doing = "setting the rights of ", .results = true,
     .check = rights_check},
    {.name = "rights clear", .help = "empty a user's rights table", .in_batch = true,
     .options = rights_name_options, .run = run_operations, .prepare = rights_name_prepare,
     .perform = rights_clear_perform, .call = "clear-rights", .doing = "clearing the rights of ",
     .check = rights_check},
    {.name = "rights who", .help = "list the users that hold a right on TARGET, with their levels",
     .in_batch = true, .options = rights_who_options, .run = rights_who_run, .prepare = rights_who_prepare,
     .perform = rights_who_perform, .call = "rights", .doing = "finding the holders of ", .list_member = "holders"},
    {.name = "servers list", .help = "list the manager's servers", .in_batch = true, .run = run_operations,
     .prepare = prepare_one, .perform = servers_list_perform, .call = "server-list", .doing = "listing servers",
     .list_member = "servers"},
    {.name = "version", .help = "show the library's and the manager's versions", .in_batch = true,
     .run = run_operations, .prepare = prepare_one, .perform = version_perform, .call = "manager-version",
     .doing = "reading the versions", .without_manager = version_without_manager},
    {.name = "key new", .help = "write a new random password key to FILE, a new file " KORVANE_TEXT_PRIVATE_FILE,
     .options = key_new_options, .run = key_new_run},
    {.name = "key check", .help = "say whether the password key setting is usable, without showing the key",
     .run = key_check_run},
    {.name = "export", .help = "write the manager's accounts as a state file (no passwords)",
     .options = export_options, .run = export_run},
    {.name = "diff", .help = "show what apply would change, one block a user; exit 6 when something would",
     .options = diff_options, .run = diff_run},
    {.name = "apply", .help = "make the manager's accounts match a state FILE, or carry out a saved PLAN",
     .options = apply_options,
     .run = apply_run},
    {.name = "console", .help = "serve a local web page that shows users against targets and changes them",
     .options = console_options, .run = console_run},
    {.name = "batch", .help = "run the commands of FILE, one a line, in one session", .options = batch_options,
     .run = batch_run, .results = true},
    {.name = "help", .help = "show the help of a command", .before_settings = true, .options = help_options,
     .run = help_run},
};

} // namespace

// The span takes its length from the array's type, so a new row needs no count to be changed.
std::span<const Command> commands() { return COMMANDS; }

// The words are not derived from the rows: a new family of commands needs its own entry there
// besides its rows.
std::span<const CommandWord> command_words() { return COMMAND_WORDS; }

// Compares the whole name, so "users add" finds its row and "users" alone finds nothing. Callers
// keep the address of the result in Operation::command, which works because it refers to the table
// itself and not to a copy.
const Command &command_named(std::string_view name) {
    // The first row with the name wins, so names have to be unique in the table.
    for (const Command &command : COMMANDS)
        if (name == command.name) return command;
    // A miss throws instead of returning null, so callers use the result without a test. In the
    // console's API the exception ends in api_call's last catch and becomes an EXIT_OTHER failure.
    throw std::logic_error("the command table has no command " + std::string(name));
}

} // namespace cli
