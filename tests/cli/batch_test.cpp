// The korvane tool's work in one session against a real korvane-manager:
// batches, the bulk forms, profiles, host names, --verbose and name escapes.
#include "harness.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace {

using harness::EnvChanges;
using harness::Result;
using harness::count;
using harness::describe;
using nlohmann::json;



class BatchTest : public harness::ToolSuite<BatchTest> {
public:
    // This entry is the row "alpha  1       2" that the servers list expectations compare in full,
    // column widths included.
    static std::vector<harness::ServerEntry> servers() { return {{"alpha", 1, 2}}; }

protected:
    // Every call runs the tool and so adds a session of its own to the manager's log. Call it, or
    // has_user(), only after the log counts of a test have been taken. It checks with EXPECT
    // because gtest's ASSERT macros return without a value and cannot be used in a function that
    // returns one.
    static std::vector<std::string> users() {
        const Result r = korvane({"--no-header", "users", "list"});
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        std::vector<std::string> names;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) names.push_back(line);
        return names;
    }
    // Compares whole output lines, so the name must be given as the tool prints it: a name with
    // control characters in its escaped form, with upper-case hex digits.
    static bool has_user(const std::string &name) {
        const std::vector<std::string> all = users();
        return std::find(all.begin(), all.end(), name) != all.end();
    }

    static std::string settled_log() { return harness::settled_log(*manager_); }
};


TEST_F(BatchTest, RunsEveryLineInOneSession) {
    const std::string pw = file("pw", "batch-pass-1\n");
    // Seven lines hold five commands: the comment and the blank line are not counted as run. The
    // two adds also cover both kinds of quotes, leading spaces and a comment after a command.
    const std::string batch = file("one.batch", "# new staff\n"
                                                "users add 'ann' --new-password-file " + pw + "\n"
                                                "\n"
                                                "   users add \"bob\" --new-password-file " + pw + "  # a comment\n"
                                                "rights set ann 0011223344556677:1 8899aabbccddeeff:2\n"
                                                "rights show ann\n"
                                                "users rename bob bobby\n");
    // Taken from a settled log, so that late lines of an earlier session are not counted as this
    // batch's.
    const std::size_t logins_before = count(settled_log(), "command=login ");
    const Result r = korvane({"batch", batch});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "added user ann\nadded user bob\nset 2 rights entries for ann\n"
                     "TARGET            LEVEL\n0011223344556677  1\n8899aabbccddeeff  2\n"
                     "renamed user bob to bobby\n");
    EXPECT_NE(r.err.find("korvane: 5 ran, 5 succeeded, 0 failed"), std::string::npos) << describe(r);
    const std::string log = settled_log();
    // Five commands may add just one log-in and one log-out; a tool that opened a session per
    // command would add five of each.
    EXPECT_EQ(count(log, "command=login "), logins_before + 1) << log;
    EXPECT_EQ(count(log, "command=logout "), logins_before + 1) << log;

    // The same from standard input, in JSON Lines: one object a line, then the summary.
    const Result json_run = korvane({"--output", "jsonl", "batch"}, {}, "users delete ann\nusers delete bobby\n");
    ASSERT_EQ(json_run.exit_code, 0) << describe(json_run);
    std::istringstream lines(json_run.out);
    std::vector<json> docs;
    for (std::string line; std::getline(lines, line);) docs.push_back(json::parse(line));
    // Two command objects and one summary. This has to be an ASSERT, since the lines below index
    // docs.
    ASSERT_EQ(docs.size(), 3u) << json_run.out;
    // Comparing parsed objects leaves key order and spacing free but fails on an extra or missing
    // key.
    EXPECT_EQ(docs[0], json::parse(R"({"line":1,"ok":true,"command":"users delete","user":"ann"})"));
    EXPECT_EQ(docs[1]["line"], 2);
    EXPECT_EQ(docs[2], json::parse(R"({"summary":{"ran":2,"succeeded":2,"failed":0,"not_run":0,"exit_code":0}})"));
    EXPECT_FALSE(has_user("ann"));
}

// A fault anywhere in the batch is found before the login: nothing is sent.
TEST_F(BatchTest, AFaultyLineStopsTheBatchBeforeAnythingIsSent) {
    const std::string pw = file("pw", "batch-pass-1\n");
    // A valid command placed ahead of the fault: if any line were sent before the whole batch was
    // checked, carl would exist at the end.
    const std::string good = "users add carl --new-password-file " + pw + "\n";
    struct Case {
        std::string third_line;
        std::string err_has;
    };
    const std::vector<Case> cases = {
        {"users add 'dora --new-password-file " + pw, "line 3: a single quote is not closed"},
        {"users frobnicate dora", "line 3: "},
        {"--manager 127.0.0.1 users list", "line 3: a batch line starts with a command, not the option --manager"},
        {"users add dora", "line 3: no password given for dora"},
        {"users add dora --password-stdin", "line 3: "},
        {"users add dora --new-password-file -", "line 3: --new-password-file - would read standard input"},
        {"rights set dora 0011:1", "line 3: \"0011:1\": a target has 16 hexadecimal digits"},
        {"users delete abcdefghijklmnop", "line 3: the user name is 16 UTF-16 units long"},
        {"batch other.batch", "line 3: "},
        {"users add dora --new-password-file /nonexistent/pw", "line 3: cannot read the password of dora"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.third_line);
        const Result r = korvane({"batch", "-"}, {}, good + "# comment\n" + c.third_line + "\n");
        // Exit code 2 marks a fault found in the input; a request that the manager refuses gives
        // 1, as the next test expects.
        EXPECT_EQ(r.exit_code, 2) << describe(r);
        EXPECT_NE(r.err.find("korvane: error: " + c.err_has), std::string::npos) << describe(r);
        EXPECT_EQ(r.out, "") << describe(r);
    }
    // One look after all the cases is enough, because a single run that sent its first line would
    // have left carl behind.
    EXPECT_FALSE(has_user("carl"));
}

// A backslash outside quotes escapes the next character, as in a shell, so
// a Windows path written bare loses its backslashes; a line that then fails
// says to quote the path. A quoted path, or a backslash before a character
// that needs it, is no such fault.
TEST_F(BatchTest, ABareBackslashPathIsToldToBeQuoted) {
    struct Case {
        std::string line;
        std::string err_has;
        bool hinted;
    };
    const std::vector<Case> cases = {
        {"users add dora --new-password-file C:\\keys\\dora.pw",
         "line 1: cannot read the password of dora from C:keysdora.pw", true},
        {"users add dora --new-password-file 'C:\\keys\\dora.pw'",
         "line 1: cannot read the password of dora from C:\\keys\\dora.pw", false},
        {"users add dora --new-password-file no\\ file", "line 1: cannot read the password of dora from no file",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const Result r = korvane({"batch", "-"}, {}, c.line + "\n");
        EXPECT_EQ(r.exit_code, 2) << describe(r);
        EXPECT_NE(r.err.find("korvane: error: " + c.err_has), std::string::npos) << describe(r);
        EXPECT_EQ(
            r.err.find("put a path with backslashes in single quotes, as in 'C:\\keys\\ann.pw'") != std::string::npos,
            c.hinted)
            << describe(r);
    }
}

TEST_F(BatchTest, StopsAtTheFirstFailureUnlessKeepGoing) {
    const std::string pw = file("pw", "batch-pass-1\n");
    const std::string batch = file("fail.batch", "users add eve --new-password-file " + pw + "\n" +
                                                     "users add eve --new-password-file " + pw + "\n" +
                                                     "users delete nobody\n" + "users delete eve\n");
    const std::size_t logouts_before = count(settled_log(), "command=logout status=1 ");
    const Result stopped = korvane({"--output", "jsonl", "batch", batch});
    EXPECT_EQ(stopped.exit_code, 1) << describe(stopped);
    EXPECT_NE(stopped.err.find("korvane: error: line 2: adding user eve failed"), std::string::npos)
        << describe(stopped);
    EXPECT_NE(stopped.err.find("code 20 (MANAGER_STATUS_USER_EXISTS"), std::string::npos) << describe(stopped);
    EXPECT_NE(stopped.err.find("korvane: 2 ran, 1 succeeded, 1 failed, 2 not run"), std::string::npos)
        << describe(stopped);
    std::istringstream lines(stopped.out);
    std::vector<json> docs;
    for (std::string line; std::getline(lines, line);) docs.push_back(json::parse(line));
    ASSERT_EQ(docs.size(), 3u) << stopped.out;
    EXPECT_EQ(docs[1]["line"], 2);
    EXPECT_EQ(docs[1]["ok"], false);
    EXPECT_EQ(docs[1]["error"]["name"], "MANAGER_STATUS_USER_EXISTS");
    EXPECT_EQ(docs[2]["summary"]["not_run"], 2);
    // The failure ended the batch, not the session: it was logged out.
    const std::string log = settled_log();
    EXPECT_EQ(count(log, "command=logout status=1 "), logouts_before + 1) << log;
    EXPECT_TRUE(has_user("eve"));

    // Run on: the remaining lines run and every failure is reported; the exit
    // code is the first failure's.
    const Result kept = korvane({"batch", "--keep-going", batch});
    EXPECT_EQ(kept.exit_code, 1) << describe(kept);
    EXPECT_NE(kept.err.find("line 1: adding user eve failed"), std::string::npos) << describe(kept);
    EXPECT_NE(kept.err.find("line 2: adding user eve failed"), std::string::npos) << describe(kept);
    EXPECT_NE(kept.err.find("line 3: deleting user nobody failed"), std::string::npos) << describe(kept);
    EXPECT_NE(kept.err.find("korvane: 4 ran, 1 succeeded, 3 failed"), std::string::npos) << describe(kept);
    EXPECT_EQ(kept.out, "deleted user eve\n");
    EXPECT_FALSE(has_user("eve"));
}

TEST_F(BatchTest, BulkFormsUseOneSessionEach) {
    // A tab separates name and password. The blank line before hal is passed over, so three users
    // are added.
    const std::string list = file("users.tsv", "fay\tfay-pass-1\ngus\tgus-pass-1\n\nhal\thal-pass-1\n");
    const std::string log_before = settled_log();
    const Result added = korvane({"users", "add", "--from", list});
    ASSERT_EQ(added.exit_code, 0) << describe(added);
    EXPECT_EQ(added.out, "added user fay\nadded user gus\nadded user hal\n");
    EXPECT_NE(added.err.find("3 ran, 3 succeeded, 0 failed"), std::string::npos) << describe(added);

    // One line carries a user and any number of entries after it, and gives one result line. A
    // level of 0 is kept as an entry and is listed again by rights show.
    const std::string rights = file("rights.txt", "# tables\nfay 0011223344556677:1\ngus 0011223344556677:2 "
                                                  "8899aabbccddeeff:0\n");
    const Result set = korvane({"rights", "set", "--from", rights});
    ASSERT_EQ(set.exit_code, 0) << describe(set);
    EXPECT_EQ(set.out, "set 1 rights entry for fay\nset 2 rights entries for gus\n");
    EXPECT_EQ(korvane({"--no-header", "rights", "show", "gus"}).out, "0011223344556677  2\n8899aabbccddeeff  0\n");

    const Result deleted = korvane({"users", "delete", "fay", "gus", "hal"});
    ASSERT_EQ(deleted.exit_code, 0) << describe(deleted);
    EXPECT_EQ(deleted.out, "deleted user fay\ndeleted user gus\ndeleted user hal\n");
    // Three bulk runs and one rights show: four sessions.
    const std::string log = settled_log();
    // Must be read before has_user() below, which would add a session to the count.
    EXPECT_EQ(count(log, "command=login "), count(log_before, "command=login ") + 4) << log;
    // Three adds inside one session: the bulk form saves log-ins, while each user is still a
    // request of its own.
    EXPECT_EQ(count(log, "command=add status=1 "), count(log_before, "command=add status=1 ") + 3) << log;

    // A file of passwords that others may read is refused, and so is one
    // that is not a regular file; a line without a tab names its line.
    struct Case {
        std::vector<std::string> args;
        std::string err_has;
    };
    // In notab.tsv the first line is well formed and only the second is wrong, so ivy's absence at
    // the end shows that the file is checked as a whole before a user is added.
    const std::vector<Case> cases = {
        {{"users", "add", "--from", file("open.tsv", "ivy\tivy-pass-1\n", 0640)}, "not a regular file of mode 0600"},
        {{"users", "add", "--from", dir_->path()}, "not a regular file of mode 0600"},
        {{"users", "add", "--from", file("notab.tsv", "ivy\tivy-pass-1\njoe joe-pass-1\n")},
         "notab.tsv, line 2: no tab between the name and the password"},
        {{"users", "add", "ivy", "--from", list}, "users add --from takes no NAME"},
        {{"rights", "set", "--from", file("bad.txt", "ivy\n")}, "bad.txt, line 1: no TARGET:LEVEL entry"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        const Result r = korvane(c.args);
        EXPECT_EQ(r.exit_code, 2) << describe(r);
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << describe(r);
    }
    EXPECT_FALSE(has_user("ivy"));
}

// Names that hold control characters are shown escaped, and the escaped form
// names the same user when it is pasted back.
TEST_F(BatchTest, NamesWithControlCharactersRoundTripAsEscapes) {
    const std::string pw = file("pw", "batch-pass-1\n");
    const Result added = korvane({"users", "add", "k\\u001B[2Jm\\\\n", "--new-password-file", pw});
    ASSERT_EQ(added.exit_code, 0) << describe(added);
    EXPECT_EQ(added.out, "added user k\\u001B[2Jm\\\\n\n");
    EXPECT_TRUE(has_user("k\\u001B[2Jm\\\\n"));
    // JSON must carry the real name, escaped once by the JSON writer. Had the already escaped form
    // been put in, the text would hold a doubled backslash before u001b.
    const Result json_list = korvane({"--json", "users", "list"});
    EXPECT_NE(json_list.out.find("\"k\\u001b[2Jm\\\\n\""), std::string::npos) << json_list.out;
    // The hex digits are in lower case here, as JSON writes them, so a name copied from either
    // output finds the user.
    EXPECT_EQ(korvane({"users", "delete", "k\\u001b[2Jm\\\\n"}).exit_code, 0);
    EXPECT_FALSE(has_user("k\\u001B[2Jm\\\\n"));
    // The argument is a\qb; an unknown escape is refused with exit code 2 and not taken literally.
    const Result bad = korvane({"users", "delete", "a\\qb"});
    EXPECT_EQ(bad.exit_code, 2) << describe(bad);
    EXPECT_NE(bad.err.find("holds a backslash that starts no escape"), std::string::npos) << describe(bad);
}

// Settings: flag over environment over profile; a profile names the files of
// secrets and is read by CLI11's config support.
TEST_F(BatchTest, ProfilesGiveTheSettingsBelowFlagsAndEnvironment) {
    harness::TempDir home;
    const std::string folder = home.file("korvane");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    harness::write_file(folder + "/default.conf",
                        "manager = \"" + manager_->address() + "\"\npassword-file = \"" +
                            manager_->admin_password_file() + "\"\nkey-file = \"" + manager_->key_file() +
                            "\"\ntimeout = 20\n");
    const std::string nobody = harness::unused_address();
    harness::write_file(folder + "/elsewhere.conf",
                        "manager = \"" + nobody + "\"\ntimeout = 1\nkey-file = \"" + manager_->key_file() + "\"\n",
                        0644);
    harness::write_file(folder + "/broken.conf", "manager = \"" + manager_->address() + "\"\npassword = \"secret\"\n");
    const std::vector<std::string> bare = {KORVANE_CLI_BIN, "--no-prompt"};
    auto run = [&](std::vector<std::string> args, EnvChanges env) {
        env["XDG_CONFIG_HOME"] = home.path();
        std::vector<std::string> argv = bare;
        argv.insert(argv.end(), args.begin(), args.end());
        return harness::run(argv, env);
    };
    struct Case {
        std::vector<std::string> args;
        EnvChanges env;
        int exit_code;
        std::string err_has;
    };
    const std::vector<Case> cases = {
        // The default profile alone is enough.
        {{"servers", "list"}, {}, 0, ""},
        // The environment's manager wins over the profile's, the flag over both.
        {{"servers", "list"}, {{"KORVANE_MANAGER", nobody}}, 3, "at " + nobody},
        {{"--manager", manager_->address(), "servers", "list"}, {{"KORVANE_MANAGER", nobody}}, 0, ""},
        // A key setting in the environment wins over the profile's key-file.
        {{"servers", "list"}, {{"KORVANE_PASSWORD_KEY", harness::random_hex(48)}}, 1, "MANAGER_STATUS_LOGIN_REFUSED"},
        // A profile by name; it can be read by others, which is warned of.
        {{"--profile", "elsewhere", "--password-file", manager_->admin_password_file(), "servers", "list"},
         {},
         3,
         "elsewhere.conf can be read by other users"},
        {{"servers", "list"}, {{"KORVANE_PROFILE", "missing"}}, 4, "cannot read the profile"},
        {{"--config", folder + "/broken.conf", "servers", "list"}, {}, 4, "broken.conf cannot be used"},
        {{"--profile", "../default", "servers", "list"}, {}, 4, "holds a '/'"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const Result r = run(c.args, c.env);
        EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << describe(r);
        if (c.exit_code == 0) {
            EXPECT_EQ(r.out, "NAME   VALUE1  VALUE2\nalpha  1       2\n");
        }
    }
}

// '-' reads standard input for every file option, and only one input of a
// run may take it.
TEST_F(BatchTest, StandardInputServesOneInput) {
    // Standard input brings only the paths of the password and key files, so those are still read
    // from disk and do not compete for it.
    const std::string profile = "manager = \"" + manager_->address() + "\"\npassword-file = \"" +
                                manager_->admin_password_file() + "\"\nkey-file = \"" + manager_->key_file() + "\"\n";
    const Result from_stdin = harness::run({KORVANE_CLI_BIN, "--no-prompt", "--config", "-", "servers", "list"}, {},
                                           profile);
    EXPECT_EQ(from_stdin.exit_code, 0) << describe(from_stdin);
    EXPECT_EQ(from_stdin.out, "NAME   VALUE1  VALUE2\nalpha  1       2\n");

    const std::string admin = manager_->admin_password() + "\n";
    // The arguments name neither manager nor key, so these have to come from env(); standard input
    // carries just the password line.
    const Result admin_stdin =
        harness::run({KORVANE_CLI_BIN, "--no-prompt", "--password-file", "-", "servers", "list"}, env(), admin);
    EXPECT_EQ(admin_stdin.exit_code, 0) << describe(admin_stdin);

    struct Case {
        std::vector<std::string> args;
        std::string err_has;
    };
    // batch without a file name reads standard input, hence the clash in the first case. In the
    // last one both --file and --from ask for it, yet the message expected is the one about NAME,
    // so that rule is applied first.
    const std::vector<Case> cases = {
        {{"--password-file", "-", "batch"}, "the batch would read standard input, which is already in use"},
        {{"--password-file", "-", "users", "add", "zoe", "--password-stdin"}, "--password-stdin would read"},
        {{"--config", "-", "--password-file", "-", "users", "list"}, "would both read standard input"},
        {{"--password-file", manager_->admin_password_file(), "rights", "set", "zoe", "--file", "-", "--from", "-"},
         "rights set --from takes no NAME"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {KORVANE_CLI_BIN, "--no-prompt"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Result r = harness::run(argv, env(), admin);
        EXPECT_EQ(r.exit_code, 2) << describe(r);
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << describe(r);
    }
    // Two of the cases name zoe; her absence shows they were refused before a request changed
    // anything.
    EXPECT_FALSE(has_user("zoe"));
}

// --verbose: a line a call, the address a host name resolved to, no secret.
TEST_F(BatchTest, VerboseDescribesEveryCallAndHostNamesResolve) {
    const Result r = korvane({"--verbose", "servers", "list"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    for (const char *call : {"call=login ", "call=server-list ", "call=logout "}) {
        EXPECT_NE(r.err.find(std::string("korvane: ") + call + "manager=" + manager_->address() +
                             " outcome=ok code=ERR_SUCCESS ms="),
                  std::string::npos)
            << describe(r);
    }
    EXPECT_EQ(r.err.find(manager_->admin_password()), std::string::npos);
    const Result refused = korvane({"--verbose", "rights", "show", "nobody"});
    EXPECT_NE(refused.err.find("call=rights manager=" + manager_->address() +
                               " outcome=failed code=MANAGER_STATUS_NO_SUCH_USER"),
              std::string::npos)
        << describe(refused);

    // "localhost" comes from the hosts file; nothing needs to listen there.
    const Result named = korvane({"--verbose", "--timeout", "2", "--manager", "localhost", "servers", "list"});
    EXPECT_NE(named.err.find("korvane: manager localhost resolved to 127.0.0.1"), std::string::npos) << describe(named);
    const Result unknown = korvane({"--manager", "no-such-host.invalid", "servers", "list"});
    EXPECT_EQ(unknown.exit_code, 2) << describe(unknown);
    EXPECT_NE(unknown.err.find("cannot find an IPv4 address for \"no-such-host.invalid\""), std::string::npos)
        << describe(unknown);
}

} // namespace
