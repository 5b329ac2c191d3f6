// What the korvane tool prints of texts from outside (arguments, batch lines,
// names from the manager) can neither drive the terminal nor hide what it
// says: controls, bidirectional controls and zero-width characters come out
// as \uXXXX in text and as JSON escapes in JSON, and a long echo is cut.
#include "harness.h"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace {

using harness::EnvChanges;
using harness::Result;
using harness::count;
using harness::describe;
using nlohmann::json;


// The offset of the first byte sequence that a terminal would act on or that
// hides text: a C0 control other than the line end, DEL, a C1 control in
// UTF-8 (C2 80..9F) or as a lone byte (80..9F where no sequence starts), a
// bidirectional control (E2 80 AA..AE, E2 81 A6..A9, E2 80 8E/8F, D8 9C) or a
// zero-width character (E2 80 8B..8D, EF BB BF). npos when there is none.
std::size_t first_hidden(const std::string &text) {
    const auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned b = at(i);
        if ((b < 0x20 && b != '\n') || b == 0x7F) return i;
        if (b >= 0x80 && b < 0xC0 && (i == 0 || at(i - 1) < 0x80)) return i;  // a byte that starts nothing
        if (b == 0xC2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9F) return i;
        if (b == 0xD8 && at(i + 1) == 0x9C) return i;
        if (b == 0xE2 && at(i + 1) == 0x80 && at(i + 2) >= 0x8B && at(i + 2) <= 0x8F) return i;
        if (b == 0xE2 && at(i + 1) == 0x80 && at(i + 2) >= 0xAA && at(i + 2) <= 0xAE) return i;
        if (b == 0xE2 && at(i + 1) == 0x81 && at(i + 2) >= 0xA6 && at(i + 2) <= 0xA9) return i;
        if (b == 0xEF && at(i + 1) == 0xBB && at(i + 2) == 0xBF) return i;
        if (b == 0xED && at(i + 1) >= 0xA0) return i;  // a surrogate's three bytes
    }
    return std::string::npos;
}

void expect_nothing_hidden(const Result &r) {
    EXPECT_EQ(first_hidden(r.out), std::string::npos) << describe(r);
    EXPECT_EQ(first_hidden(r.err), std::string::npos) << describe(r);
}

class TerminalTest : public harness::ToolSuite<TerminalTest> {
public:
    static std::vector<harness::ServerEntry> servers() { return {{"north", 1, 2}}; }
};

// Refusals of the command line echo what was given, escaped.
TEST_F(TerminalTest, RefusedArgumentsAreEchoedEscaped) {
    struct Case {
        std::vector<std::string> args;
        std::string err_has;
    };
    const std::vector<Case> cases = {
        {{"users", "frob\x1b]0;pwned\x07"}, "unknown command `users frob\\u001B]0;pwned\\u0007`"},
        {{"--output",
          "x\xc2\x9b"
          "2J\x7f",
          "users", "list"},
         "--output takes table, json or jsonl, not \"x\\u009B2J\\u007F\""},
        {{"--output",
          "x\x9b"
          "2J",
          "users", "list"},
         "not \"x\\x9B2J\""},
        {{"--timeout",
          "1\xe2\x80\xae"
          "0",
          "users", "list"},
         "not \"1\\u202E0\""},
        {{"users", "list", "--j\xe2\x80\x8bson"}, "unknown option --j\\u200Bson of `users list`"},
        {{"rights", "set", "bob",
          "\xef\xbb\xbf"
          "0011:2"},
         "\"\\uFEFF0011:2\""},
        {{"users", "delete", "a\\q\xe2\x81\xa6"}, "\"a\\q\\u2066\" holds a backslash that starts no escape"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err_has);
        const Result r = korvane(c.args);
        EXPECT_EQ(r.exit_code, 2) << describe(r);
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << describe(r);
        expect_nothing_hidden(r);
        if (c.args.front() == "--output") continue;  // a second format would be refused in other words
        std::vector<std::string> as_json = c.args;
        as_json.insert(as_json.begin(), "--output=jsonl");
        const Result j = korvane(as_json);
        EXPECT_EQ(j.exit_code, 2) << describe(j);
        expect_nothing_hidden(j);
    }
}

// Names from the manager that hold bidirectional controls, zero-width
// characters or a control show escaped in every format; JSON readers get the
// names themselves back.
TEST_F(TerminalTest, NamesFromTheManagerComeOutEscapedInEveryFormat) {
    const std::string pw = file("new.pw", "terminal-pw-1\n");
    struct Name {
        std::string argument;  // as typed: the escapes the name parser reads
        std::string utf8;      // the name itself
        std::string table;     // as the table shows it
        std::string json;      // as it stands inside a JSON string
    };
    const std::vector<Name> names = {
        {"x\\u202Egpj.exe", "x\xe2\x80\xaegpj.exe", "x\\u202Egpj.exe", "x\\u202egpj.exe"},
        {"ad\\u200Bmin", "ad\xe2\x80\x8bmin", "ad\\u200Bmin", "ad\\u200bmin"},
        {"\\uFEFFb\\u0085",
         "\xef\xbb\xbf"
         "b\xc2\x85",
         "\\uFEFFb\\u0085", "\\ufeffb\\u0085"},
    };
    for (const Name &name : names) {
        const Result added = korvane({"users", "add", name.argument, "--new-password-file", pw});
        ASSERT_EQ(added.exit_code, 0) << describe(added);
        EXPECT_EQ(added.out, "added user " + name.table + "\n");
        expect_nothing_hidden(added);
    }
    const Result table = korvane({"users", "list"});
    ASSERT_EQ(table.exit_code, 0) << describe(table);
    expect_nothing_hidden(table);
    const Result document = korvane({"--json", "users", "list"});
    ASSERT_EQ(document.exit_code, 0) << describe(document);
    expect_nothing_hidden(document);
    const Result lines = korvane({"--output", "jsonl", "users", "list"});
    ASSERT_EQ(lines.exit_code, 0) << describe(lines);
    expect_nothing_hidden(lines);
    const json parsed = json::parse(document.out);
    for (const Name &name : names) {
        SCOPED_TRACE(name.argument);
        EXPECT_NE(table.out.find("\n" + name.table + "\n"), std::string::npos) << table.out;
        EXPECT_NE(document.out.find("\"" + name.json + "\""), std::string::npos) << document.out;
        EXPECT_NE(lines.out.find("{\"name\":\"" + name.json + "\"}\n"), std::string::npos) << lines.out;
        const auto &users = parsed["users"];
        EXPECT_TRUE(std::any_of(users.begin(), users.end(), [&](const json &u) { return u["name"] == name.utf8; }))
            << document.out;
        const Result deleted = korvane({"users", "delete", name.table});
        EXPECT_EQ(deleted.exit_code, 0) << describe(deleted);
    }
}

// Every character that Unicode calls a control, a format character, a line
// or paragraph separator or default-ignorable is escaped in the tool's echo
// of a name, in TOML export (as a TOML escape) and in JSON export, and an
// exported file names the same users again; a joiner or a selector inside an
// emoji stays as it is.
TEST_F(TerminalTest, HiddenCharactersOfNamesAreEscapedInEchoesAndBothExports) {
    const std::string pw = file("hidden.pw", "terminal-pw-3\n");
    const std::string man = "\xf0\x9f\x91\xa8", woman = "\xf0\x9f\x91\xa9", zwj = "\xe2\x80\x8d";
    const std::string heart = "\xe2\x9d\xa4", vs16 = "\xef\xb8\x8f";
    struct Name {
        std::string argument; // as typed: the escapes the name parser reads
        std::string table;    // as the tool's echo shows it
        std::string json;     // inside a JSON string
        std::string toml;     // as TOML export writes the key
    };
    const std::vector<Name> names = {
        {"k\\u001Bm", "k\\u001Bm", "k\\u001bm", "\"k\\u001Bm\""},
        {"c\\u009B2J", "c\\u009B2J", "c\\u009b2J", "\"c\\u009B2J\""},
        {"ad\\u061Cmin", "ad\\u061Cmin", "ad\\u061cmin", "\"ad\\u061Cmin\""},
        {"x\\u202Egpj", "x\\u202Egpj", "x\\u202egpj", "\"x\\u202Egpj\""},
        {"ad\\u2060min", "ad\\u2060min", "ad\\u2060min", "\"ad\\u2060min\""},
        {"a\\u2062b", "a\\u2062b", "a\\u2062b", "\"a\\u2062b\""},
        {"m\\u180En", "m\\u180En", "m\\u180en", "\"m\\u180En\""},
        {"so\\u00ADft", "so\\u00ADft", "so\\u00adft", "\"so\\u00ADft\""},
        {"h\\u3164f", "h\\u3164f", "h\\u3164f", "\"h\\u3164f\""},
        {"l\\u2028s", "l\\u2028s", "l\\u2028s", "\"l\\u2028s\""},
        {"i\\uFFF9a", "i\\uFFF9a", "i\\ufff9a", "\"i\\uFFF9a\""},
        {"t\\uDB40\\uDC41g", "t\\uDB40\\uDC41g", "t\\udb40\\udc41g", "\"t\\U000E0041g\""},
        {"a\\u200Db", "a\\u200Db", "a\\u200db", "\"a\\u200Db\""},
        {man + "\\u200D" + woman, man + zwj + woman, man + zwj + woman, "'" + man + zwj + woman + "'"},
        {heart + "\\uFE0F", heart + vs16, heart + vs16, "'" + heart + vs16 + "'"},
        {"1\\uFE0F", "1\\uFE0F", "1\\ufe0f", "\"1\\uFE0F\""},
    };
    for (const Name &name : names) {
        const Result added = korvane({"users", "add", name.argument, "--new-password-file", pw});
        ASSERT_EQ(added.exit_code, 0) << describe(added);
        EXPECT_EQ(added.out, "added user " + name.table + "\n");
    }
    const Result toml = korvane({"export"});
    ASSERT_EQ(toml.exit_code, 0) << describe(toml);
    const Result json_export = korvane({"export", "--format", "json"});
    ASSERT_EQ(json_export.exit_code, 0) << describe(json_export);
    for (const Name &name : names) {
        SCOPED_TRACE(name.argument);
        EXPECT_NE(toml.out.find("[users." + name.toml + "]\n"), std::string::npos) << toml.out;
        EXPECT_NE(json_export.out.find("\"" + name.json + "\": {"), std::string::npos) << json_export.out;
    }
    // Only the emoji's own joiners and selectors are left raw.
    for (const Result *r : {&toml, &json_export}) {
        std::string rest = r->out;
        for (const std::string &emoji : {man + zwj + woman, heart + vs16}) {
            const std::size_t at = rest.find(emoji);
            ASSERT_NE(at, std::string::npos) << emoji << "\n" << r->out;
            rest.erase(at, emoji.size());
        }
        EXPECT_EQ(first_hidden(rest), std::string::npos) << rest;
        EXPECT_EQ(rest.find(zwj), std::string::npos) << rest;
        EXPECT_EQ(rest.find(vs16), std::string::npos) << rest;
    }
    // The escapes read back as the names themselves: nothing to change.
    const Result same_toml = korvane({"diff", file("hidden.toml", toml.out), "--prune"});
    EXPECT_EQ(same_toml.exit_code, 0) << toml.out << describe(same_toml);
    const Result same_json = korvane({"diff", file("hidden.json", json_export.out), "--prune"});
    EXPECT_EQ(same_json.exit_code, 0) << json_export.out << describe(same_json);
    for (const Name &name : names) EXPECT_EQ(korvane({"users", "delete", name.table}).exit_code, 0) << name.table;
}

// TOML holds no lone surrogate: TOML export refuses, naming the user and
// pointing to the JSON form, which holds it.
TEST_F(TerminalTest, ALoneSurrogateStopsTomlExportAndPointsToJson) {
    const std::string pw = file("lone-export.pw", "terminal-pw-4\n");
    ASSERT_EQ(korvane({"users", "add", "lo\\uD800ne", "--new-password-file", pw}).exit_code, 0);
    const std::string out = dir_->file("lone.toml");
    const Result toml = korvane({"export", "--out", out});
    EXPECT_EQ(toml.exit_code, 5) << describe(toml);
    EXPECT_NE(toml.err.find("user lo\\uD800ne cannot be written as TOML"), std::string::npos) << describe(toml);
    EXPECT_NE(toml.err.find("--format json"), std::string::npos) << describe(toml);
    EXPECT_EQ(toml.out, "");
    EXPECT_FALSE(std::filesystem::exists(out)) << out;
    const Result json_export = korvane({"export", "--format", "json"});
    EXPECT_EQ(json_export.exit_code, 0) << describe(json_export);
    EXPECT_NE(json_export.out.find("\"lo\\ud800ne\": {"), std::string::npos) << json_export.out;
    expect_nothing_hidden(toml);
    expect_nothing_hidden(json_export);
    EXPECT_EQ(korvane({"users", "delete", "lo\\uD800ne"}).exit_code, 0);
}

// A name with a lone surrogate shows which unit it holds, in text and in JSON.
TEST_F(TerminalTest, ALoneSurrogateShowsAsItsUnit) {
    const std::string pw = file("lone.pw", "terminal-pw-2\n");
    const Result added = korvane({"users", "add", "lo\\uD800ne", "--new-password-file", pw});
    ASSERT_EQ(added.exit_code, 0) << describe(added);
    const Result table = korvane({"users", "list"});
    EXPECT_NE(table.out.find("\nlo\\uD800ne\n"), std::string::npos) << describe(table);
    const Result lines = korvane({"--output", "jsonl", "users", "list"});
    EXPECT_NE(lines.out.find("{\"name\":\"lo\\ud800ne\"}"), std::string::npos) << describe(lines);
    expect_nothing_hidden(table);
    expect_nothing_hidden(lines);
    EXPECT_EQ(korvane({"users", "delete", "lo\\uD800ne"}).exit_code, 0);
}

// A line of a megabyte in a batch, or a long argument, gives a short message
// that says how long the text was.
TEST_F(TerminalTest, ALongEchoIsCutAndItsLengthSaid) {
    const std::string long_text(1000000, 'a');
    struct Case {
        std::string line;
        std::string err_has;
    };
    const std::vector<Case> cases = {
        {"rights set bob " + long_text, "...\" (1000000 characters) is not TARGET:LEVEL"},
        {"rights set bob 0000000000000000:" + long_text, "...\" (1000017 characters): the all-zero target"},
        {"rights set bob 0011223344556677:" + long_text, "...\" (1000017 characters): the level must be"},
        {"users " + long_text, "...` (1000006 characters)"},
        {long_text, "unknown command `aaaa"},
        {"-" + long_text, "... (1000001 characters)"},
        {"users add " + long_text, "line 1:"},
        {"users list --" + long_text, "... (1000002 characters)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err_has);
        const std::string batch = file("long.batch", c.line + "\n");
        for (const char *format : {"table", "json", "jsonl"}) {
            const Result r = korvane({"--output", format, "batch", batch});
            EXPECT_EQ(r.exit_code, 2) << describe(r).substr(0, 2000);
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << describe(r).substr(0, 2000);
            EXPECT_LT(r.err.size(), 2000u) << format;
            EXPECT_LT(r.out.size(), 2000u) << format;
        }
    }
    const Result argument = korvane({"users", std::string(100000, 'b')});
    EXPECT_EQ(argument.exit_code, 2) << describe(argument).substr(0, 2000);
    EXPECT_NE(argument.err.find("...` (100006 characters)"), std::string::npos) << describe(argument).substr(0, 2000);
    EXPECT_LT(argument.err.size(), 2000u);
}

}  // namespace
