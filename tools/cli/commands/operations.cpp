// The run of the commands that become operations in one administrator
// session (users, rights, servers, version): the settings resolved, the
// request turned into its operations, and the session run.
#include "commands/operations.h"
#include "commands/rows.h"
#include "failure.h"
#include "session/run.h"
#include "settings/settings.h"

namespace cli {

bool settle_inputs(const Invocation &run) {
    // Standard input serves one input of a run: the profile, the
    // administrator password, the batch or one file option of a command.
    if (run.flags.config == "-" && run.flags.password_file == "-")
        fail(EXIT_USAGE, "--config - and --password-file - would both read standard input",
             "give a file for one of them");
    resolve_settings(run.flags, run.globals);
    return run.flags.config == "-" || run.globals.password_file == "-";
}

std::vector<Operation> prepare_one(const Request &request, Origin &origin) {
    std::vector<Operation> operations(1);
    operations[0].command = request.command;
    operations[0].line = origin.line;
    return operations;
}

std::vector<Operation> prepare(const Request &request, Origin &origin) {
    if (request.command == nullptr || request.command->prepare == nullptr)
        fail(EXIT_USAGE, "no command given", "see `korvane --help`");
    return request.command->prepare(request, origin);
}

int run_operations(const Invocation &run) {
    Origin origin;
    origin.stdin_taken = settle_inputs(run);
    const Request &request = run.request;
    const bool many = !request.from_file.empty() || request.names.size() > 1;
    std::vector<Operation> operations = prepare(request, origin);
    return run_session(run.globals, request.command, operations, many);
}

} // namespace cli
