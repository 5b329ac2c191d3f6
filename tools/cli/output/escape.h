// The one escaping function of the korvane tool. Every text that came from
// outside (arguments, batch lines, file names, names from the manager) goes
// through escape() before it is printed, so that no such text can drive the
// terminal (controls), hide what it says (bidirectional controls, format and
// default-ignorable characters, line separators) or carry a lone surrogate.
// Which code points those are is the project's one policy, support/hidden.h,
// which TOML export shares (state/state.cpp).
#pragma once

#include "conventions/messages.h"

#include <korvane/cpp/text.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace cli {

// The tool's JSON documents keep their keys in the order they were made.
using Json = nlohmann::ordered_json;


// How escape() writes a text; in every form a hidden code point is \uXXXX
// (one UTF-16 unit, four hexadecimal digits).
enum class Escape {
    message,  // text for people; a byte that starts no UTF-8 sequence shows as \xHH
    name,     // a name: as message, and a backslash as \\, so that unescape_name reads the name back
    json,     // the inside of a JSON string: " and \ escaped too, a byte that is no UTF-8 as \ufffd
};

// `text` is UTF-8, in which a lone surrogate may stand as the three bytes of
// its code point (as utf8_keeping_surrogates writes it).
std::string escape(std::string_view text, Escape how);

// An argument or a line echoed in a message, as every program of the
// project echoes one (conventions/messages.h).
using conventions::echoed;

// A text of several lines (a table): each line escaped as a message, the
// line ends kept.
std::string escape_lines(std::string_view text);

// UTF-16 to UTF-8 with a lone surrogate kept as its code point's three bytes,
// so that escape() can show which unit it was: the C++ API's WTF-8 form.
inline std::string utf8_keeping_surrogates(std::u16string_view text) {
    return korvane::detail::to_wtf8(text);
}

// A JSON value in nlohmann-json's layout (one line, or indented by 2), its
// strings written by escape(..., Escape::json).
std::string write_json(const nlohmann::ordered_json &value, bool pretty);

}  // namespace cli
