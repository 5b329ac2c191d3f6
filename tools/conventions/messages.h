// The lines in which the project's programs (korvane, korvane-manager) speak
// to people on standard error, and the one form in which they echo a text
// that came from outside: escaped by the project's hidden-character policy
// (support/hidden.h), so that no argument can drive the terminal.
#pragma once

#include <string>
#include <string_view>

namespace conventions {

// An argument or a line echoed in a message: escaped as a message, between
// `quote`s, and past ECHO_MAX characters cut, with its length said:
// "aaaa..." (1048576 characters).
inline constexpr std::size_t ECHO_MAX = 200;
std::string echoed(std::string_view text, std::string_view quote = "\"");

// One line of a program's message, its text escaped as a message:
// "korvane-manager: error: TEXT\n" for said("korvane-manager", "error", TEXT).
std::string said(std::string_view program, std::string_view label, std::string_view text);

#ifndef _WIN32
// What a file is, for the messages that refuse one ("is a FIFO"), from the
// mode that stat gives: "a regular file", "a FIFO", "a directory",
// "a device", "a socket" or "a file of another kind".
const char *file_kind(unsigned int mode);
#endif

}  // namespace conventions
