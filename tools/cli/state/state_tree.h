// A state file's text turned into one JSON tree (TOML and JSON alike), in
// time and memory linear in its size, bounded while it is read: keys
// nested deeper than a state file's shape allows, a table past the users or
// rights a manager holds, and any other table or list past the largest a
// state file has, are refused as soon as they are read, before the rest of
// the file is taken in. What the tree says is then checked by state.cpp.
#pragma once

#include <korvane/korvane.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace cli {

using KeyPath = std::vector<std::string>;

// How deep keys and values may nest. A state file needs four levels
// (users.NAME.rights.TARGET); the cap keeps a file of nested brackets from
// taking memory or stack out of proportion to its purpose.
inline constexpr std::size_t STATE_DEPTH_MAX = 16;
// The most entries of any one table or list: a user's rights table is the
// largest a state file holds.
inline constexpr std::size_t STATE_ENTRIES_MAX = korvane::MAX_RIGHTS_READ;

extern const char *const STATE_SHAPE_HINT;

// A key path as TOML writes it, every key cut as a message echoes a text:
// users.alice.rights."0011 2233".
std::string key_text(const KeyPath &keys);

// A file being read, and where its keys stand.
struct StateSource {
    std::string shown;   // the file's name in messages
    std::string folder;  // where its relative paths start, with its separator, or ""
    // The line of a key path of a TOML file (asked of toml++'s tree when a
    // message names the key); 0 where the file gives none.
    std::function<std::size_t(const KeyPath &)> line_of;

    std::string where(const KeyPath &keys) const;
    [[noreturn]] void refuse(const KeyPath &keys, const std::string &problem,
                             const std::string &hint = STATE_SHAPE_HINT) const;
    // As refuse, at a line of the file that line_of cannot give yet.
    [[noreturn]] void refuse_at(std::size_t line, const KeyPath &keys, const std::string &problem,
                                const std::string &hint = STATE_SHAPE_HINT) const;
};

nlohmann::ordered_json read_toml_tree(const std::string &text, StateSource &source);
// JSON whose objects hold no key twice (the parser itself would keep one).
nlohmann::ordered_json read_json_tree(const std::string &text, const StateSource &source);

}  // namespace cli
