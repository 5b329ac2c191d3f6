// The commands of accounts kept as a desired state: export, diff and apply,
// on one manager or, with --managers, on every manager of an inventory.
#pragma once

#include "settings/settings.h"
#include "state/options.h"

namespace cli {

// Runs export, diff or apply; returns the exit code (failures before the
// login are thrown as Failure).
int run_state_command(StateOptions options, const Flags &flags, Globals &globals);

} // namespace cli
