// A failure as it is printed: its code's name and meaning (from
// korvane/codes.h), its JSON form and its text on stderr; and warnings.
#pragma once

#include "failure.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace cli {

// The symbolic name and the meaning of a code, by where it came from
// ("manager" or anything else), from korvane/codes.h.
std::string code_name(std::int32_t code, const std::string &source);
std::string code_text(std::int32_t code, const std::string &source);

// The JSON form of a failure: {"message", "source", "code", "name", "meaning", "hint", "exit_code"}.
nlohmann::ordered_json failure_json(const Failure &failure);
// The text form on stderr: what failed, the code and its meaning, what to do;
// `prefix` goes before the message ("line 4: ").
std::string failure_text(const Failure &failure, const std::string &prefix = {});
// Writes a JSON value on one line or, `pretty`, indented.
std::string dump_json(const nlohmann::ordered_json &doc, bool pretty);
// Writes "korvane: warning: TEXT" on stderr.
void warn(const std::string &text);

} // namespace cli
