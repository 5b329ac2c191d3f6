// The desired-state file: the accounts a manager should hold, one table per
// user with its rights table and, for a user still to be made, where its
// password is. Read as TOML (toml++) or as JSON of the same shape, checked
// whole before anything is sent, and written back by `korvane export`.
#pragma once

#include <korvane/korvane.hpp>

#include <string>
#include <vector>

namespace cli {

enum class StateFormat { toml, json };

// "toml" or "json"; "" takes the format from the file name (".json" is JSON,
// anything else TOML).
StateFormat state_format(const std::string &given, const std::string &path);
const char *state_extension(StateFormat format);

struct DesiredUser {
    std::u16string name;
    std::string shown;                  // the name as output shows it (escaped)
    std::string where;                  // "FILE, line N, key users.alice" for messages
    std::vector<korvane::Right> rights; // ordered by target
    std::string password_file;          // the path, from the state file's folder; "" when none
};

// What a plan does with the manager's users that the state does not list:
// `unlisted = "keep"` (the default) or `unlisted = "delete"`.
enum class Unlisted { keep, delete_them };

struct DesiredState {
    std::string path;               // as given
    std::vector<DesiredUser> users; // in code-point order of their names
    Unlisted unlisted = Unlisted::keep;
};

// Reads and checks a whole state file. Every fault throws a Failure with
// EXIT_USAGE that names the file, the line (TOML) and the key path.
DesiredState read_state(const std::string &path, StateFormat format);

// The text of a state: users and targets in code-point order, no passwords,
// every hidden character of a name an escape. TOML holds no unpaired
// surrogate: a name with one fails in TOML, naming the user; JSON holds it
// as its \uXXXX escape.
std::string write_state(const DesiredState &state, StateFormat format);
// Writes a file whole (an exported state file, a saved plan): under a
// temporary name, synced, then renamed over PATH; nothing is left of a
// write that fails.
void write_whole(const std::string &path, const std::string &text);

// Code-point order of two UTF-16 texts (a surrogate pair after U+FFFF).
bool code_point_less(std::u16string_view a, std::u16string_view b);

// A rights table in the order of its targets, then levels.
std::vector<korvane::Right> sorted_rights(std::vector<korvane::Right> rights);

} // namespace cli
