// User names and passwords as the tool checks, shows and reads them: the
// C++ API's own checks, their length in UTF-16 units, Unicode NFC, and the
// escapes of a name.
#pragma once

#include <korvane/korvane.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace cli {

// What the C++ API's Session would refuse in a name or a password before
// calling the library (not UTF-8, a NUL, out of range), in its words; "" when
// nothing. The tool checks its input with them before the session starts.
std::string name_problem(const korvane::Text &name, const char *what);
std::string password_problem(const korvane::Text &password, bool may_be_empty, const char *what);

// True when a UTF-8 text is in Unicode Normalization Form C (the one place
// that asks the system's Unicode tables).
bool is_nfc(const std::string &utf8);
// Why a text of `units` UTF-16 units does not fit `min` to `max`, saying what
// is counted: "the user name is 16 UTF-16 units long (8 characters, each
// outside the Basic Multilingual Plane taking 2); at most 15 units". Empty
// when it fits.
std::string length_problem(std::u16string_view text, const std::string &what, std::size_t min, std::size_t max);

// Text escapes: names show control characters, lone surrogates and the
// backslash as \uXXXX and \\; NAME arguments take the same escapes.
std::string escape_name(std::u16string_view name);
std::u16string unescape_name(const std::string &text, const std::string &what);

} // namespace cli
