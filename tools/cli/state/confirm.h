// The question before apply deletes users: asked on the terminal of
// standard input, answered by --yes in scripts; without either, nothing is
// changed and the tool exits 7.
#pragma once

#include "settings/settings.h"

#include <string>

namespace cli {

// Asks "Delete WHAT? [y/N]" after a line naming the users ("korvane: apply
// deletes LISTING") and returns when the answer is y or yes. Otherwise it
// throws: EXIT_CONFIRM when the answer was something else or there is no
// terminal to ask on (or --no-prompt), 130 or 143 for a signal meanwhile.
void confirm_deletions(const std::string &listing, const std::string &what, const Globals &globals);

}  // namespace cli
