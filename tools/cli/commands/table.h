// The command table: every command of the tool, one row each, in the order
// the help lists them; and the command words that group them.
#pragma once

#include "commands/command.h"

#include <span>
#include <string_view>

namespace cli {

// A command word that stands before the commands of a family ("users").
struct CommandWord {
    const char *word;
    const char *help; // what its commands do, as the tool's help lists it
};

std::span<const Command> commands();
std::span<const CommandWord> command_words();
// The row of the command with those words, for code of the tool that names a
// command of its own ("users add"); a name without a row is a fault of the
// tool's own (std::logic_error).
const Command &command_named(std::string_view name);

} // namespace cli
