// What the commands that run as operations in one session share: their
// inputs settled, and a request turned into its operations by its row.
#pragma once

#include "commands/command.h"

#include <vector>

namespace cli {

// Resolves the settings of the run, first making sure that at most one
// input reads standard input; true when the profile or the administrator
// password already reads it.
bool settle_inputs(const Invocation &run);
// The operations of a request, by its row's `prepare`.
std::vector<Operation> prepare(const Request &request, Origin &origin);

} // namespace cli
