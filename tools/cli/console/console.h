// korvane console: the tool's command that serves a local web page where an
// administrator sees the manager's users against the targets they may reach,
// with their levels, and changes them after seeing the plan.
#pragma once

#include "commands/command.h"

namespace cli {

void console_options(CLI::App &command, Request &request, bool in_batch);
int console_run(const Invocation &run);

}  // namespace cli
