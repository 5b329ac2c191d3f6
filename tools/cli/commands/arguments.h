// The checks that the commands make of their arguments before anything is
// sent, shared by the commands of users and rights.
#pragma once

#include "commands/command.h"

#include <cstddef>
#include <string>

namespace cli {

// A NAME argument: its escapes undone and its length and text checked, a
// fault failing with EXIT_USAGE and the command's help as the hint. A
// `new_name` that is not in Unicode NFC is taken as given, with a warning.
void take_name(const std::string &text, const char *what, const Command &command, bool new_name, std::u16string &name,
               std::string &shown);
// An operation of `command` on the user NAME `text`.
Operation named(const Command &command, std::size_t line, const std::string &text, bool new_name = false);
// A file option's "-" reads standard input, which only one input may do.
void take_stdin(const std::string &path, Origin &origin, const char *option);
// The form with --from takes no NAME, entries or password options.
void no_from(const Request &request, const char *command);
// How messages name a file option's file: "standard input" for "-".
std::string shown_path(const std::string &path);

} // namespace cli
