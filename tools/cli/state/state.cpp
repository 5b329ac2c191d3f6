// Reading, checking and writing the desired-state file. Both formats are
// first turned into one JSON tree (a TOML file's key lines kept beside it),
// so that one set of checks serves both, and every fault names the file,
// the line where there is one, and the key path.
#include "state/state.h"
#include "failure.h"
#include "names/names.h"
#include "output/failures.h"
#include "secrets/secret_files.h"
#include "secrets/secrets.h"
#include "system/system.h"

#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace cli {

namespace {

using Json = nlohmann::ordered_json;
using KeyPath = std::vector<std::string>;

const char *const SHAPE_HINT =
    "a state file holds [users.NAME] tables with rights = { TARGET = LEVEL, ... } "
    "and optionally password_file = \"PATH\", and optionally unlisted = \"keep\" or "
    "\"delete\" at the top; see docs/cli.md";

// A key path as TOML writes it: users.alice.rights."0011 2233".
std::string key_text(const KeyPath &keys) {
    std::string text;
    for (const std::string &key : keys) {
        const bool bare = !key.empty() && key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                                "0123456789_-") == std::string::npos;
        text += (text.empty() ? "" : ".") + (bare ? key : dump_json(Json(key), false));
    }
    return text;
}

// Where the keys of a file stand: the lines of a TOML file's keys by path.
struct Source {
    std::string shown; // the file's name in messages
    std::string folder; // where its relative paths start, with a trailing '/', or ""
    std::map<std::string, std::size_t> lines;

    std::string where(const KeyPath &keys) const {
        std::string text = shown;
        const std::string path = key_text(keys);
        if (const auto found = lines.find(path); found != lines.end())
            text += ", line " + std::to_string(found->second);
        return path.empty() ? text : text + ", key " + path;
    }
    [[noreturn]] void refuse(const KeyPath &keys, const std::string &problem, const std::string &hint = SHAPE_HINT) const {
        fail(EXIT_USAGE, where(keys) + ": " + problem, hint);
    }
};

// A TOML node as JSON; dates and times, which no key takes, become null.
Json toml_to_json(const toml::node &node, KeyPath &keys, Source &source) {
    if (const toml::table *table = node.as_table()) {
        Json object = Json::object();
        for (auto &&[key, value] : *table) {
            keys.emplace_back(key.str());
            source.lines[key_text(keys)] = key.source().begin.line;
            object[std::string(key.str())] = toml_to_json(value, keys, source);
            keys.pop_back();
        }
        return object;
    }
    if (const toml::array *array = node.as_array()) {
        Json list = Json::array();
        for (const toml::node &element : *array) list.push_back(toml_to_json(element, keys, source));
        return list;
    }
    if (const auto *integer = node.as_integer()) return Json(integer->get());
    if (const auto *floating = node.as_floating_point()) return Json(floating->get());
    if (const auto *text = node.as_string()) return Json(text->get());
    if (const auto *boolean = node.as_boolean()) return Json(boolean->get());
    return Json();
}

Json parse_toml(const std::string &text, Source &source) {
    toml::table root;
    try {
        root = toml::parse(std::string_view(text), std::string_view(source.shown));
    } catch (const toml::parse_error &error) {
        fail(EXIT_USAGE,
             source.shown + ", line " + std::to_string(error.source().begin.line) + ": not TOML: " +
                 std::string(error.description()),
             SHAPE_HINT);
    }
    KeyPath keys;
    return toml_to_json(root, keys, source);
}

// JSON whose objects hold no key twice (the parser itself would keep one).
Json parse_json(const std::string &text, const Source &source) {
    struct Frame {
        bool object;
        std::set<std::string> keys;
        std::string last;
    };
    std::vector<Frame> frames;
    auto path_to = [&](const std::string &key) {
        KeyPath keys;
        for (const Frame &frame : frames)
            if (frame.object && &frame != &frames.back()) keys.push_back(frame.last);
        keys.push_back(key);
        return keys;
    };
    const Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json &parsed) {
        using Event = Json::parse_event_t;
        if (event == Event::object_start || event == Event::array_start) frames.push_back({event == Event::object_start, {}, {}});
        if ((event == Event::object_end || event == Event::array_end) && !frames.empty()) frames.pop_back();
        if (event == Event::key && !frames.empty()) {
            const std::string key = parsed.get<std::string>();
            if (!frames.back().keys.insert(key).second) source.refuse(path_to(key), "the key stands twice");
            frames.back().last = key;
        }
        return true;
    };
    try {
        return Json::parse(text, check);
    } catch (const Json::parse_error &error) {
        fail(EXIT_USAGE, source.shown + ": not JSON: " + error.what(), SHAPE_HINT);
    }
}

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
    if (table.size() > korvane::MAX_RIGHTS_READ)
        source.refuse(keys, std::to_string(table.size()) + " rights entries, more than the " +
                                std::to_string(korvane::MAX_RIGHTS_READ) + " a user's table reads back",
                      hint);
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
    const std::string hint = "password_file names a file of mode 0600 whose first line is the password";
    if (!value.is_string() || value.get<std::string>().empty())
        source.refuse(keys, "password_file must be the path of a file", hint);
    std::string path = value.get<std::string>();
    if (!sys::is_absolute(path)) path = source.folder + path;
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
        else source.refuse(keys, "unknown key \"" + field + "\"; a user holds rights and password_file");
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
    if (!given.empty()) fail(EXIT_USAGE, "--format takes toml or json, not \"" + given + "\"");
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
    source.folder = sys::folder_of(path);
    const std::string text = read_whole(path);
    const Json root = format == StateFormat::toml ? parse_toml(text, source) : parse_json(text, source);
    if (!root.is_object()) source.refuse({}, "the file is no table of users");
    DesiredState state;
    state.path = path;
    KeyPath keys;
    for (const auto &[key, value] : root.items())
        if (key == "unlisted")
            state.unlisted = unlisted_of(value, source);
        else if (key != "users")
            source.refuse({key}, "unknown key \"" + key + "\"; the file holds the table users and the key unlisted");
    if (!root.contains("users")) return state;
    const Json &users = root.at("users");
    keys.push_back("users");
    if (!users.is_object()) source.refuse(keys, "users must be a table of users");
    if (users.size() > korvane::MAX_USERS)
        source.refuse(keys, std::to_string(users.size()) + " users, more than the " +
                                std::to_string(korvane::MAX_USERS) + " a manager's user list holds",
                      "split the users between managers");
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

std::string utf8_name(const DesiredUser &user) {
    try {
        return korvane::to_utf8(user.name);
    } catch (const korvane::ErrorInfo &) {
        fail(EXIT_OTHER, "user " + user.shown + " cannot be written: its name holds an unpaired surrogate",
             "rename the user (korvane users rename) to a name of whole characters");
    }
}

} // namespace

std::string write_state(const DesiredState &state, StateFormat format) {
    if (format == StateFormat::json) {
        Json users = Json::object();
        for (const DesiredUser &user : state.users) {
            Json rights = Json::object();
            for (const korvane::Right &right : user.rights) rights[korvane::target_to_hex(right.target)] = right.level;
            users[utf8_name(user)] = {{"rights", rights}};
        }
        Json root = Json::object();
        if (state.unlisted == Unlisted::delete_them) root["unlisted"] = "delete";
        root["users"] = users;
        return dump_json(root, true) + "\n";
    }
    toml::table users;
    for (const DesiredUser &user : state.users) {
        toml::table rights;
        rights.is_inline(true);
        for (const korvane::Right &right : user.rights)
            rights.insert_or_assign(korvane::target_to_hex(right.target), static_cast<std::int64_t>(right.level));
        toml::table entry;
        entry.insert("rights", std::move(rights));
        users.insert(utf8_name(user), std::move(entry));
    }
    toml::table root;
    if (state.unlisted == Unlisted::delete_them) root.insert("unlisted", "delete");
    root.insert("users", std::move(users));
    std::ostringstream text;
    text << toml::toml_formatter(root);
    std::string written = text.str();
    while (!written.empty() && written.back() == '\n') written.pop_back();
    return written.empty() ? written : written + "\n";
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
