// Commands run in one administrator session with the manager: the log-in,
// each call (traced with --verbose) and its failure as the tool reports it,
// and the log-out on every path.
#pragma once

#include "commands/command.h"
#include "failure.h"
#include "secrets/secrets.h"
#include "settings/settings.h"

#include <korvane/korvane.hpp>

#include <functional>
#include <string>
#include <vector>

namespace cli {

// Runs operations in one administrator session; `many` marks a batch or a
// bulk form (failures name their line, a summary on stderr). Returns the exit code.
int run_session(const Globals &globals, const Command *command, std::vector<Operation> &operations, bool many);

// The manager's session as the commands' calls see it.
struct SessionLink {
    const Globals &globals;
    std::string address; // dotted form of the address in use
};

// The administrator's password, from its sources in their order.
Secret read_admin_password(const Globals &globals);
// Resolves the manager, checks the key setting, reads the administrator's
// password, logs in and runs `body`; logs out on every path, also when
// `body` throws. A failed login is printed and its exit code returned.
int with_session(const Globals &globals, const Command *command,
                 const std::function<int(korvane::Session &, const SessionLink &)> &body);
// A failed call as the tool reports it; `operation` says what was being
// changed, for the hint on checking a change whose outcome is unknown.
Failure call_failure(const korvane::ErrorInfo &error, const std::string &what, const SessionLink &link,
                     const Operation *operation);
// Runs one call, with --verbose a line about it on stderr.
void traced_call(const SessionLink &link, const char *call, const std::function<void()> &body);

} // namespace cli
