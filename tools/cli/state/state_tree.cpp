// Reading a state file into one JSON tree, in time and memory linear in the
// file. Both formats feed one tree builder, which appends each member to its
// ordered object (the object's own insert searches it member by member) and
// keeps an index of the keys beside each object still open, and which
// refuses too deep a nesting and too large a table at the entry that passes
// the bound. A JSON file is read by nlohmann-json's event parser, so a
// refusal stops the reading there; a TOML file is first followed by a skim
// that reads its keys and nothing else, so that the 296th user, or a key
// nested past the bound, is refused before toml++ builds its own tree of the
// whole file.
#include "state/state_tree.h"
#include "failure.h"
#include "output/escape.h"
#include "output/failures.h"
#include "system/texts.h"

#include "conventions/messages.h"

#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>

namespace cli {

const char *const STATE_SHAPE_HINT =
    "a state file holds [users.NAME] tables with rights = { TARGET = LEVEL, ... } "
    "and optionally password_file = " KORVANE_TEXT_TOML_PATH
    ", and optionally unlisted = \"keep\" or "
    "\"delete\" at the top; see docs/cli.md";

namespace {

bool is_bare_key(std::string_view key) {
    return !key.empty() && key.find_first_not_of(
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789_-") == std::string_view::npos;
}

std::string counted(std::size_t n, const char *what) {
    return "at least " + std::to_string(n) + " " + what;
}

// The bound of the table at `path`, with the words of its refusal.
struct TableBound {
    std::size_t max;
    std::string problem;  // said when entry max + 1 is read
    std::string hint;
};

TableBound bound_of(const KeyPath &path) {
    if (path.size() == 1 && path[0] == "users")
        return {korvane::MAX_USERS,
                counted(korvane::MAX_USERS + 1, "users") + ", more than the " + std::to_string(korvane::MAX_USERS) +
                    " a manager's user list holds",
                "split the users between managers"};
    if (path.size() == 3 && path[0] == "users" && path[2] == "rights")
        return {korvane::MAX_RIGHTS_READ,
                counted(korvane::MAX_RIGHTS_READ + 1, "rights entries") + ", more than the " +
                    std::to_string(korvane::MAX_RIGHTS_READ) + " a user's table reads back",
                "rights = { TARGET = LEVEL, ... }: at most " + std::to_string(korvane::MAX_RIGHTS_READ) + " entries"};
    return {STATE_ENTRIES_MAX,
            counted(STATE_ENTRIES_MAX + 1, "entries") + ", more than any table of a state file holds (at most " +
                std::to_string(STATE_ENTRIES_MAX) + ")",
            STATE_SHAPE_HINT};
}

std::string too_deep() {
    return "keys or values nested deeper than " + std::to_string(STATE_DEPTH_MAX) +
           " levels; a state file needs 4 (users.NAME.rights.TARGET)";
}

// The tree under construction: the open objects and lists, innermost last.
struct TreeBuilder {
    struct Open {
        Json *value;
        std::size_t max;             // the most entries it may have (bound_of)
        std::set<std::string> keys;  // the index beside an object: its keys so far
        std::string key;             // the key whose value comes next
    };
    const StateSource &source;
    Json root;
    std::vector<Open> open;

    // The path of the value about to be added (of an object's next member).
    KeyPath path() const {
        KeyPath keys;
        for (const Open &level : open)
            if (level.value->is_object()) keys.push_back(level.key);
        return keys;
    }
    KeyPath path_of_top() const {
        KeyPath keys = path();
        if (!open.empty() && open.back().value->is_object()) keys.pop_back();
        return keys;
    }

    void key(std::string name) {
        Open &top = open.back();
        if (!top.keys.insert(name).second) {
            top.key = std::move(name);
            source.refuse(path(), "the key stands twice");
        }
        top.key = std::move(name);
        check_count(top.keys.size());
    }
    // The users and rights bounds are those of tables; a list there is
    // refused by the checks, as any list, and bounded as any list here.
    static TableBound bound_at(const KeyPath &keys, bool list) { return list ? bound_of({}) : bound_of(keys); }
    void check_count(std::size_t count) const {
        if (count <= open.back().max) return;
        const KeyPath keys = path_of_top();
        const TableBound bound = bound_at(keys, open.back().value->is_array());
        source.refuse(keys, bound.problem, bound.hint);
    }
    // Adds a value where the open object or list takes its next one.
    Json *add(Json value) {
        if (open.empty()) {
            root = std::move(value);
            return &root;
        }
        Open &top = open.back();
        if (top.value->is_array()) {
            check_count(top.value->size() + 1);
            top.value->push_back(std::move(value));
            return &top.value->back();
        }
        // Appended to the ordered object's members as they stand: the index
        // has refused a second key already.
        auto &members =
            static_cast<std::vector<std::pair<const std::string, Json>> &>(*top.value->get_ptr<Json::object_t *>());
        members.emplace_back(top.key, std::move(value));
        return &members.back().second;
    }
    // Opens an object or a list; `expected`, where the reader knows it, is
    // how many entries it will have, room made for them at once.
    void begin(Json empty, std::size_t expected = 0) {
        if (open.size() >= STATE_DEPTH_MAX) source.refuse(path(), too_deep());
        const bool list = empty.is_array();
        const std::size_t max = bound_at(path(), list).max;
        Json *added = add(std::move(empty));
        if (list)
            added->get_ptr<Json::array_t *>()->reserve(std::min(expected, max));
        else
            added->get_ptr<Json::object_t *>()->reserve(std::min(expected, max));
        open.push_back({added, max, {}, {}});
    }
    void end() { open.pop_back(); }
};

// nlohmann-json's events into the builder; a refusal (a Failure) ends the
// parse where it is thrown.
struct JsonEvents : nlohmann::json_sax<Json> {
    TreeBuilder &tree;
    std::string error;

    explicit JsonEvents(TreeBuilder &builder) : tree(builder) {}
    bool null() override { return tree.add(Json()), true; }
    bool boolean(bool value) override { return tree.add(Json(value)), true; }
    bool number_integer(number_integer_t value) override { return tree.add(Json(value)), true; }
    bool number_unsigned(number_unsigned_t value) override { return tree.add(Json(value)), true; }
    bool number_float(number_float_t value, const string_t &) override { return tree.add(Json(value)), true; }
    bool string(string_t &value) override { return tree.add(Json(std::move(value))), true; }
    bool binary(binary_t &) override { return tree.add(Json()), true; }
    bool start_object(std::size_t) override { return tree.begin(Json::object()), true; }
    bool key(string_t &value) override { return tree.key(std::move(value)), true; }
    bool end_object() override { return tree.end(), true; }
    bool start_array(std::size_t) override { return tree.begin(Json::array()), true; }
    bool end_array() override { return tree.end(), true; }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &exception) override {
        error = exception.what();
        return false;
    }
};

// A TOML node into the builder; dates and times, which no key takes, become
// null. The skim has bounded the depth, so the recursion is shallow.
void toml_into(const toml::node &node, TreeBuilder &tree, KeyPath &keys, StateSource &source) {
    if (const toml::table *table = node.as_table()) {
        tree.begin(Json::object(), table->size());
        for (auto &&[key, value] : *table) {
            keys.emplace_back(key.str());
            tree.key(std::string(key.str()));
            toml_into(value, tree, keys, source);
            keys.pop_back();
        }
        tree.end();
    } else if (const toml::array *array = node.as_array()) {
        tree.begin(Json::array(), array->size());
        for (const toml::node &element : *array) toml_into(element, tree, keys, source);
        tree.end();
    } else if (const auto *integer = node.as_integer()) {
        tree.add(Json(integer->get()));
    } else if (const auto *floating = node.as_floating_point()) {
        tree.add(Json(floating->get()));
    } else if (const auto *text = node.as_string()) {
        tree.add(Json(text->get()));
    } else if (const auto *boolean = node.as_boolean()) {
        tree.add(Json(boolean->get()));
    } else {
        tree.add(Json());
    }
}

// The first pass over a TOML text: its keys followed, as the tables they
// open and the values they are given, without building anything, so that
// what would make toml++'s tree too large or too deep is refused before it
// is built. Where the text is not TOML that the skim follows, it stops and
// leaves the verdict to toml++, which reads no further than that either.
struct TomlSkim {
    std::string_view text;
    const StateSource &source;
    std::size_t at = 0;
    std::size_t line = 1;
    KeyPath table;                              // the table the lines stand in
    std::set<std::string> users;                // the names under users, so far
    std::map<std::string, std::size_t> rights;  // entries a user's rights table has had

    bool done() const { return at >= text.size(); }
    char peek(std::size_t ahead = 0) const { return at + ahead < text.size() ? text[at + ahead] : '\0'; }
    bool starts(std::string_view word) const { return text.substr(at, word.size()) == word; }
    void step() {
        if (text[at] == '\n') ++line;
        ++at;
    }
    void skip_spaces() {
        while (peek() == ' ' || peek() == '\t') step();
    }
    // Spaces, comments and, with `lines`, line ends.
    void skip_blank(bool lines) {
        for (;;) {
            skip_spaces();
            if (peek() == '#') {
                while (!done() && peek() != '\n') step();
            } else if (lines && (peek() == '\n' || peek() == '\r')) {
                step();
            } else {
                return;
            }
        }
    }
    [[noreturn]] void refuse(const KeyPath &keys, const std::string &problem, const std::string &hint) const {
        source.refuse_at(line, keys, problem, hint);
    }

    // A basic string's escape, decoded into `out`; false where it is none.
    bool escape(std::string &out) {
        const char kind = peek(1);
        static constexpr std::string_view SHORT = "b\bt\tn\nf\fr\r\"\"\\\\";
        for (std::size_t k = 0; k < SHORT.size(); k += 2)
            if (kind == SHORT[k]) {
                out += SHORT[k + 1];
                at += 2;
                return true;
            }
        const std::size_t digits = kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
        if (digits == 0 || at + 2 + digits > text.size()) return false;
        char32_t code = 0;
        for (std::size_t k = 0; k < digits; ++k) {
            const char c = text[at + 2 + k];
            const int value = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (value < 0) return false;
            code = code << 4 | static_cast<char32_t>(value);
        }
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        korvane::detail::append_utf8(out, code);
        at += 2 + digits;
        return true;
    }
    // One key part: bare, "basic" or 'literal'; false where there is none.
    bool key_part(std::string &out) {
        if (peek() == '"' || peek() == '\'') {
            const char quote = peek();
            step();
            while (!done() && peek() != quote && peek() != '\n') {
                if (quote == '"' && peek() == '\\') {
                    if (!escape(out)) return false;
                } else {
                    out += text[at];
                    step();
                }
            }
            if (peek() != quote) return false;
            step();
            return true;
        }
        const std::size_t start = at;
        while (is_bare_key(text.substr(at, 1))) step();
        out.assign(text.substr(start, at - start));
        return at > start;
    }
    // A dotted key, appended to `keys`, bounded in depth.
    bool key(KeyPath &keys) {
        for (;;) {
            skip_spaces();
            std::string part;
            if (!key_part(part)) return false;
            keys.push_back(std::move(part));
            if (keys.size() > STATE_DEPTH_MAX) refuse(keys, too_deep(), STATE_SHAPE_HINT);
            skip_spaces();
            if (peek() != '.') return true;
            step();
        }
    }
    // A key given a value or a table: counts the users and rights entries.
    void note(const KeyPath &keys) {
        if (keys.size() < 2 || keys[0] != "users") return;
        if (users.insert(keys[1]).second && users.size() > korvane::MAX_USERS) {
            const TableBound bound = bound_of({"users"});
            refuse({"users"}, bound.problem, bound.hint);
        }
        if (keys.size() == 4 && keys[2] == "rights" && ++rights[keys[1]] > korvane::MAX_RIGHTS_READ) {
            const TableBound bound = bound_of({keys[0], keys[1], keys[2]});
            refuse({keys[0], keys[1], keys[2]}, bound.problem, bound.hint);
        }
    }
    // Past a string that starts here; false where it does not close.
    bool skip_string() {
        const char quote = peek();
        const std::string three(3, quote);
        const bool multi = starts(three);
        at += multi ? 3 : 1;
        while (!done()) {
            if (quote == '"' && peek() == '\\') {
                step();
                if (!done()) step();
            } else if (multi ? starts(three) : peek() == quote) {
                at += multi ? 3 : 1;
                // A closing run may hold up to two quotes of the string itself.
                for (int extra = 0; multi && extra < 2 && peek() == quote; ++extra) step();
                return true;
            } else if (!multi && peek() == '\n') {
                return false;
            } else {
                step();
            }
        }
        return false;
    }
    // Past a value; its inline tables' keys are noted under `keys`.
    bool value(KeyPath &keys, std::size_t depth) {
        if (depth > STATE_DEPTH_MAX) refuse(keys, too_deep(), STATE_SHAPE_HINT);
        if (peek() == '"' || peek() == '\'') return skip_string();
        if (peek() == '[') {
            step();
            for (;;) {
                skip_blank(true);
                if (peek() == ']') return step(), true;
                if (!value(keys, depth + 1)) return false;
                skip_blank(true);
                if (peek() == ',')
                    step();
                else if (peek() != ']')
                    return false;
            }
        }
        if (peek() == '{') {
            step();
            for (;;) {
                skip_spaces();
                if (peek() == '}') return step(), true;
                const std::size_t outer = keys.size();
                if (!key(keys) || peek() != '=') return false;
                step();
                skip_spaces();
                note(keys);
                if (!value(keys, depth + 1)) return false;
                keys.resize(outer);
                skip_spaces();
                if (peek() == ',')
                    step();
                else if (peek() != '}')
                    return false;
            }
        }
        // A number, a boolean, a date or a time: up to where the value ends.
        const std::size_t start = at;
        while (!done() && std::string_view(",]}#\n\r").find(peek()) == std::string_view::npos) step();
        return at > start;
    }
    // A line's end after a statement.
    bool line_end() {
        skip_blank(false);
        return done() || peek() == '\n' || peek() == '\r';
    }
    // One table header or key line; false where the skim stops.
    bool statement() {
        if (peek() == '[') {
            const bool list = peek(1) == '[';
            at += list ? 2 : 1;
            table.clear();
            if (!key(table) || peek() != ']' || (list && peek(1) != ']')) return false;
            at += list ? 2 : 1;
            note(table);
            return line_end();
        }
        KeyPath keys = table;
        if (!key(keys) || peek() != '=') return false;
        step();
        skip_spaces();
        note(keys);
        return value(keys, keys.size()) && line_end();
    }
    void run() {
        for (;;) {
            skip_blank(true);
            if (done() || !statement()) return;
        }
    }
};

}  // namespace

std::string key_text(const KeyPath &keys) {
    std::string text;
    for (const std::string &key : keys) {
        if (!text.empty()) text += ".";
        if (key.size() > conventions::ECHO_MAX)
            text += conventions::echoed(key);
        else
            text += is_bare_key(key) ? key : dump_json(Json(key), false);
    }
    return text;
}

std::string StateSource::where(const KeyPath &keys) const {
    std::string text = shown;
    if (const std::size_t line = line_of ? line_of(keys) : 0; line > 0) text += ", line " + std::to_string(line);
    return keys.empty() ? text : text + ", key " + key_text(keys);
}

void StateSource::refuse(const KeyPath &keys, const std::string &problem, const std::string &hint) const {
    fail(EXIT_USAGE, where(keys) + ": " + problem, hint);
}

void StateSource::refuse_at(std::size_t line, const KeyPath &keys, const std::string &problem,
                            const std::string &hint) const {
    const std::string place = shown + ", line " + std::to_string(line);
    fail(EXIT_USAGE, (keys.empty() ? place : place + ", key " + key_text(keys)) + ": " + problem, hint);
}

Json read_toml_tree(const std::string &text, StateSource &source) {
    TomlSkim skim{text, source, 0, 1, {}, {}, {}};
    skim.run();
    auto root = std::make_shared<toml::table>();
    try {
        *root = toml::parse(std::string_view(text), std::string_view(source.shown));
    } catch (const toml::parse_error &error) {
        fail(EXIT_USAGE,
             source.shown + ", line " + std::to_string(error.source().begin.line) +
                 ": not TOML: " + std::string(error.description()),
             STATE_SHAPE_HINT);
    }
    // A key's line, from toml++'s tree, which keeps it: asked only when a
    // message names the key.
    source.line_of = [root](const KeyPath &keys) -> std::size_t {
        const toml::table *table = root.get();
        std::size_t line = 0;
        for (const std::string &key : keys) {
            const auto found = table != nullptr ? table->find(key) : toml::table::const_iterator();
            if (table == nullptr || found == table->end()) return 0;
            line = found->first.source().begin.line;
            table = found->second.as_table();
        }
        return line;
    };
    TreeBuilder tree{source, Json(), {}};
    KeyPath keys;
    toml_into(*root, tree, keys, source);
    return std::move(tree.root);
}

Json read_json_tree(const std::string &text, const StateSource &source) {
    TreeBuilder tree{source, Json(), {}};
    JsonEvents events(tree);
    if (!Json::sax_parse(text, &events))
        fail(EXIT_USAGE, source.shown + ": not JSON: " + conventions::echoed(events.error, ""), STATE_SHAPE_HINT);
    return std::move(tree.root);
}

}  // namespace cli
