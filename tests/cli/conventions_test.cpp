// The korvane tool's command-line conventions, output shapes, messages that
// say what happened, and the key commands, against real korvane-managers.
#include "harness.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <set>

namespace {

using harness::EnvChanges;
using harness::Result;
using harness::count;
using harness::describe;
using nlohmann::json;


// CLI11's own words, which the tool never lets through (one a line in the
// file the help tests read too).
std::vector<std::string> cli11_words() {
    // A file that cannot be opened gives an empty vector, because getline fails at once and
    // nothing here reports it; expect_own_words turns that into a failure that names the path.
    std::vector<std::string> words;
    std::ifstream file(KORVANE_CLI11_WORDING_FILE);
    for (std::string line; std::getline(file, line);)
        if (!line.empty() && line[0] != '#') words.push_back(line);
    return words;
}

// Looks for every listed phrase in stderr and fails on each one found. Being a void helper, its
// ASSERT leaves just this function: the calling test runs on after a failure here, with the
// failure recorded.
void expect_own_words(const Result &r) {
    // Static, so the word file is read on the first call and reused for the many command lines the
    // tests check.
    static const std::vector<std::string> words = cli11_words();
    ASSERT_FALSE(words.empty()) << KORVANE_CLI11_WORDING_FILE;
    for (const std::string &text : words) EXPECT_EQ(r.err.find(text), std::string::npos) << text << "\n" << describe(r);
}

// The shape of a JSON value as docs/cli.md writes it: `{a, b?, c: [{d}], ...}`.
// A key without `: shape` may hold any value; `key?` may be absent; `...`
// allows further keys.
struct Shape {
    // A default-built Shape is `any`, which mismatch accepts without looking at the value. The
    // parser relies on this for keys written without a shape of their own.
    enum Kind { any, object, array } kind = any;
    struct Member {
        std::string key;
        bool optional = false;
        std::shared_ptr<Shape> shape;
    };
    // Members and `open` matter for an object, `element` for an array; mismatch reads them by
    // `kind`. Nested shapes sit behind shared_ptr because Shape is still incomplete where Member
    // is declared.
    std::vector<Member> members;
    bool open = false;
    std::shared_ptr<Shape> element;
};

// A recursive-descent parser over one string: value() reads a shape at the cursor at_ and calls
// itself through members() for nested ones. The cursor is not reset, so one object parses one
// text. For `{ok, results: [{ok, command}], summary}` the outer members() stores ok as `any`,
// hands `[` to value(), which parses the inner object as the element, and then goes on with
// summary.
class ShapeParser {
public:
    explicit ShapeParser(std::string text) : text_(std::move(text)) {}
    Shape parse() {
        Shape shape = value();
        skip();
        // value() stops after one complete shape, so anything left over, as in `{a} b`, is an
        // error. A bare word fails here too: value() consumes nothing when it sees neither `[` nor
        // `{`.
        if (at_ != text_.size()) throw std::runtime_error("text after the shape: " + text_);
        return shape;
    }

private:
    void skip() {
        while (at_ < text_.size() && text_[at_] == ' ') ++at_;
    }
    void expect(char c) {
        skip();
        if (at_ >= text_.size() || text_[at_] != c) throw std::runtime_error(std::string("expected ") + c + " in " + text_);
        ++at_;
    }
    // Reads one shape. When neither bracket stands at the cursor it returns `any` and leaves the
    // cursor where it was, so `[]` is an array whose elements may be anything.
    Shape value() {
        skip();
        Shape shape;
        // compare is used rather than text_[at_] because at_ may equal the length: it then
        // compares an empty piece, which is unequal. It throws if at_ is beyond the length, which
        // cannot happen as the cursor moves just over characters already matched.
        if (text_.compare(at_, 1, "[") == 0) {
            ++at_;
            shape.kind = Shape::array;
            shape.element = std::make_shared<Shape>(value());
            expect(']');
        } else if (text_.compare(at_, 1, "{") == 0) {
            ++at_;
            shape.kind = Shape::object;
            members(shape);
            expect('}');
        }
        return shape;
    }
    // Reads members up to the closing brace but leaves the brace for value() to consume with
    // expect('}'). Text that ends before the brace runs into the empty-key error below instead of
    // looping.
    void members(Shape &shape) {
        // Each pass returns, throws or consumes at least one character, so the length of the text
        // is enough passes for any input; the bound guarantees that the loop ends.
        for (std::size_t guard = 0; guard < text_.size(); ++guard) {
            skip();
            if (text_.compare(at_, 1, "}") == 0) return;
            // The dots mark the object as open but do not end the list, so further keys may still
            // follow them.
            if (text_.compare(at_, 3, "...") == 0) {
                at_ += 3;
                shape.open = true;
            } else {
                Shape::Member member;
                while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_'))
                    member.key.push_back(text_[at_++]);
                if (member.key.empty()) throw std::runtime_error("no key in " + text_);
                if (text_.compare(at_, 1, "?") == 0) {
                    member.optional = true;
                    ++at_;
                }
                skip();
                // Set even when no colon follows, so member.shape is not null for any stored
                // member; mismatch dereferences it without a check.
                member.shape = std::make_shared<Shape>();
                if (text_.compare(at_, 1, ":") == 0) {
                    ++at_;
                    *member.shape = value();
                }
                shape.members.push_back(std::move(member));
            }
            skip();
            // The comma is consumed if present and not demanded, so a comma before the closing
            // brace is accepted as well.
            if (text_.compare(at_, 1, ",") == 0) ++at_;
        }
    }
    std::string text_;
    std::size_t at_ = 0;
};

// Why `value` does not have `shape`, or "" when it has.
std::string mismatch(const json &value, const Shape &shape, const std::string &path = "$") {
    // Walks value and shape together and returns the first difference, with the path growing at
    // each level: a results entry without its ok reads `$.results[0] lacks ok`. The empty string
    // means a match, so callers compare with "" and a failure prints the reason.
    if (shape.kind == Shape::any) return {};
    if (shape.kind == Shape::array) {
        if (!value.is_array()) return path + " is no array";
        // An empty array matches whatever the element shape is, since there is nothing to compare.
        for (std::size_t i = 0; i < value.size(); ++i)
            if (std::string why = mismatch(value[i], *shape.element, path + "[" + std::to_string(i) + "]"); !why.empty())
                return why;
        return {};
    }
    if (!value.is_object()) return path + " is no object";
    std::set<std::string> known;
    for (const Shape::Member &member : shape.members) {
        known.insert(member.key);
        // The check has to come before value[member.key]: on a const json, operator[] with an
        // absent key is undefined behaviour. A key that is present with null still has to match
        // its shape; optional excuses absence alone.
        if (!value.contains(member.key)) {
            if (!member.optional) return path + " lacks " + member.key;
            continue;
        }
        if (std::string why = mismatch(value[member.key], *member.shape, path + "." + member.key); !why.empty())
            return why;
    }
    // Optional keys are in `known` too, so a closed object fails just on keys that the shape does
    // not mention. This is what catches a field added to the output but not to the document.
    if (!shape.open)
        for (const auto &[key, unused] : value.items())
            if (known.count(key) == 0) return path + " holds " + key + ", which the shape does not";
    return {};
}

// The table "JSON shapes" of docs/cli.md: command -> {json shape, jsonl line shape}.
std::map<std::string, std::pair<Shape, Shape>> documented_shapes() {
    // An unreadable document leaves the map empty without an error; the caller's minimum size
    // check reports it.
    std::ifstream in(KORVANE_CLI_DOC);
    std::map<std::string, std::pair<Shape, Shape>> shapes;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        // The header must match to the character, since it is what switches reading on. The first
        // line after it that does not begin with a bar ends the table, so later tables in the
        // document are not read.
        if (line == "| command | `--output json` | `--output jsonl`, each line |") inside = true;
        else if (inside && line.rfind("|", 0) != 0) break;
        // Rows open with a command in backquotes or with prose such as "a failure". The header and
        // any other line in the table are passed over.
        if (!inside || (line.rfind("| `", 0) != 0 && line.rfind("| a ", 0) != 0)) continue;
        std::vector<std::string> cells;
        // start stands on the blank before a cell. In "| `x` | `{a}` | `{b}` |" it is 1 and the
        // next " | " is at 5, so the cell is the 3 characters from 2, and start moves to 7, the
        // blank before the second cell.
        std::size_t start = 1;
        for (std::size_t bar = line.find(" | ", start); bar != std::string::npos; bar = line.find(" | ", start)) {
            cells.push_back(line.substr(start + 1, bar - start - 1));
            start = bar + 2;
        }
        // The last cell ends in " |" with no blank after it, so the loop does not find it.
        // Subtracting 3 drops the blank before the cell and those two closing characters; a
        // trailing blank on the line would shift the cut.
        cells.push_back(line.substr(start + 1, line.size() - start - 3));
        auto unquote = [](const std::string &cell) { return cell.substr(1, cell.size() - 2); };
        // A command loses its backquotes, while a prose row keeps its whole text as key; the steps
        // of the test must spell their `row` the same way.
        const std::string command = cells[0].front() == '`' ? unquote(cells[0]) : cells[0];
        // A malformed shape in the document throws from parse() and so fails the test that asked
        // for the table. For a repeated command, emplace keeps the first row.
        shapes.emplace(command, std::make_pair(ShapeParser(unquote(cells[1])).parse(), ShapeParser(unquote(cells[2])).parse()));
    }
    return shapes;
}

// The last line of a jsonl output. The shape has no `...`, so a further key inside or beside the
// summary is a mismatch.
const char *const SUMMARY_SHAPE = "{summary: {ran, succeeded, failed, not_run, exit_code}}";

class ToolTest : public harness::ToolSuite<ToolTest> {
public:
    // The tests below compare printed tables and JSON with this one entry, so a change here has to
    // be carried into their expected texts.
    static std::vector<harness::ServerEntry> servers() { return {{"alpha", 1, 2}}; }
};

// A refused command line: its words, in the tool's own terms, and exit 2.
TEST_F(ToolTest, RefusedCommandLinesNameTheNearestKnownCommandOrOption) {
    struct Case {
        std::vector<std::string> args;
        std::string err_has;
    };
    // Each row checks one phrase, so a command line whose message has several parts worth checking
    // appears more than once, as the empty one does for its error and its list of commands.
    const std::vector<Case> cases = {
        {{}, "error: no command given; the commands are users, rights, servers, version, key, export, diff, apply, console, batch, help"},
        {{}, "Commands:\n  users    list, add, rename, re-password and delete user accounts\n"},
        {{"users"}, "error: `users` needs a command: list, add, rename, passwd, delete"},
        {{"users"}, "Commands:\n  list    list the manager's users\n"},
        {{"users", "lst"}, "error: unknown command `users lst`; did you mean `users list`?"},
        {{"users", "lst"}, "what to do: the commands of users are list, add, rename, passwd, delete"},
        {{"user", "list"}, "error: unknown command `user`; did you mean `users`?"},
        {{"frobnicate"}, "error: unknown command `frobnicate`\n"},
        {{"--versoin"}, "error: unknown option --versoin; did you mean `--version`?"},
        {{"users", "list", "--jsn"}, "error: unknown option --jsn of `users list`; did you mean `--json`?"},
        {{"users", "add", "gina", "--password", "x"}, "unknown option --password of `users add`; did you mean"},
        {{"--timeout", "-1", "users", "list"}, "error: --timeout -1 is out of range: from 0 to 86400 seconds"},
        {{"users", "list", "--timeout", "soon"}, "error: --timeout takes a number of seconds, not \"soon\""},
        {{"--output", "xml", "users", "list"}, "error: --output takes table, json or jsonl, not \"xml\""},
        {{"--json", "--output", "table", "users", "list"}, "error: --json and --output table ask for two formats"},
        {{"version", "extra"}, "error: `version` takes no argument \"extra\""},
        {{"users", "rename", "onlyone"}, "error: `users rename` needs NEWNAME"},
        {{"users", "rename", "onlyone"}, "what to do: see `korvane help users rename`"},
        {{"users", "list", "--manager"}, "error: the option --manager needs a value"},
        {{"users", "delete", "abcdefghijklmnop"}, "what to do: see `korvane help users delete`"},
        {{"batch", "-"}, "error: line 1: a batch line takes no global option such as --json"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        // Every row gets this standard input, but it is meant for `batch -`: its line carries
        // --json, which a batch line may not, and that is the refusal the last row expects.
        const Result r = korvane(c.args, {}, "users list --json\n");
        EXPECT_EQ(r.exit_code, 2) << describe(r);
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << describe(r);
        // Refusals belong on stderr alone, so that a script reading stdout does not take an error
        // for data.
        EXPECT_EQ(r.out, "") << describe(r);
        expect_own_words(r);
    }
    const Result version = korvane({"-V"});
    EXPECT_EQ(version.exit_code, 0) << describe(version);
    // The whole line is compared, so raising the tool's or the library's version means changing
    // this text too.
    EXPECT_EQ(version.out, "korvane 1.0.5 (library 1.0.0.5)\n");

    // A profile with a key the tool does not know names that key.
    harness::TempDir home;
    const std::string profile = home.file("colour.conf");
    // The manager line is valid, which leaves the unknown key as the one thing to complain of. The
    // exit code is 4, for a setting that cannot be used, not the 2 of a refused command line.
    harness::write_file(profile, "manager = \"" + manager_->address() + "\"\ncolour = \"blue\"\n");
    const Result bad_profile = korvane({"--config", profile, "users", "list"});
    EXPECT_EQ(bad_profile.exit_code, 4) << describe(bad_profile);
    EXPECT_NE(bad_profile.err.find("colour.conf cannot be used: it holds the unknown key colour"), std::string::npos)
        << describe(bad_profile);
    expect_own_words(bad_profile);
}

// Global options stand before or after the command words, --keep-going
// among them, and --quiet leaves the summary out.
TEST_F(ToolTest, GlobalOptionsStandBeforeOrAfterTheCommand) {
    // The failing line stands first on purpose: the servers table can then appear in the output
    // just because --keep-going carried the batch past the failure. The exit code stays 1 although
    // the second line succeeded.
    const std::string batch = file("keep.batch", "users delete nobody\nservers list\n");
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--keep-going", "batch", batch}, {"batch", batch, "--keep-going"}, {"batch", "--keep-going", batch}}) {
        SCOPED_TRACE(args.front());
        const Result r = korvane(args);
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_EQ(r.out, "NAME   VALUE1  VALUE2\nalpha  1       2\n") << describe(r);
        EXPECT_NE(r.err.find("korvane: 2 ran, 1 succeeded, 1 failed\n"), std::string::npos) << describe(r);
    }
    const Result quiet = korvane({"batch", batch, "--quiet", "--keep-going"});
    EXPECT_EQ(quiet.exit_code, 1) << describe(quiet);
    EXPECT_EQ(quiet.err.find(" ran, "), std::string::npos) << describe(quiet);
    EXPECT_NE(quiet.err.find("line 1: deleting user nobody failed"), std::string::npos) << describe(quiet);
    const Result after = korvane({"servers", "list", "--no-header", "--timeout", "5", "--json"});
    EXPECT_EQ(after.exit_code, 0) << describe(after);
    EXPECT_EQ(json::parse(after.out)["servers"][0]["name"], "alpha") << describe(after);
}

// Each command's output in both JSON forms has the shape that docs/cli.md
// gives it, and every command of that table is tried.
TEST_F(ToolTest, EveryCommandPrintsTheDocumentedShapes) {
    const auto shapes = documented_shapes();
    // Catches a document that could not be read or whose table header was reworded, either of
    // which gives an empty map, and names the document in the failure.
    ASSERT_GE(shapes.size(), 14u) << "the table of JSON shapes in " << KORVANE_CLI_DOC;
    const std::string pw = file("shape.pw", "shape-pass-1\n");
    const EnvChanges key_env = {{"KORVANE_PASSWORD_KEY_FILE", manager_->key_file()}};
    struct Step {
        std::string row;
        std::vector<std::string> args;
        std::string input;
        int exit_code;
    };
    std::set<std::string> tried;
    for (const std::string format : {"json", "jsonl"}) {
        // Separate names for each format keep the second round from meeting what the first one
        // left behind; the key file below differs for the same reason, as key new refuses an
        // existing file. The longest name, shaped-jsonl, has 12 units and stays within the limit
        // of 15.
        const std::string a = "shape-" + format, b = "shaped-" + format;
        // The order matters: a is added, then renamed to b, and the rights steps and the batch
        // need b until users delete removes it. The two failures use nobody, a name that no step
        // adds.
        const std::vector<Step> steps = {
            {"users add", {"users", "add", a, "--new-password-file", pw}, "", 0},
            {"users list", {"users", "list"}, "", 0},
            {"users rename", {"users", "rename", a, b}, "", 0},
            {"users passwd", {"users", "passwd", b, "--new-password-file", pw}, "", 0},
            {"rights set", {"rights", "set", b, "0011223344556677:1"}, "", 0},
            {"rights show", {"rights", "show", b}, "", 0},
            {"rights who", {"rights", "who", "0011223344556677"}, "", 0},
            {"rights clear", {"rights", "clear", b}, "", 0},
            {"servers list", {"servers", "list"}, "", 0},
            {"version", {"version"}, "", 0},
            {"batch", {"batch", "-"}, "servers list\nrights show " + b + "\n", 0},
            {"users delete", {"users", "delete", b}, "", 0},
            {"key new", {"key", "new", dir_->file("key-" + format)}, "", 0},
            {"key check", {"key", "check"}, "", 0},
            {"a failure", {"rights", "show", "nobody"}, "", 1},
            {"a failed result", {"users", "delete", "nobody"}, "", 1},
        };
        for (const Step &step : steps) {
            SCOPED_TRACE(format + ": " + step.row);
            tried.insert(step.row);
            ASSERT_EQ(shapes.count(step.row), 1u);
            std::vector<std::string> args = {"--output", format};
            args.insert(args.end(), step.args.begin(), step.args.end());
            const Result r = korvane(args, key_env, step.input);
            // ASSERT rather than EXPECT, because later steps build on the account this one left,
            // and because the JSON parsing below needs the expected output.
            ASSERT_EQ(r.exit_code, step.exit_code) << describe(r);
            std::vector<json> docs;
            if (format == "json") {
                docs.push_back(json::parse(r.out));
            } else {
                std::istringstream lines(r.out);
                for (std::string line; std::getline(lines, line);) docs.push_back(json::parse(line));
            }
            if (format == "json") {
                // The row "a failed result" documents one entry of `results`, not the whole
                // document, so the entry is taken out first. "a failure" is compared as a whole.
                const json &doc = step.row == "a failed result" ? docs[0]["results"][0] : docs[0];
                EXPECT_EQ(mismatch(doc, shapes.at(step.row).first), "") << r.out;
                continue;
            }
            // At least one line of data and the summary. Without this, a lone summary would skip
            // the loop below and pass with no data line checked.
            ASSERT_GE(docs.size(), 2u) << r.out;
            // The bound i + 1 leaves out the last line, which is the summary and has a shape of
            // its own.
            for (std::size_t i = 0; i + 1 < docs.size(); ++i)
                EXPECT_EQ(mismatch(docs[i], shapes.at(step.row).second), "") << r.out;
            EXPECT_EQ(mismatch(docs.back(), ShapeParser(SUMMARY_SHAPE).parse()), "") << r.out;
        }
    }
    // The other direction of the check: the steps above must each have a row, and here each
    // documented row must have had a step. A command newly added to the table fails until a step
    // is written for it.
    for (const auto &[row, unused] : shapes) EXPECT_EQ(tried.count(row), 1u) << row << " has no step";

    // The document of a command of results keeps its shape for any number of names.
    const Result two = korvane({"--json", "users", "delete", "nobody", "nobody-else", "--keep-going"});
    // With --keep-going both deletions are tried, so two failed names give two results and one
    // summary in a single document.
    const json doc = json::parse(two.out);
    EXPECT_EQ(mismatch(doc, ShapeParser("{ok, results: [{ok, command, error}], summary}").parse()), "") << two.out;
    EXPECT_EQ(doc["results"].size(), 2u) << two.out;
    EXPECT_EQ(doc["summary"]["failed"], 2) << two.out;
}

// Lengths say what they count; a name that is not in NFC is added with a warning.
TEST_F(ToolTest, NamesSayWhatIsCountedAndNfdIsWarnedOf) {
    const std::string pw = file("name.pw", "name-pass-1\n");
    struct Case {
        std::string name;
        std::string err_has;
    };
    // Each name comes to 16 units, one over the limit, by a different route: 16 letters; 8
    // characters of 2 units; 12 letters plus 2 characters of 2 units, which makes 14 characters.
    // The message explains the count differently for none, all or some characters outside the
    // basic plane.
    const std::vector<Case> cases = {
        {"abcdefghijklmnop", "the user name is 16 UTF-16 units long (16 characters); at most 15 units"},
        {"\U0001F600\U0001F601\U0001F602\U0001F603\U0001F604\U0001F605\U0001F606\U0001F607",
         "the user name is 16 UTF-16 units long (8 characters, each outside the Basic Multilingual Plane taking 2); "
         "at most 15 units"},
        {"abcdefghijkl\U0001F600\U0001F601",
         "the user name is 16 UTF-16 units long (14 characters, 2 of them outside the Basic Multilingual Plane, "
         "taking 2 each); at most 15 units"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = korvane({"users", "add", c.name, "--new-password-file", pw});
        EXPECT_EQ(r.exit_code, 2) << describe(r);
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << describe(r);
        EXPECT_NE(r.err.find("what to do: see `korvane help users add`"), std::string::npos) << describe(r);
    }
    // "Zoë" with a combining diaeresis (NFD) is added as given, with a warning;
    // the NFC spelling is another name, added without one.
    const Result nfd = korvane({"users", "add", "Zoe\u0308", "--new-password-file", pw});
    EXPECT_EQ(nfd.exit_code, 0) << describe(nfd);
    EXPECT_NE(nfd.err.find("korvane: warning: the user name Zoe\u0308 is not in Unicode NFC; it is used as given, "
                           "and may look like another name"),
              std::string::npos)
        << describe(nfd);
    const Result nfc = korvane({"users", "add", "Zo\u00EB", "--new-password-file", pw});
    EXPECT_EQ(nfc.exit_code, 0) << describe(nfc);
    EXPECT_EQ(nfc.err, "") << describe(nfc);
    // The old name is the NFC spelling, so the NFD account from above stays as it was. The new
    // name is decomposed again, which shows that rename warns as add does.
    const Result renamed = korvane({"users", "rename", "Zo\u00EB", "Zoe\u0308x"});
    EXPECT_EQ(renamed.exit_code, 0) << describe(renamed);
    EXPECT_NE(renamed.err.find("warning: the new name Zoe\u0308x is not in Unicode NFC"), std::string::npos)
        << describe(renamed);
    // Deletes the two accounts that are left. Success for both shows that the two spellings were
    // kept as separate names throughout.
    EXPECT_EQ(korvane({"users", "delete", "Zoe\u0308", "Zoe\u0308x"}).exit_code, 0);
}

// key new writes a new private file of 48 hex digits and never overwrites;
// key check judges the setting as the library reads it, never showing it.
TEST_F(ToolTest, KeyNewAndKeyCheck) {
    const std::string made = dir_->file("new.key");
    const Result created = korvane({"key", "new", made});
    ASSERT_EQ(created.exit_code, 0) << describe(created);
    EXPECT_NE(created.out.find("wrote a new password key to " + made + " (mode 0600)"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    // The mask removes the file type and keeps the permission, set-id and sticky bits, so the mode
    // has to be exactly 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    std::ifstream in(made);
    std::string key;
    std::getline(in, key);
    // 48 hexadecimal digits are 24 bytes, the three 8-byte parts of a triple-DES key.
    EXPECT_EQ(key.size(), 48u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    // The folders that a fresh home lacks are made, private; one that is
    // there keeps its mode.
    const std::string deep = dir_->file("home/.config/korvane/key");
    ASSERT_EQ(korvane({"key", "new", deep}).exit_code, 0);
    for (const std::string &folder :
         {dir_->file("home"), dir_->file("home/.config"), dir_->file("home/.config/korvane")}) {
        ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
    // Loosens a folder that key new made itself, then creates a key in a new folder below it. The
    // mode must still be 0755 afterwards: folders that exist already are not tightened.
    ASSERT_EQ(::chmod(dir_->file("home/.config").c_str(), 0755), 0);
    ASSERT_EQ(korvane({"key", "new", dir_->file("home/.config/other/key")}).exit_code, 0);
    ASSERT_EQ(::stat(dir_->file("home/.config").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    const std::string other = dir_->file("other.key");
    ASSERT_EQ(korvane({"key", "new", other}).exit_code, 0);
    std::string other_key;
    std::getline(std::ifstream(other), other_key);
    EXPECT_NE(key, other_key) << "two new keys alike";

    struct Case {
        std::vector<std::string> args;
        EnvChanges env;
        int exit_code;
        std::string out_has;
        std::string err_has;
    };
    // Tests run with KORVANE_PASSWORD_KEY_FILE already set, which is why rows unset it with
    // nullopt, and why the row that adds just KORVANE_PASSWORD_KEY gets the "both" error. The /sys
    // texts stop at the colon, as the system's reason may vary with the user and the mount.
    const std::vector<Case> cases = {
        {{"key", "new", made}, {}, 2, "", "error: " + made + " exists already; `korvane key new` never overwrites a file"},
        {{"key", "new", "/sys/korvane-test.key"}, {}, 2, "", "error: cannot create the key file /sys/korvane-test.key: "},
        {{"key", "new", file("a-file", "") + "/k"}, {}, 2, "", "error: cannot create the key file " +
                                                                   dir_->file("a-file/k") + ": Not a directory"},
        {{"key", "new", "/sys/korvane-test-folder/k"}, {}, 2, "",
         "error: cannot create the key file /sys/korvane-test-folder/k: "},
        {{"key", "new", "/proc/korvane-test-folder/sub/k"}, {}, 2, "",
         "error: cannot make the folder /proc/korvane-test-folder for the key file: No such file or directory"},
        {{"key", "new"}, {}, 2, "", "error: `key new` needs FILE"},
        {{"key", "check"}, {{"KORVANE_PASSWORD_KEY_FILE", made}}, 0,
         "the password key setting is usable: KORVANE_PASSWORD_KEY_FILE names " + made, ""},
        {{"key", "check"}, {{"KORVANE_PASSWORD_KEY_FILE", std::nullopt}, {"KORVANE_PASSWORD_KEY", key}}, 0,
         "the password key setting is usable: KORVANE_PASSWORD_KEY holds a key", ""},
        {{"key", "check"}, {{"KORVANE_PASSWORD_KEY_FILE", std::nullopt}}, 4, "", "error: no password key is set"},
        {{"key", "check"}, {{"KORVANE_PASSWORD_KEY", key}}, 4, "", "error: both KORVANE_PASSWORD_KEY and"},
        {{"key", "check"}, {{"KORVANE_PASSWORD_KEY_FILE", file("short.key", "00112233\n")}}, 4, "",
         "short.key holds no key of 48 hexadecimal digits"},
        {{"key", "check"}, {{"KORVANE_PASSWORD_KEY_FILE", dir_->file("absent.key")}}, 4, "",
         "cannot read the key file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        const Result r = korvane(c.args, c.env);
        EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
        // An empty expected text is found at position 0 of any string, so "" in a row means that
        // this stream is not checked.
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << describe(r);
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << describe(r);
        // Searches both streams for the real key, which several rows hand to the tool through the
        // file or the variable, including one where the setting is refused.
        EXPECT_EQ((r.out + r.err).find(key), std::string::npos) << "the key was shown\n" << describe(r);
    }
    // The first row above asked for a new key at this very path. Reading it again shows that the
    // refusal left the content alone, which the exit code by itself would not prove.
    std::string again;
    std::getline(std::ifstream(made), again);
    EXPECT_EQ(again, key) << "key new over an existing file changed it";
}

// A key setting the library cannot use (status 166) names its file or
// variable and what is wrong with it, as key check does, wherever it comes from.
TEST_F(ToolTest, AnUnusableKeySettingIsNamedWhenACommandNeedsIt) {
    harness::TempDir home;
    ::mkdir(home.file("korvane").c_str(), 0700);
    // lost.key is deliberately not written. Both key-file values are relative, and the expected
    // messages show them resolved against the profile's own folder, not the working directory.
    harness::write_file(home.file("korvane/lost.conf"), "key-file = \"lost.key\"\n");
    harness::write_file(home.file("korvane/short.conf"), "key-file = \"short.key\"\n");
    harness::write_file(home.file("korvane/short.key"), "0011223344\n");
    struct Case {
        std::string name;
        EnvChanges env;
        std::string err_has;
    };
    const std::vector<Case> cases = {
        {"a profile's missing key-file",
         {{"KORVANE_PASSWORD_KEY_FILE", std::nullopt}, {"KORVANE_PROFILE", "lost"}},
         "failed: cannot read the key file " + home.file("korvane/lost.key") + " (KORVANE_PASSWORD_KEY_FILE): "},
        {"a profile's short key",
         {{"KORVANE_PASSWORD_KEY_FILE", std::nullopt}, {"KORVANE_PROFILE", "short"}},
         "failed: the key file " + home.file("korvane/short.key") + " holds no key of 48 hexadecimal digits"},
        {"a malformed KORVANE_PASSWORD_KEY",
         {{"KORVANE_PASSWORD_KEY_FILE", std::nullopt}, {"KORVANE_PASSWORD_KEY", "xyz"}},
         "failed: KORVANE_PASSWORD_KEY is no key of 48 hexadecimal digits"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EnvChanges env = c.env;
        // Added to a copy, as the rows are const. It makes the tool look for the named profiles in
        // the temporary folder, and the rows hold just their key settings.
        env["XDG_CONFIG_HOME"] = home.path();
        const Result r = korvane({"users", "list"}, env);
        EXPECT_EQ(r.exit_code, 4) << describe(r);
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << describe(r);
        EXPECT_NE(r.err.find("code 166 (ERR_NO_PASSWORD_KEY"), std::string::npos) << describe(r);
    }
}

// A key whose three DES parts are not three keys: key check refuses it
// (exit 4) saying why, other commands warn and go on. Parity bits (each
// byte's lowest) are masked: a part that differs only in them is the same.
TEST_F(ToolTest, WeakKeysAreRefusedByKeyCheckAndWarnedOfElsewhere) {
    // Each part is 16 digits, or 8 bytes, and a key is three parts in a row. In the parity row
    // below, 0022446688aaccee is k1 with the lowest bit of each byte cleared (01 to 00, 23 to 22,
    // ef to ee), so it counts as equal to k1.
    const std::string k1 = "0123456789abcdef", k2 = "fedcba9876543210", k3 = "89abcdef01234567";
    struct Case {
        std::string name;
        std::string key;
        std::string why;  // "" for a sound key
    };
    // The two zero keys also have equal parts, yet the reason expected is that the key is all
    // zero, so that test has to come before the comparison of parts.
    const std::vector<Case> cases = {
        {"sound", k1 + k2 + k3, ""},
        {"all zero", std::string(48, '0'), "the key is all zero"},
        {"all zero but the parity bits", "01" + std::string(46, '0'), "the key is all zero"},
        {"K1 = K2 but the parity bits", k1 + "0022446688aaccee" + k3, "its first two 8-byte parts are equal"},
        {"K2 = K3", k1 + k2 + k2, "its last two 8-byte parts are equal"},
        {"K2 = K3 but a parity bit", k1 + k2 + "fedcba9876543211", "its last two 8-byte parts are equal"},
        {"a weak DES part", k1 + k2 + "e0e0e0e0f1f1f1f1", "one of its 8-byte parts is a weak or semi-weak DES key"},
        {"a semi-weak DES part", "01fe01fe01fe01fe" + k2 + k3,
         "one of its 8-byte parts is a weak or semi-weak DES key"},
    };
    const std::string nobody = harness::unused_address();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key_file = file("weak.key", c.key + "\n");
        const Result checked = korvane({"key", "check"}, {{"KORVANE_PASSWORD_KEY_FILE", key_file}});
        EXPECT_EQ(checked.exit_code, c.why.empty() ? 0 : 4) << describe(checked);
        if (!c.why.empty()) {
            EXPECT_NE(checked.err.find("the key file " + key_file + " holds a weak key: " + c.why), std::string::npos)
                << describe(checked);
        }
        // key check reports a weak key as its error; the warning that other commands print must
        // not appear beside it.
        EXPECT_EQ(count(checked.err, "warning: the password key is weak"), 0u) << describe(checked);
        // Another command says it once and goes on to the manager (none listens there).
        const Result used =
            korvane({"users", "list"}, {{"KORVANE_PASSWORD_KEY_FILE", key_file}, {"KORVANE_MANAGER", nobody}});
        // For a sound key `why` is empty and the text searched for is the bare start of the
        // warning, which must then be absent.
        EXPECT_EQ(count(used.err, "warning: the password key is weak: " + c.why), c.why.empty() ? 0u : 1u)
            << describe(used);
        // No exit code is checked, since the connection has to fail. The address in the message
        // proves that the command went on to the manager in spite of the weak key.
        EXPECT_NE(used.err.find(nobody), std::string::npos) << describe(used);
    }
}

// key new warns when others may write the folder of the new key (and so put
// a key of theirs in its place), except in a sticky folder such as /tmp.
TEST_F(ToolTest, KeyNewWarnsOfAFolderOthersMayWrite) {
    struct Case {
        std::string folder;
        mode_t mode;
        std::size_t warnings;
    };
    // Write permission for the group is enough for a warning. In a sticky folder users cannot
    // remove or rename files of others, so 01777 gives none although everybody may write there.
    const std::vector<Case> cases = {
        {"private", 0700, 0}, {"group-writable", 0770, 1}, {"world-writable", 0777, 1}, {"sticky", 01777, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string folder = dir_->file(c.folder);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        // mkdir's mode is reduced by the umask, so the exact bits are set by chmod; otherwise the
        // writable folders could come out as 0755 and the expected warnings would be missing.
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        const Result r = korvane({"key", "new", folder + "/new.key"});
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_EQ(count(r.err, "warning: the folder " + folder + "/ can be written by other users"), c.warnings)
            << describe(r);
    }
}

// A login without a usable reply: the tool's own connection says why.
TEST(ToolLoginFailure, SaysWhatStandsInTheWay) {
    harness::TempDir dir;
    harness::write_file(dir.file("admin.pw"), "adm-password-1\n");
    harness::write_file(dir.file("key"), harness::random_hex(48) + "\n");
    // A listener that never accepts, its queue filled: connections get no answer.
    harness::SilentListener full(0);
    // The kernel completes connections to a listening socket while its queue has room, even if
    // nobody accepts them. The queue must be full for the connection itself to go unanswered.
    ASSERT_TRUE(full.fill_queue());
    harness::Manager garbled({}, {"--inject", "wrong-command@probe"});
    const std::string nobody = harness::unused_address();
    struct Case {
        std::string address;
        std::string key_file;
        std::string err_has;
        std::string code;
    };
    // A refused connection and a garbled reply share code 163, so it is the words that tell them
    // apart. The garbled manager gets its own key file, while the other two addresses have no
    // manager that could judge the key.
    const std::vector<Case> cases = {
        {nobody, dir.file("key"), "failed: connection refused: nothing listens on " + nobody + " port 9734",
         "code 163 (ERR_NO_REPLY)"},
        {full.address(), dir.file("key"), "failed: " + full.address() + " did not answer within 1 s",
         "code 168 (ERR_TIMED_OUT)"},
        {garbled.address(), garbled.key_file(), "failed: the manager's reply was not understood",
         "code 163 (ERR_NO_REPLY)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        const Result r = harness::run({KORVANE_CLI_BIN, "--manager", c.address, "--timeout", "1", "--password-file",
                                       dir.file("admin.pw"), "users", "list"},
                                      {{"KORVANE_PASSWORD_KEY_FILE", c.key_file}});
        EXPECT_EQ(r.exit_code, 3) << describe(r);
        EXPECT_NE(r.err.find("korvane: error: logging in to the manager at " + c.address + " " + c.err_has),
                  std::string::npos)
            << describe(r);
        EXPECT_NE(r.err.find(c.code), std::string::npos) << describe(r);
    }
}

// A read that gets no answer in time says only that; a change still says
// that it may have been applied.
TEST(ToolReadTimeout, SaysOnlyThatTheManagerDidNotAnswer) {
    // The delay of 3000 ms against a timeout of 1 s leaves a wide margin on a slow machine. It is
    // tied to the list request, so the login before it succeeds and the failure is reported for
    // listing servers.
    harness::Manager slow({{"alpha", 1, 2}}, {"--inject", "delay@list", "--fault-delay-ms", "3000"});
    const Result r = harness::run({KORVANE_CLI_BIN, "--manager", slow.address(), "--timeout", "1", "--password-file",
                                   slow.admin_password_file(), "servers", "list"},
                                  {{"KORVANE_PASSWORD_KEY_FILE", slow.key_file()}});
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    EXPECT_NE(
        r.err.find("listing servers failed: no answer from the manager at " + slow.address() + " within 1 second\n"),
        std::string::npos)
        << describe(r);
    EXPECT_NE(r.err.find("code 168 (ERR_TIMED_OUT): the manager did not answer in time\n"), std::string::npos)
        << describe(r);
    EXPECT_EQ(r.err.find("may have been applied"), std::string::npos) << describe(r);
    EXPECT_EQ(r.err.find("applied it"), std::string::npos) << describe(r);
}

} // namespace

namespace {

// After failed logins the manager delays logins from the address: the right
// password is then answered with status 30, and once the delay is over it
// logs in again.
TEST(ToolDelayedLogin, SaysSoAndLogsInAfterTheDelay) {
    harness::Manager manager({{"alpha", 1, 2}}, {"--login-failures", "2"});
    harness::TempDir dir;
    harness::write_file(dir.file("wrong.pw"), "not-the-admin\n");
    const EnvChanges env = {{"KORVANE_PASSWORD_KEY_FILE", manager.key_file()}};
    auto login = [&](const std::string &password_file) {
        return harness::run({KORVANE_CLI_BIN, "--manager", manager.address(), "--password-file", password_file,
                             "--no-header", "servers", "list"},
                            env);
    };
    // Two wrong passwords reach the limit of 2 set above. Both are still answered with code 18;
    // the delay shows from the next login on. The exit code is 1, as the manager did reply, not
    // the 3 of a login without a usable reply.
    for (int i = 0; i < 2; ++i) {
        const Result wrong = login(dir.file("wrong.pw"));
        ASSERT_EQ(wrong.exit_code, 1) << describe(wrong);
        EXPECT_NE(wrong.err.find("code 18 (MANAGER_STATUS_LOGIN_REFUSED"), std::string::npos) << describe(wrong);
    }
    // Has to follow the failures at once, while the delay still runs. Using the right password
    // shows that the delay is applied whatever the password is.
    const Result delayed = login(manager.admin_password_file());
    EXPECT_EQ(delayed.exit_code, 1) << describe(delayed);
    // The advice quotes the defaults, 5 failures among them, although this manager was started
    // with 2: the text is general and does not report the setting of the manager it talked to.
    EXPECT_NE(delayed.err.find("korvane: code 30 (MANAGER_STATUS_LOGIN_DELAYED, the manager's status): login "
                               "delayed: the manager delays logins after failed ones, whatever the password\n"),
              std::string::npos)
        << describe(delayed);
    // How long the reference manager's delay may last, and its own defaults.
    EXPECT_NE(delayed.err.find("what to do: wait for the delay, then log in again: korvane-manager delays an address "
                               "after 5 failed logins in a row, for 1 s doubling with each further failure up to "
                               "60 s by default"),
              std::string::npos)
        << describe(delayed);
    // Bounded: the delay after two failures is a second.
    Result after;
    // At most 40 tries with 250 ms between them, so about 10 s of waiting for a delay of one
    // second. If none succeeds, `after` keeps the last refusal and the checks below the loop fail
    // with it.
    for (int attempt = 0; attempt < 40; ++attempt) {
        after = login(manager.admin_password_file());
        if (after.exit_code == 0) break;
        // Just the delay is worth waiting out; any other failure ends the test at once with its
        // own output instead of being retried.
        ASSERT_NE(after.err.find("MANAGER_STATUS_LOGIN_DELAYED"), std::string::npos) << describe(after);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(after.exit_code, 0) << describe(after);
    // Without the header the columns are as wide as the values alone, hence two blanks here where
    // the table with VALUE1 above it has more.
    EXPECT_EQ(after.out, "alpha  1  2\n") << describe(after);
}

} // namespace
