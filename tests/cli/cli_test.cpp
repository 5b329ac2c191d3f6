// The korvane tool against a real korvane-manager: every command in both
// output forms, the exit codes, refused and malformed input, the timeout, the
// password prompts, and that no password shows in the process's arguments.
#include "harness.h"
#include "pty_run.h"
#include "tool_cases.h"

#include <nlohmann/json.hpp>

#include <termios.h>

#include <fstream>
#include <functional>

namespace {

using harness::count;
using harness::describe;
using harness::EnvChanges;
using harness::PtyRun;
using harness::Result;
using nlohmann::json;

// True when every member of `expected` is in `actual` with the same value;
// arrays and scalars compare whole.
bool json_contains(const json &actual, const json &expected) {
    // Only objects match loosely. An expected {"ok": true} holds against {"ok": true, "user":
    // "dora"}, but [{"ok": true}] does not hold against [{"ok": true, "user": "dora"}], because
    // the array is compared whole. An expected array must therefore spell out its elements in
    // full.
    if (!expected.is_object()) return actual == expected;
    // Without this line an empty expected object would match a number or a string, since the loop
    // below would have nothing to check.
    if (!actual.is_object()) return false;
    // The contains() test must come first: operator[] on a const json object does not insert a
    // missing key, and reading one is undefined.
    for (const auto &[key, value] : expected.items())
        if (!actual.contains(key) || !json_contains(actual[key], value)) return false;
    return true;
}


// Runs the tool against one manager shared by the whole suite. Users and rights outlive a test, so
// the tests delete the users they add; a user left behind would make a later "users add" of the
// same name fail with exit code 1.
class CliTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The second server's long name sets the width of the NAME column, and 4000000000 lies
        // above the signed 32-bit maximum of 2147483647, so a signed conversion on the way would
        // show. ServersAndVersionsInBothForms expects exactly these rows.
        manager_ = new harness::Manager({{"alpha", 1, 2}, {"beta-long-name", 300, 4000000000u}});
    }
    static void TearDownTestSuite() {
        delete manager_;
        manager_ = nullptr;
    }

    // The settings that a working call needs: key, manager, admin password file.
    static EnvChanges env() {
        // Reads the running manager, so it may be called only between SetUpTestSuite and
        // TearDownTestSuite; outside them manager_ is null.
        return {{"KORVANE_PASSWORD_KEY_FILE", manager_->key_file()}, {"KORVANE_MANAGER", manager_->address()}};
    }

    // Runs the tool once with the fixture's settings and returns its output and exit code. Pass
    // false as the last argument when the test supplies the admin password in its own way, or the
    // tool would get the manager's real password file as well.
    static Result korvane(std::vector<std::string> args, const EnvChanges &changes = {}, const std::string &input = {},
                          bool with_admin_password = true) {
        EnvChanges environment = env();
        // Assignment replaces an entry of the same name, so a caller can override the fixture's
        // key file or manager address as well as add variables.
        for (const auto &[name, value] : changes) environment[name] = value;
        std::vector<std::string> argv = {KORVANE_CLI_BIN, "--no-prompt"};
        if (with_admin_password) {
            argv.push_back("--password-file");
            argv.push_back(manager_->admin_password_file());
        }
        // The caller's words go last, after the global options. They may begin with further global
        // options, such as --json or --no-header, before the command.
        argv.insert(argv.end(), args.begin(), args.end());
        return harness::run(argv, environment, input);
    }

    // Reads stdout as JSON. On malformed output it records a failure and returns null instead of
    // throwing, so the report shows the whole run and not just a parser message.
    static json parse(const Result &r) {
        try {
            return json::parse(r.out);
        } catch (const json::exception &) {
            ADD_FAILURE() << "stdout is no JSON document\n" << describe(r);
            return json();
        }
    }

    // A file holding one password line, mode 0600.
    static std::string password_file(const std::string &name, const std::string &password) {
        const std::string path = manager_->dir().file(name);
        harness::write_file(path, password + "\n");
        return path;
    }

    // Static because SetUpTestSuite and TearDownTestSuite are static and GoogleTest makes a new
    // fixture object for each test. The suite owns the object through this pointer.
    static harness::Manager *manager_;
};

harness::Manager *CliTest::manager_ = nullptr;

// One step of a session: the arguments, standard input, the exit code, a text
// that stdout (text form) must hold, or members the JSON document must hold.
struct Step {
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    // An empty text skips the check on stdout.
    std::string out_has;
    // A null document skips the JSON check; text steps pass nullptr here. Otherwise json_contains
    // decides, so members not named are allowed outside arrays.
    json doc;
};

// Runs the steps in order and stops at the first wrong exit code, since later steps build on the
// state that earlier ones leave. A failed ASSERT returns from this function only: the calling test
// carries on after it.
void run_steps(const std::vector<Step> &steps, const std::function<Result(const Step &)> &runner) {
    for (const Step &step : steps) {
        std::string line;
        for (const auto &a : step.args) line += a + " ";
        // Puts the step's arguments into each failure message below, which would otherwise name
        // only a line of this shared loop.
        SCOPED_TRACE(line);
        const Result r = runner(step);
        ASSERT_EQ(r.exit_code, step.exit_code) << describe(r);
        if (!step.out_has.empty()) {
            EXPECT_NE(r.out.find(step.out_has), std::string::npos) << describe(r);
        }
        if (!step.doc.is_null()) {
            // With exceptions switched off, bad input gives a discarded value. The next line turns
            // that into a failure that shows the output.
            const json doc = json::parse(r.out, nullptr, false);
            ASSERT_FALSE(doc.is_discarded()) << describe(r);
            EXPECT_TRUE(json_contains(doc, step.doc)) << doc.dump(2) << "\nmust hold\n" << step.doc.dump(2);
        }
        // A failing step must also explain itself on stderr, so a step that expects a failure
        // needs no text of its own.
        if (step.exit_code != 0) {
            EXPECT_NE(r.err.find("korvane: error:"), std::string::npos) << describe(r);
        }
    }
}

// The steps form one session and depend on their order. Carol becomes carla, gets a new password
// and is deleted; dora goes the same way as doro. The second delete of carla must then fail with
// exit code 1, because the first one removed her.
TEST_F(CliTest, UserAccountsInBothForms) {
    const std::string pw = password_file("carol.pw", "carol-pass1");
    const std::vector<Step> steps = {
        {{"users", "add", "carol", "--new-password-file", pw}, "", 0, "added user carol\n", nullptr},
        {{"--json", "users", "add", "dora", "--password-stdin"},
         "dora-pass12\n",
         0,
         "",
         {{"ok", true}, {"results", json::array({{{"ok", true}, {"command", "users add"}, {"user", "dora"}}})}}},
        // The manager refuses a name in use: exit 1 with its status.
        {{"users", "add", "carol", "--new-password-file", pw}, "", 1, "", nullptr},
        {{"users", "list"}, "", 0, "NAME\n", nullptr},
        {{"users", "rename", "carol", "carla"}, "", 0, "renamed user carol to carla\n", nullptr},
        {{"--json", "users", "rename", "dora", "doro"},
         "",
         0,
         "",
         {{"ok", true}, {"user", "dora"}, {"new_name", "doro"}}},
        {{"--json", "users", "list"}, "", 0, "", {{"ok", true}, {"command", "users list"}}},
        {{"users", "passwd", "carla", "--password-stdin"}, "carla-new-pw\n", 0, "set the password of carla\n",
         nullptr},
        {{"--json", "users", "passwd", "doro", "--new-password-file", pw}, "", 0, "", {{"ok", true}, {"user", "doro"}}},
        {{"users", "delete", "carla"}, "", 0, "deleted user carla\n", nullptr},
        {{"--json", "users", "delete", "doro"},
         "",
         0,
         "",
         {{"ok", true}, {"results", json::array({{{"ok", true}, {"command", "users delete"}, {"user", "doro"}}})}}},
        {{"users", "delete", "carla"}, "", 1, "", nullptr},
    };
    // Each step is a separate process with its own login, so what a later step sees has been kept
    // by the manager, not by the tool.
    run_steps(steps, [](const Step &s) { return korvane(s.args, {}, s.input); });

    // The list shows exactly who is left, in both forms.
    ASSERT_EQ(korvane({"users", "add", "erin", "--new-password-file", pw}).exit_code, 0);
    const Result text = korvane({"users", "list"});
    ASSERT_EQ(text.exit_code, 0) << describe(text);
    // The newlines on both sides make this match a full row after the header, not a longer name
    // that contains "erin".
    EXPECT_NE(text.out.find("\nerin\n"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("carla"), std::string::npos) << text.out;
    const json doc = parse(korvane({"--json", "users", "list"}));
    ASSERT_TRUE(doc["users"].is_array());
    // Counting, rather than stopping at the first match, also catches a user who is listed twice.
    int erins = 0;
    for (const json &user : doc["users"]) {
        EXPECT_NE(user["name"], "carla");
        EXPECT_NE(user["name"], "doro");
        erins += user["name"] == "erin" ? 1 : 0;
    }
    EXPECT_EQ(erins, 1);
    EXPECT_EQ(korvane({"users", "delete", "erin"}).exit_code, 0);
}

TEST_F(CliTest, RightsSetShowClearInBothForms) {
    const std::string pw = password_file("frank.pw", "frank-pass1");
    ASSERT_EQ(korvane({"users", "add", "frank", "--new-password-file", pw}).exit_code, 0);
    const std::string entries = manager_->dir().file("rights.txt");
    // The file mixes a comment, an empty line, spaces around an entry and upper-case digits. Two
    // entries must come out of it, and with the one on the command line that makes the 3 reported
    // below.
    harness::write_file(entries, "# targets of frank\n\n  A0B1C2D3E4F50617:2  \nffffffffffffffff:0\n");

    const Result set = korvane({"rights", "set", "frank", "0011223344556677:1", "--file", entries});
    ASSERT_EQ(set.exit_code, 0) << describe(set);
    EXPECT_EQ(set.out, "set 3 rights entries for frank\n");

    const Result show = korvane({"rights", "show", "frank"});
    ASSERT_EQ(show.exit_code, 0) << describe(show);
    // Entries from the file come before the one given as an argument, although the argument stands
    // first on the command line. The order is not sorted either, and upper-case digits come back
    // in lower case. A target has 16 digits, so LEVEL starts after 16 + 2 columns.
    EXPECT_EQ(show.out, "TARGET            LEVEL\n"
                        "a0b1c2d3e4f50617  2\n"
                        "ffffffffffffffff  0\n"
                        "0011223344556677  1\n");
    const json doc = parse(korvane({"--json", "rights", "show", "frank"}));
    EXPECT_EQ(doc["rights"], json::parse(R"([{"target":"a0b1c2d3e4f50617","level":2},
        {"target":"ffffffffffffffff","level":0},{"target":"0011223344556677","level":1}])"));
    EXPECT_EQ(doc["user"], "frank");

    // Setting rights replaces the whole table and does not add to it: the three entries from
    // before must be gone, leaving the single new one. The next check reads it back from the
    // manager, so the reply to "set" is not taken at its word.
    const json replaced = parse(korvane({"--json", "rights", "set", "frank", "0102030405060708:2"}));
    EXPECT_EQ(replaced["results"][0]["rights"], json::parse(R"([{"target":"0102030405060708","level":2}])"));
    EXPECT_EQ(parse(korvane({"--json", "rights", "show", "frank"}))["rights"], replaced["results"][0]["rights"]);

    const Result cleared = korvane({"rights", "clear", "frank"});
    ASSERT_EQ(cleared.exit_code, 0) << describe(cleared);
    EXPECT_EQ(cleared.out, "cleared the rights of frank\n");
    // An empty table still prints its header, unless --no-header asks for bare rows.
    EXPECT_EQ(korvane({"rights", "show", "frank"}).out, "TARGET  LEVEL\n");
    EXPECT_EQ(korvane({"--no-header", "rights", "show", "frank"}).out, "");
    // The member must be there as an empty array. A null or a missing member would not compare
    // equal to json::array().
    EXPECT_EQ(parse(korvane({"--json", "rights", "show", "frank"}))["rights"], json::array());
    // The rights were cleared a few lines above, so this also checks that clearing an empty table
    // succeeds.
    EXPECT_TRUE(json_contains(parse(korvane({"--json", "rights", "clear", "frank"})), {{"ok", true}}));
    EXPECT_EQ(korvane({"users", "delete", "frank"}).exit_code, 0);
}

TEST_F(CliTest, ServersAndVersionsInBothForms) {
    const Result servers = korvane({"servers", "list"});
    ASSERT_EQ(servers.exit_code, 0) << describe(servers);
    // Columns are as wide as their longest cell plus two spaces: "beta-long-name" has 14
    // characters, so VALUE1 starts at offset 16. The last column gets no trailing spaces, and the
    // comparison is exact.
    EXPECT_EQ(servers.out, "NAME            VALUE1  VALUE2\n"
                           "alpha           1       2\n"
                           "beta-long-name  300     4000000000\n");
    EXPECT_EQ(parse(korvane({"--json", "servers", "list"}))["servers"],
              json::parse(R"([{"name":"alpha","value1":1,"value2":2},
                              {"name":"beta-long-name","value1":300,"value2":4000000000}])"));

    const Result version = korvane({"version"});
    ASSERT_EQ(version.exit_code, 0) << describe(version);
    EXPECT_EQ(version.out, "COMPONENT  VERSION\nlibrary    1.0.0.5\nmanager    6.1.0.0\n");
    EXPECT_TRUE(json_contains(parse(korvane({"--json", "version"})),
                              {{"ok", true}, {"library", "1.0.0.5"}, {"manager", "6.1.0.0"}}));
}

// Refused and malformed input: the exit code, and what stderr must say.
TEST_F(CliTest, BadInputGivesClearMessageAndExitCode) {
    const std::string short_pw = password_file("short.pw", "abc");
    const std::string wrong_admin = password_file("wrong-admin.pw", "not-the-admin");
    // The table that korvane.exe runs under Wine too.
    const std::map<std::string, std::string> places = {
        {"short_pw", short_pw}, {"missing", "/nonexistent/rights"}, {"silent", harness::unused_address()}};
    // The arguments in the table hold placeholders, which fill() replaces with this run's paths
    // and unused address. The checks are EXPECTs, so one bad row does not hide the rows after it.
    for (const tool_cases::BadInput &c : tool_cases::bad_inputs()) {
        std::vector<std::string> args;
        std::string line;
        for (const auto &a : c.args) {
            args.push_back(tool_cases::fill(a, places));
            line += args.back() + " ";
        }
        SCOPED_TRACE(line);
        const Result r = korvane(args, c.env);
        EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << describe(r);
        EXPECT_NE(r.err.find("korvane: error:"), std::string::npos) << describe(r);
        // Errors go to stderr alone in these cases, so a script that reads stdout gets no partial
        // result.
        EXPECT_EQ(r.out, "") << describe(r);
    }

    // The last argument leaves out the fixture's password file, so the wrong password is the only
    // one the tool is given. The manager itself refuses the login, which gives exit code 1, not
    // the 2 used for input that the tool rejects.
    const Result refused =
        korvane({"--password-file", wrong_admin, "users", "list"}, {}, {}, false);
    EXPECT_EQ(refused.exit_code, 1) << describe(refused);
    EXPECT_NE(refused.err.find("code 18 (MANAGER_STATUS_LOGIN_REFUSED, the manager's status): login refused"), std::string::npos)
        << describe(refused);

    // The JSON form of a failure carries the same facts, as the failed result.
    const json doc = parse(korvane({"--json", "users", "delete", "nobody"}));
    EXPECT_EQ(doc["ok"], false) << doc.dump(2);
    // The single result is passed in by itself, not inside its array, so json_contains allows
    // further members in it and in its error.
    EXPECT_TRUE(json_contains(doc["results"][0], {{"ok", false},
                                    {"command", "users delete"},
                                    {"error",
                                     {{"code", 19},
                                      {"name", "MANAGER_STATUS_NO_SUCH_USER"},
                                      {"source", "manager"},
                                      {"exit_code", 1},
                                      {"meaning", "no such user"},
                                      {"message", "deleting user nobody failed"}}}}))
        << doc.dump(2);
    // The tool rejects this 16-letter name itself: the source is "tool", the exit code is 2, and
    // the error stands at the top level of the document instead of inside a result.
    const json usage = parse(korvane({"--json", "users", "delete", "abcdefghijklmnop"}));
    EXPECT_TRUE(json_contains(usage, {{"ok", false}, {"error", {{"exit_code", 2}, {"source", "tool"}}}}))
        << usage.dump(2);
}

TEST_F(CliTest, AdminPasswordFromEnvironment) {
    // Without the password file, the variable is the only source of the password. The second run,
    // with a wrong value, shows that the variable really decides the login.
    const Result r = korvane({"users", "list"}, {{"KORVANE_ADMIN_PASSWORD", manager_->admin_password()}}, {}, false);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    const Result wrong = korvane({"users", "list"}, {{"KORVANE_ADMIN_PASSWORD", "wrong-password"}}, {}, false);
    EXPECT_EQ(wrong.exit_code, 1) << describe(wrong);
}

// Every command has its help, through --help and through "korvane help"; the
// exit-code table stands once, in the tool's own help.
TEST_F(CliTest, HelpOnEveryCommand) {
    const std::vector<std::vector<std::string>> commands = {
        {},
        {"users"},
        {"users", "list"},
        {"users", "add"},
        {"users", "rename"},
        {"users", "passwd"},
        {"users", "delete"},
        {"rights"},
        {"rights", "show"},
        {"rights", "set"},
        {"rights", "clear"},
        {"servers"},
        {"servers", "list"},
        {"version"},
        {"key"},
        {"key", "new"},
        {"key", "check"},
    };
    for (const auto &command : commands) {
        std::vector<std::string> argv = {KORVANE_CLI_BIN};
        argv.insert(argv.end(), command.begin(), command.end());
        argv.push_back("--help");
        std::string usage = "Usage: korvane";
        for (const auto &word : command) usage += " " + word;
        SCOPED_TRACE(usage);
        // None of the fixture's settings are passed: help must work without a key file, a manager
        // or a password.
        const Result r = harness::run(argv, {});
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_NE(r.out.find(usage), std::string::npos) << r.out;
        // Compares two truth values, so it fails in both directions: when the tool's own help
        // lacks the table, and when the help of a command repeats it.
        EXPECT_EQ(r.out.find("Exit codes:") != std::string::npos, command.empty()) << r.out;
        std::vector<std::string> help_argv = {KORVANE_CLI_BIN, "help"};
        help_argv.insert(help_argv.end(), command.begin(), command.end());
        const Result through_help = harness::run(help_argv, {});
        EXPECT_EQ(through_help.exit_code, 0) << describe(through_help);
        // Both ways to the help must print the same text, byte for byte.
        EXPECT_EQ(through_help.out, r.out);
    }
    struct Unknown {
        std::vector<std::string> args;
        std::string err_has;
    };
    const std::vector<Unknown> unknown = {
        {{"frobnicate"}, "the commands are users, rights, servers, version, key, export, diff, apply, console, batch, help"},
        {{"help", "frobnicate"}, "the commands are users, rights, servers, version, key, export, diff, apply, console, batch, help"},
        {{"help", "users", "frob"}, "the commands of users are list, add, rename, passwd, delete"},
    };
    // An unknown word gives exit code 2 and a message that lists the valid words. The lists are
    // matched in full and in order, so a new command means changing the texts above.
    for (const Unknown &u : unknown) {
        std::vector<std::string> argv = {KORVANE_CLI_BIN};
        argv.insert(argv.end(), u.args.begin(), u.args.end());
        const Result r = harness::run(argv, {});
        EXPECT_EQ(r.exit_code, 2) << describe(r);
        EXPECT_NE(r.err.find(u.err_has), std::string::npos) << describe(r);
    }
    const Result version = harness::run({KORVANE_CLI_BIN, "--version"}, {});
    EXPECT_EQ(version.exit_code, 0) << describe(version);
    EXPECT_EQ(version.out, "korvane 1.0.5 (library 1.0.0.5)\n");
}

// A manager that accepts the connection and never answers: the library's
// time-out ends the login, with the network exit code and no session left to
// log out of. While the tool waits, its argument list and environment are
// read: neither may hold a password.
TEST(CliTimeout, NoAnswerEndsTheLoginAndNoPasswordInArguments) {
    harness::TempDir dir;
    // Random values make sure that a match in the process data below is a real leak and not a
    // chance word. The two differ, so a failure tells whether the file or the variable leaked.
    const std::string password = "adm-" + harness::random_hex(10);
    const std::string env_password = "env-" + harness::random_hex(10);
    harness::write_file(dir.file("admin.pw"), password + "\n");
    // No harness::Manager runs here to provide a key file, so the test writes one itself.
    harness::write_file(dir.file("key"), harness::random_hex(48) + "\n");
    harness::SilentListener listener;
    struct Case {
        std::vector<std::string> args;
        EnvChanges env;
    };
    // The password comes once from a file and once from the environment; the third case repeats
    // the first in JSON form.
    const std::vector<Case> cases = {
        {{"--password-file", dir.file("admin.pw")}, {}},
        {{}, {{"KORVANE_ADMIN_PASSWORD", env_password}}},
        {{"--json", "--password-file", dir.file("admin.pw")}, {}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {KORVANE_CLI_BIN, "--manager", listener.address(),
                                         "--timeout",     "1.5",       "--no-prompt"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("users");
        argv.push_back("list");
        EnvChanges env = c.env;
        env["KORVANE_PASSWORD_KEY_FILE"] = dir.file("key");
        // Taken before the process starts, so the measured time includes the tool's whole wait and
        // the lower bound of 1500 ms below holds.
        const auto start = harness::Clock::now();
        harness::Child child(argv, env);
        // Once the connection is accepted, the tool has started and gone through its arguments. It
        // then waits 1.5 seconds for an answer, and that is the time in which its process data can
        // be read.
        ASSERT_TRUE(listener.accept_one(std::chrono::seconds(30)));
        // The entries in these files are separated by NUL bytes. Reading through stream iterators
        // keeps them all, where a formatted read would stop at white space.
        auto read_proc = [&](const char *what) {
            std::ifstream in("/proc/" + std::to_string(child.pid()) + "/" + what, std::ios::binary);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        const std::string cmdline = read_proc("cmdline");
        const std::string environment = read_proc("environ");
        // Shows that the read worked. An empty string, as from a process that has already ended,
        // would pass all the "not found" checks that follow.
        EXPECT_NE(cmdline.find("users"), std::string::npos);
        EXPECT_EQ(cmdline.find(password), std::string::npos);
        EXPECT_EQ(cmdline.find(env_password), std::string::npos);
        // The tool scrubs KORVANE_ADMIN_PASSWORD from its environment once read.
        EXPECT_EQ(environment.find(env_password), std::string::npos);
        // Must come after the reads above: once the process has been waited for, its /proc
        // directory is gone.
        const Result r = child.wait();
        const auto took = harness::Clock::now() - start;
        // After the login's time-out the tool connects once more, on its own,
        // to see what answers there: that connection waits in the queue.
        EXPECT_TRUE(listener.accept_one(std::chrono::seconds(5)));
        EXPECT_EQ(r.exit_code, 3) << describe(r);
        // The lower bound shows that the tool really waited for the time-out, the upper one that
        // it did not hang. The upper bound is wide so that a slow machine does not fail the test.
        EXPECT_GE(took, std::chrono::milliseconds(1500));
        EXPECT_LT(took, std::chrono::seconds(30));
        EXPECT_NE(r.err.find("no answer from the manager at " + listener.address() + " within 1.5 seconds"),
                  std::string::npos)
            << describe(r);
        EXPECT_NE(r.err.find("code 168 (ERR_TIMED_OUT)"), std::string::npos) << describe(r);
        EXPECT_NE(r.err.find("no session is known to the tool"), std::string::npos) << describe(r);
        EXPECT_NE(r.err.find("--timeout SECONDS"), std::string::npos) << describe(r);
        // The environment case has no arguments, and front() on an empty vector is undefined,
        // hence the check for empty first. In JSON form the error appears on stdout as well as
        // stderr; in text form stdout stays empty.
        if (!c.args.empty() && c.args.front() == "--json") {
            const json doc = json::parse(r.out, nullptr, false);
            EXPECT_TRUE(json_contains(
                doc, {{"ok", false}, {"error", {{"exit_code", 3}, {"code", 168}, {"name", "ERR_TIMED_OUT"}}}}))
                << describe(r);
        } else {
            EXPECT_EQ(r.out, "");
        }
    }
}

// A reply that comes later than --timeout allows: the change was made, the
// tool says it may have been, how to check, and still logs out.
TEST(CliTimeout, LateReplyToAChangeStillLogsOut) {
    // The manager holds back its reply to "add" for 3000 ms, while the tool waits only 1 second.
    // The gap lets the test tell giving up in time from waiting for the reply.
    harness::Manager manager({}, {"--inject", "delay@add", "--fault-delay-ms", "3000"});
    harness::TempDir dir;
    harness::write_file(dir.file("user.pw"), "user-pass-1\n");
    const EnvChanges env = {{"KORVANE_PASSWORD_KEY_FILE", manager.key_file()}};
    const std::vector<std::string> base = {KORVANE_CLI_BIN, "--manager", manager.address(), "--password-file",
                                           manager.admin_password_file()};
    std::vector<std::string> add = base;
    add.insert(add.end(), {"--timeout", "1", "users", "add", "late", "--new-password-file", dir.file("user.pw")});
    const auto start = harness::Clock::now();
    const Result r = harness::run(add, env);
    const auto took = harness::Clock::now() - start;
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    // The reply cannot come before 3 seconds, so a shorter run proves that the tool stopped
    // waiting, logout included.
    EXPECT_LT(took, std::chrono::seconds(3)) << "the tool waited for the late reply";
    EXPECT_NE(
        r.err.find("adding user late failed: no answer from the manager at " + manager.address() + " within 1 second"),
        std::string::npos)
        << describe(r);
    EXPECT_NE(r.err.find("the manager may have applied it; check with \"korvane users list\""), std::string::npos)
        << describe(r);

    // The manager took the change, and both runs logged out: the one that gave
    // up waiting as well (the manager logs a request once it has answered it).
    std::vector<std::string> list = base;
    // This run has no --timeout, and its command is not the delayed one, so it succeeds. Finding
    // "late" shows that the change was applied although the first run reported a failure.
    list.insert(list.end(), {"users", "list"});
    const Result listed = harness::run(list, env);
    EXPECT_EQ(listed.exit_code, 0) << describe(listed);
    EXPECT_NE(listed.out.find("late"), std::string::npos) << describe(listed);
    // Counts the matching log entries. The space at the end of the pattern keeps status=1 from
    // matching a longer number such as status=10.
    auto logouts = [](const std::string &log) {
        std::size_t count = 0;
        for (auto at = log.find("command=logout status=1 "); at != std::string::npos;
             at = log.find("command=logout status=1 ", at + 1))
            ++count;
        return count;
    };
    // The entries can appear after the tool has exited, so the log is read again every 100 ms
    // until both logouts are there or 10 seconds have passed.
    const auto deadline = harness::Clock::now() + std::chrono::seconds(10);
    std::string log = manager.log_text();
    while (logouts(log) < 2 && harness::Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        log = manager.log_text();
    }
    // One logout from the run that timed out and one from the listing. The check is for equality,
    // so a logout logged twice fails too.
    EXPECT_EQ(logouts(log), 2u) << log;

    // In a batch with --keep-going the session goes on after the time-out.
    std::vector<std::string> batch = base;
    batch.insert(batch.end(), {"--timeout", "1", "batch", "--keep-going"});
    // Batch takes its commands from standard input here. The first line runs into the same delay
    // and fails; the second deletes the user "late" made above, which works only if the session is
    // still usable.
    const Result ran = harness::run(
        batch, env, "users add later --new-password-file " + dir.file("user.pw") + "\nusers delete late\n");
    // The exit code is that of the failed line, 3 for the time-out, even though the last line
    // succeeded.
    EXPECT_EQ(ran.exit_code, 3) << describe(ran);
    EXPECT_NE(ran.err.find("line 1: adding user later failed: no answer"), std::string::npos) << describe(ran);
    // The comparison is exact: the failed line leaves nothing on stdout.
    EXPECT_EQ(ran.out, "deleted user late\n") << describe(ran);
    EXPECT_NE(ran.err.find("2 ran, 1 succeeded, 1 failed"), std::string::npos) << describe(ran);
}

// A manager older than the library accepts: exit 5, and the message says so.
TEST(CliOldManager, IsRefusedWithItsOwnExitCode) {
    harness::Manager old({}, {"--version-bytes", "6.0.0.4"});
    const Result r = harness::run({KORVANE_CLI_BIN, "--manager", old.address(), "--password-file",
                                   old.admin_password_file(), "--json", "version"},
                                  {{"KORVANE_PASSWORD_KEY_FILE", old.key_file()}});
    EXPECT_EQ(r.exit_code, 5) << describe(r);
    EXPECT_NE(r.err.find("code 165 (ERR_MANAGER_TOO_OLD)"), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find("upgrade the manager"), std::string::npos) << describe(r);
    const json doc = json::parse(r.out, nullptr, false);
    // In JSON form the failure is on stdout as well as in the stderr message checked above, with
    // the same code 165.
    EXPECT_TRUE(json_contains(doc, {{"ok", false}, {"error", {{"code", 165}, {"exit_code", 5}}}})) << r.out;
}

TEST_F(CliTest, PromptsOnTheTerminalWithoutEcho) {
    const EnvChanges environment = env();
    const std::string user_pw = "hank-pass-" + harness::random_hex(4);
    {
        // Started directly and not through korvane(), which would add --no-prompt and the password
        // file and so leave nothing to ask.
        PtyRun run({KORVANE_CLI_BIN, "users", "add", "hank"}, environment);
        ASSERT_TRUE(run.expect("Administrator password for the manager at " + manager_->address() + ": "))
            << run.seen();
        // Each answer is typed only after its prompt has been seen. Text sent earlier could be
        // echoed by the terminal before the tool has switched the echo off, and the checks below
        // would then fail.
        run.type(manager_->admin_password() + "\n");
        ASSERT_TRUE(run.expect("New password for hank: ")) << run.seen();
        run.type(user_pw + "\n");
        ASSERT_TRUE(run.expect("Repeat the password: ")) << run.seen();
        run.type(user_pw + "\n");
        EXPECT_EQ(run.finish(), 0) << run.seen();
        EXPECT_NE(run.seen().find("added user hank"), std::string::npos) << run.seen();
        // seen() holds what the terminal showed, so a password found in it would mean that the
        // input was echoed.
        EXPECT_EQ(run.seen().find(user_pw), std::string::npos) << run.seen();
        EXPECT_EQ(run.seen().find(manager_->admin_password()), std::string::npos) << run.seen();
    }
    {
        PtyRun run({KORVANE_CLI_BIN, "--password-file", manager_->admin_password_file(), "users", "passwd", "hank"},
                   environment);
        ASSERT_TRUE(run.expect("New password for hank: ")) << run.seen();
        // The two answers differ on purpose. With the admin password given by file, the first
        // prompt is already the one for the new password, and the mismatch ends the run with exit
        // code 2.
        run.type("first-pass1\n");
        ASSERT_TRUE(run.expect("Repeat the password: ")) << run.seen();
        run.type("other-pass1\n");
        EXPECT_EQ(run.finish(), 2) << run.seen();
        EXPECT_NE(run.seen().find("the two passwords differ"), std::string::npos) << run.seen();
    }
    {
        // Standard input on a terminal would echo the password: refused.
        PtyRun run({KORVANE_CLI_BIN, "--password-file", manager_->admin_password_file(), "users", "passwd", "hank",
                    "--password-stdin"},
                   environment);
        // Nothing is typed in this run: the tool must refuse before it waits for input.
        EXPECT_EQ(run.finish(), 2) << run.seen();
        EXPECT_NE(run.seen().find("standard input is a terminal"), std::string::npos) << run.seen();
    }
    EXPECT_EQ(korvane({"users", "delete", "hank"}).exit_code, 0);
}

// Long work on a terminal shows n/N on a status line kept in place; in a
// pipe, or with --quiet, nothing of it.
TEST_F(CliTest, LongWorkShowsItsProgressOnATerminalOnly) {
    harness::TempDir dir;
    const std::string batch = dir.file("progress.batch");
    // Three commands give the total of 3 in the progress texts below. They only read, so the file
    // can be run several times.
    harness::write_file(batch, "servers list\nservers list\nservers list\n");
    // Two state files of three new users each: one for the terminal, one for the pipe.
    for (const std::string prefix : {"tty", "pipe"}) {
        // Each state file names three users with empty rights, tty1 to tty3 or pipe1 to pipe3. The
        // names differ so that the run in the pipe also has three users to create, after the run
        // on the terminal has made its own.
        std::string state;
        for (int i = 1; i <= 3; ++i) state += "[users." + prefix + std::to_string(i) + "]\nrights = {}\n";
        harness::write_file(dir.file(prefix + ".toml"), state);
    }
    // The same work twice, on a terminal and in a pipe; shown tells whether the terminal run must
    // display progress. The pipe run must never do so.
    struct Case {
        std::vector<std::string> on_terminal;
        std::vector<std::string> in_pipe;
        bool shown;
    };
    const std::string out = dir.file("generated.tsv");
    const std::vector<Case> cases = {
        {{"batch", batch}, {"batch", batch}, true},
        {{"--quiet", "batch", batch}, {"--quiet", "batch", batch}, false},
        {{"apply", dir.file("tty.toml"), "--generate-passwords", out},
         {"apply", dir.file("pipe.toml"), "--generate-passwords", out}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.on_terminal[0]);
        std::vector<std::string> argv = {KORVANE_CLI_BIN, "--password-file", manager_->admin_password_file()};
        argv.insert(argv.end(), c.on_terminal.begin(), c.on_terminal.end());
        PtyRun run(argv, env());
        EXPECT_EQ(run.finish(), 0) << run.seen();
        // The leading carriage return takes the cursor back to the start of the line, which is how
        // the status is overwritten in place. Comparing with c.shown checks both that it appears
        // and, with --quiet, that it does not.
        for (const char *step : {"\rkorvane: 1/3, about ", "\rkorvane: 2/3, about "})
            EXPECT_EQ(run.seen().find(step) != std::string::npos, c.shown) << run.seen();
        const Result piped = korvane(c.in_pipe);
        EXPECT_EQ(piped.exit_code, 0) << describe(piped);
        EXPECT_EQ(piped.err.find("/3"), std::string::npos) << describe(piped);
    }
    // Also proves that both apply runs created their users, since deleting an unknown user ends
    // with exit code 1.
    for (const std::string prefix : {"tty", "pipe"})
        for (int i = 1; i <= 3; ++i) EXPECT_EQ(korvane({"users", "delete", prefix + std::to_string(i)}).exit_code, 0);
}

} // namespace
