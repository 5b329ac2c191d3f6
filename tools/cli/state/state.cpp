// Reading, checking and writing the desired-state file. Both formats are
// first turned into one JSON tree (state_tree.h, which bounds the file as it
// reads it; a TOML file's key lines asked of toml++'s tree), so that one set
// of checks serves both, and every fault names the file, the line where
// there is one, and the key path.
#include "state/state.h"
#include "state/state_tree.h"
#include "failure.h"
#include "names/names.h"
#include "output/escape.h"
#include "output/failures.h"
#include "secrets/secret_files.h"
#include "secrets/secrets.h"
#include "system/paths.h"
#include "system/system.h"
#include "system/texts.h"

#include "support/hidden.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace cli {

namespace {

using Source = StateSource;

std::u16string user_name(const std::string &key, const KeyPath &keys, const Source &source) {
    std::u16string name;
    try {
        korvane::append_utf16(name, key);
    } catch (const korvane::ErrorInfo &error) {
        source.refuse(keys, "the user name: " + error.context());
    }
    const std::string hint = "names have 1 to " + std::to_string(korvane::NAME_MAX_UNITS) + " UTF-16 units";
    if (const std::string problem = length_problem(name, "the user name", 1, korvane::NAME_MAX_UNITS); !problem.empty())
        source.refuse(keys, problem, hint);
    if (const std::string problem = name_problem(korvane::Text(std::u16string_view(name)), "the user name");
        !problem.empty())
        source.refuse(keys, problem, hint);
    if (!is_nfc(key))
        warn(source.where(keys) + ": the name is not in Unicode NFC; it is used as given");
    return name;
}

std::vector<korvane::Right> rights_of(const Json &table, KeyPath &keys, const Source &source) {
    const std::string hint = "rights = { TARGET = LEVEL, ... }: TARGET 16 hexadecimal digits, not all zero; LEVEL 0 "
                             "to " + std::to_string(korvane::MAX_RIGHTS_LEVEL);
    if (!table.is_object()) source.refuse(keys, "rights must be a table of TARGET = LEVEL", hint);
    std::vector<korvane::Right> rights;
    std::set<std::array<std::uint8_t, 8>> seen;
    for (const auto &[target, level] : table.items()) {
        keys.push_back(target);
        korvane::Right right;
        try {
            right.target = korvane::target_from_hex(target);
        } catch (const korvane::ErrorInfo &error) {
            source.refuse(keys, error.context(), hint);
        }
        if (std::all_of(right.target.begin(), right.target.end(), [](std::uint8_t b) { return b == 0; }))
            source.refuse(keys, "the all-zero target names no target", hint);
        if (!seen.insert(right.target).second) source.refuse(keys, "the target stands twice (in another case)", hint);
        if (!level.is_number_integer() || level.get<long long>() < 0 ||
            level.get<long long>() > korvane::MAX_RIGHTS_LEVEL)
            source.refuse(keys, "the level must be an integer from 0 to " + std::to_string(korvane::MAX_RIGHTS_LEVEL),
                          hint);
        right.level = static_cast<std::uint8_t>(level.get<long long>());
        rights.push_back(right);
        keys.pop_back();
    }
    return sorted_rights(std::move(rights));
}

// A password file must exist and be a regular file that only its owner can
// read or write; it is read only when its user is made.
std::string password_file_of(const Json &value, const KeyPath &keys, const Source &source) {
    const std::string hint = "password_file names a file " KORVANE_TEXT_PRIVATE_FILE
                             " whose first line is the password" KORVANE_TEXT_TOML_PATH_NOTE;
    if (!value.is_string() || value.get<std::string>().empty())
        source.refuse(keys, "password_file must be the path of a file", hint);
    const std::string path = paths::from_folder(value.get<std::string>(), source.folder);
    const int fd = sys::open_file(path, sys::Open::read_no_wait);
    if (fd < 0) source.refuse(keys, "cannot open " + path + ": " + sys::error_text(errno), hint);
    sys::FileInfo info;
    const bool ok = sys::file_info(fd, path, info);
    sys::close_file(fd);
    if (!ok) source.refuse(keys, "cannot open " + path + ": " + sys::error_text(errno), hint);
    if (!info.regular) source.refuse(keys, path + " is " + info.kind + ", not a regular file", hint);
    if (info.size > SECRET_FILE_MAX)
        source.refuse(keys, path + " is longer than " + std::to_string(SECRET_FILE_MAX) + " bytes", hint);
    if (info.others_may_use) {
        source.refuse(keys, path + " can be used by other users (" + info.access + ")", sys::private_command(path));
    }
    // Whoever owns the file chooses the password it gives.
    if (info.owned_by_other)
        source.refuse(keys, path + " is owned by " + info.owner + ", another user than the one running the tool",
                      "keep a user's password file your own");
    return path;
}

DesiredUser user_of(const std::string &key, const Json &table, KeyPath &keys, const Source &source) {
    DesiredUser user;
    user.name = user_name(key, keys, source);
    user.shown = escape_name(user.name);
    user.where = source.where(keys);
    if (!table.is_object()) source.refuse(keys, "a user is a table: [users.NAME]");
    if (!table.contains("rights"))
        source.refuse(keys, "the user has no rights key", "give rights = {} for an empty rights table");
    for (const auto &[field, value] : table.items()) {
        keys.push_back(field);
        if (field == "rights") user.rights = rights_of(value, keys, source);
        else if (field == "password_file") user.password_file = password_file_of(value, keys, source);
        else source.refuse(keys, "unknown key " + echoed(field) + "; a user holds rights and password_file");
        keys.pop_back();
    }
    return user;
}

Unlisted unlisted_of(const Json &value, const Source &source) {
    if (value == "keep") return Unlisted::keep;
    if (value == "delete") return Unlisted::delete_them;
    source.refuse({"unlisted"}, "unlisted takes \"keep\" or \"delete\"",
                  "unlisted says what becomes of the manager's users that the file does not list: "
                  "\"keep\" (the default) or \"delete\" (as --prune)");
}

std::string read_whole(const std::string &path) {
    const Secret text = read_text_file(path, "the state file");
    return text.value();
}

} // namespace

StateFormat state_format(const std::string &given, const std::string &path) {
    if (given == "json") return StateFormat::json;
    if (given == "toml") return StateFormat::toml;
    if (!given.empty()) fail(EXIT_USAGE, "--format takes toml or json, not " + echoed(given));
    const bool json = path.size() > 5 && path.compare(path.size() - 5, 5, ".json") == 0;
    return json ? StateFormat::json : StateFormat::toml;
}

const char *state_extension(StateFormat format) { return format == StateFormat::json ? ".json" : ".toml"; }

bool code_point_less(std::u16string_view a, std::u16string_view b) {
    // Surrogates move above U+E000..U+FFFF, so that units compare as code points.
    auto order = [](char16_t unit) -> unsigned {
        if (unit >= 0xE000) return unit - 0x800u;
        if (unit >= 0xD800) return unit + 0x2000u;
        return unit;
    };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char16_t x, char16_t y) { return order(x) < order(y); });
}

std::vector<korvane::Right> sorted_rights(std::vector<korvane::Right> rights) {
    std::sort(rights.begin(), rights.end());
    return rights;
}

DesiredState read_state(const std::string &path, StateFormat format) {
    Source source;
    source.shown = path == "-" ? std::string("standard input") : path;
    source.folder = paths::folder_of(path);
    const std::string text = read_whole(path);
    const Json root = format == StateFormat::toml ? read_toml_tree(text, source) : read_json_tree(text, source);
    if (!root.is_object()) source.refuse({}, "the file is no table of users");
    DesiredState state;
    state.path = path;
    KeyPath keys;
    for (const auto &[key, value] : root.items())
        if (key == "unlisted")
            state.unlisted = unlisted_of(value, source);
        else if (key != "users")
            source.refuse({key}, "unknown key " + echoed(key) + "; the file holds the table users and the key unlisted");
    if (!root.contains("users")) return state;
    const Json &users = root.at("users");
    keys.push_back("users");
    if (!users.is_object()) source.refuse(keys, "users must be a table of users");
    for (const auto &[name, table] : users.items()) {
        keys.push_back(name);
        state.users.push_back(user_of(name, table, keys, source));
        keys.pop_back();
    }
    std::sort(state.users.begin(), state.users.end(),
              [](const DesiredUser &a, const DesiredUser &b) { return code_point_less(a.name, b.name); });
    return state;
}

namespace {

// A name as the JSON form writes it: UTF-8, an unpaired surrogate kept as its
// code point (WTF-8), which the JSON writer escapes as its unit.
std::string json_name(const DesiredUser &user) { return utf8_keeping_surrogates(user.name); }

// A key as TOML writes it: bare when it can be, else a literal string when
// nothing in it needs an escape, else a basic string whose hidden characters
// are escapes. TOML holds no surrogate, so a name with an unpaired one is
// refused, pointing to the JSON form, which holds it.
std::string toml_key(const std::string &key) {
    const bool bare = !key.empty() && key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                            "0123456789_-") == std::string::npos;
    if (bare) return key;
    if (key.find('\'') == std::string::npos && IsWrittenAsItStands(key, EscapeForm::Message)) return "'" + key + "'";
    std::string quoted = "\"";
    AppendEscaped(quoted, key, EscapeForm::Toml);
    return quoted + "\"";
}

std::string toml_user(const DesiredUser &user) {
    const std::string name = utf8_keeping_surrogates(user.name);
    if (HasLoneSurrogate(name))
        fail(EXIT_OTHER, "user " + user.shown + " cannot be written as TOML: its name holds an unpaired surrogate, "
                         "which TOML cannot hold",
             "export with --format json, which holds it as its \\uXXXX escape, or rename the user (korvane "
             "users rename) to a name of whole characters");
    std::string text = "[users." + toml_key(name) + "]\nrights = {";
    const char *separator = " ";
    for (const korvane::Right &right : user.rights) {
        text.append(separator).append(korvane::target_to_hex(right.target)).append(" = ");
        text += std::to_string(right.level);
        separator = ", ";
    }
    return text + (user.rights.empty() ? "}\n" : " }\n");
}

} // namespace

std::string write_state(const DesiredState &state, StateFormat format) {
    if (format == StateFormat::json) {
        Json users = Json::object();
        for (const DesiredUser &user : state.users) {
            Json rights = Json::object();
            for (const korvane::Right &right : user.rights) rights[korvane::target_to_hex(right.target)] = right.level;
            users[json_name(user)] = {{"rights", rights}};
        }
        Json root = Json::object();
        if (state.unlisted == Unlisted::delete_them) root["unlisted"] = "delete";
        root["users"] = users;
        return dump_json(root, true) + "\n";
    }
    // One table a user, in the order of the state (code-point order), apart
    // by blank lines: the layout toml++ writes, with every name escaped by
    // the project's hidden-character policy.
    std::string text = state.unlisted == Unlisted::delete_them ? "unlisted = 'delete'\n\n" : "";
    if (state.users.empty()) return text + "[users]\n";
    for (const DesiredUser &user : state.users) {
        if (&user != &state.users.front()) text += "\n";
        text += toml_user(user);
    }
    return text;
}

void write_whole(const std::string &path, const std::string &text) {
    // The text goes into a new file beside path, made where no file (nor a
    // link) stands, and then takes path's place: whatever path was (a link,
    // a FIFO) is replaced, never written through.
    const std::string temporary = path + ".part";
    sys::remove_file(temporary);
    const int fd = open_to_write(temporary, sys::Open::create_new, "the text of " + path,
                                 "give a path in a folder that you can write", EXIT_OTHER);
    const bool wrote = sys::write_all(fd, text.data(), text.size()) && sys::sync_file(fd);
    sys::close_file(fd);
    if (!wrote || !sys::rename_file(temporary, path)) {
        const int error = errno;
        sys::remove_file(temporary);
        fail(EXIT_OTHER, "cannot write " + path + ": " + sys::error_text(error));
    }
}

} // namespace cli
