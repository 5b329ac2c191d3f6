// export, diff and apply: their arguments and options, and their runs,
// which hand the accounts kept as a state to state/.
#include "commands/rows.h"
#include "state/state_commands.h"
#include "system/texts.h"

#include <CLI/CLI.hpp>

namespace cli {

namespace {

// The options that export, diff and apply share, after each one's own.
void common_options(CLI::App &command, StateOptions &options) {
    command.add_option("--format", options.format, "the state's format: toml or json (default: from the name)")
        ->type_name("FORMAT");
    command
        .add_option("--managers", options.managers, "run on every manager of INVENTORY, each in a process of its own")
        ->type_name("INVENTORY");
    command.add_option("--parallel", options.parallel, "with --managers, at most N managers at once (default 8)")
        ->type_name("N");
}

// The options of diff and apply before --dry-run.
void plan_options(CLI::App &command, StateOptions &options) {
    command.add_option("FILE", options.file,
                       "the state file (TOML, or JSON with --format json); for apply also a saved plan");
    command
        .add_option("--color", options.color, "colour the plan: auto (on a terminal, unless NO_COLOR), always or never")
        ->type_name("WHEN");
    command.add_flag("--prune", options.prune, "also delete the manager's users that FILE does not list");
    command.add_flag("--reset-passwords", options.reset_passwords,
                     "give listed users that exist a password again, from the same sources as new users");
    command
        .add_option("--passwords", options.passwords_file,
                    "new users' passwords: lines NAME<TAB>PASSWORD, FILE " KORVANE_TEXT_PRIVATE_FILE)
        ->type_name("FILE");
    command
        .add_option("--generate-passwords", options.generate_file,
                    "generate the passwords that no other source gives; append them to OUT (" KORVANE_TEXT_PRIVATE_MADE
                    ")")
        ->type_name("OUT");
}

int run_state(const Invocation &run, StateWork work) {
    StateOptions options = run.request.state;
    options.command = run.request.command;
    options.work = work;
    return run_state_command(options, run.flags, run.globals);
}

} // namespace

void export_options(CLI::App &command, Request &request, bool) {
    command.add_option("--out", request.state.out, "write to PATH (with --managers: a folder, one file a site)")
        ->type_name("PATH");
    common_options(command, request.state);
}

void diff_options(CLI::App &command, Request &request, bool) {
    plan_options(command, request.state);
    command
        .add_option("--out", request.state.out,
                    "also save the plan to PLAN (JSON, no passwords), for `apply PLAN` to carry out exactly")
        ->type_name("PLAN");
    common_options(command, request.state);
}

void apply_options(CLI::App &command, Request &request, bool) {
    plan_options(command, request.state);
    command.add_flag("--dry-run", request.state.dry_run, "show the plan and change nothing (exit 0)");
    command.add_flag("--yes", request.state.yes, "delete the users that the plan deletes without asking");
    command.add_flag("--allow-empty", request.state.allow_empty,
                     "with --prune (or unlisted = \"delete\"), apply a FILE that lists no users: delete them all");
    common_options(command, request.state);
}

int export_run(const Invocation &run) { return run_state(run, StateWork::export_accounts); }

int diff_run(const Invocation &run) { return run_state(run, StateWork::diff); }

int apply_run(const Invocation &run) { return run_state(run, StateWork::apply); }

} // namespace cli
