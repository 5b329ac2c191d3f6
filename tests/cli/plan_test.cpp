// The plan as a reviewer reads and trusts it, against real korvane-managers:
// the users that the state file leaves out, one block a user, colour, the
// question before deletes (on a pseudo-terminal), and a plan saved by diff
// and carried out by apply, refused when it is faulty or the manager changed.
#include "harness.h"
#include "pty_run.h"
#include "state_support.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

namespace {

using harness::count;
using harness::describe;
using harness::EnvChanges;
using harness::PtyRun;
using harness::Result;
using nlohmann::json;
using namespace state_support;

// A manager holding erin (0011223344556677:2), frank (0123456789abcdef:1,
// 1111111111111111:1, 2222222222222222:2) and gail (no rights), and a folder
// with a password for new users.
struct Floor {
    // Members are built in this order and destroyed in reverse: the manager must be running before
    // the constructor body seeds it, and the folder goes before the manager stops.
    harness::Manager manager{{}};
    harness::TempDir dir;

    // Writes "pw" before the seed file that names it, then seeds by the tool's own apply. The seed
    // only adds users, so no --yes is needed. The three adds stay in the manager's log, and later
    // counts of "command=add " include them. A failed seeding throws, which ends the test before
    // its body compares anything with a half-filled manager.
    Floor() {
        harness::write_file(dir.file("pw"), "user-pass-12\n");
        harness::write_file(dir.file("seed.toml"),
                            "[users.erin]\nrights = { \"0011223344556677\" = 2 }\npassword_file = \"pw\"\n"
                            "[users.frank]\nrights = { \"0123456789abcdef\" = 1, \"1111111111111111\" = 1, "
                            "\"2222222222222222\" = 2 }\npassword_file = \"pw\"\n"
                            "[users.gail]\nrights = {}\npassword_file = \"pw\"\n");
        const Result seeded = korvane_at(manager, {"apply", dir.file("seed.toml")});
        if (seeded.exit_code != 0) throw std::runtime_error("seeding failed: " + describe(seeded));
    }
    // A state file of the folder.
    std::string state(const std::string &name, const std::string &text) const {
        // Callers reuse a name to replace a file's text, as the loops over cases do. The path
        // handed back lies beside "pw", so password_file = "pw" in the text resolves to that file.
        harness::write_file(dir.file(name), text);
        return dir.file(name);
    }
    Result korvane(const std::vector<std::string> &args) const { return korvane_at(manager, args); }
    // The manager's users in the order of their names.
    std::vector<std::string> users() const {
        std::vector<std::string> names = users_of(manager);
        // Sorted here so that the tests can compare with a literal list, whatever order the
        // manager lists its users in.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// dana is new, frank's table changes, erin is left out; each user names
// its password file (for dana's add and for --reset-passwords).
const char *const REVIEWED =
    "[users.dana]\nrights = { \"3333333333333333\" = 0, \"0011223344556677\" = 1 }\n"
    "password_file = \"pw\"\n"
    "[users.frank]\nrights = { \"0123456789abcdef\" = 2, \"2222222222222222\" = 2, "
    "\"4444444444444444\" = 0 }\npassword_file = \"pw\"\n"
    "[users.gail]\nrights = {}\npassword_file = \"pw\"\n";

// The manager's users that the file leaves out are always shown; what
// becomes of them is the file's unlisted key (or --prune): kept and listed,
// or pending deletions.
TEST(Drift, UsersNotInTheFileAreShownAndTheFileSaysWhatBecomesOfThem) {
    const Floor floor;
    // frank's table is the seeded one, so he is the "1 listed user unchanged" of every case, and
    // erin and gail are the two left out. No password_file is needed, since nothing here adds a
    // user or resets a password.
    const std::string listed =
        "[users.frank]\nrights = { \"0123456789abcdef\" = 1, \"1111111111111111\" = 1, "
        "\"2222222222222222\" = 2 }\n";
    struct Case {
        std::string header;
        std::vector<std::string> extra;
        int exit_code;
        bool deleted;
    };
    // No key at all acts as "keep", and --prune wins over a "keep" in the file. Exit code 6 means
    // that the diff found changes to make, 0 that it found none; users who are merely left out do
    // not count as changes.
    const std::vector<Case> cases = {
        {"", {}, 0, false},
        {"unlisted = \"keep\"\n", {}, 0, false},
        {"unlisted = \"delete\"\n", {}, 6, true},
        {"unlisted = \"keep\"\n", {"--prune"}, 6, true},
    };
    for (const Case &c : cases) {
        const std::string state = floor.state("drift.toml", c.header + listed);
        std::vector<std::string> args = {"diff", state};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result text = floor.korvane(args);
        EXPECT_EQ(text.exit_code, c.exit_code) << c.header << describe(text);
        // This line stands only while the users are kept. Once they are to be deleted, each has a
        // "- user" block instead: erin's with the right she loses, gail's with its first line
        // alone, as she has no rights.
        const std::string block = "2 users not in the file; `--prune` would delete them: erin, gail\n";
        if (c.deleted)
            EXPECT_EQ(text.out,
                      "- user erin\n    - 0011223344556677:2\n- user gail\n"
                      "Plan: 0 to add, 0 to change, 2 to delete; 1 listed user unchanged\n")
                << c.header;
        else
            EXPECT_EQ(text.out, block + "No changes: 1 listed user unchanged\n") << c.header;
        // --json goes in front of the command word, so it is inserted at the start and the rest of
        // the arguments stay as they were for the text run.
        args.insert(args.begin(), "--json");
        const Result doc_run = floor.korvane(args);
        const json doc = json::parse(doc_run.out);
        // In nlohmann's initializer lists a list becomes an object only when each element is a
        // pair that starts with a string. So the outer braces make an object, while {"erin",
        // "gail"}, being two plain strings, stays an array.
        EXPECT_EQ(doc["unlisted"], json({{"users", {"erin", "gail"}}, {"deleted", c.deleted}})) << doc_run.out;
        // The count is 2 in all four cases: it tells how many users the file leaves out, whether
        // or not they are to be deleted.
        EXPECT_EQ(doc["summary"]["unlisted"], 2);
    }
    // apply keeps them, and says so, unless the file deletes them.
    const Result kept = floor.korvane({"apply", floor.state("keep.toml", listed)});
    EXPECT_EQ(kept.exit_code, 0) << describe(kept);
    EXPECT_EQ(kept.out, "2 users not in the file; `--prune` would delete them: erin, gail\n");
    EXPECT_EQ(floor.users(), (std::vector<std::string>{"erin", "frank", "gail"}));
    // The key is put before the first table header because TOML would otherwise read it as a key
    // of that table. The tests have no terminal here, so the deletions need --yes.
    const Result deleted =
        floor.korvane({"apply", floor.state("delete.toml", "unlisted = \"delete\"\n" + listed), "--yes"});
    EXPECT_EQ(deleted.exit_code, 0) << describe(deleted);
    EXPECT_EQ(deleted.out, "- user erin\n- user gail\n");
    EXPECT_EQ(floor.users(), (std::vector<std::string>{"frank"}));
}

// export writes unlisted = "delete": a user whose block is deleted from the
// exported file in review is a pending deletion of that file's plan.
TEST(Drift, AUserBlockDeletedFromAnExportIsPlannedForDeletion) {
    // One manager serves both formats, since export and diff change nothing on it.
    const Floor floor;
    for (const char *format : {"toml", "json"}) {
        const Result exported = floor.korvane({"export", "--format", format});
        ASSERT_EQ(exported.exit_code, 0) << describe(exported);
        json doc;
        // The JSON export is edited as a parsed document, the TOML one as text further down, as a
        // reviewer would do it in an editor.
        if (std::string(format) == "json") {
            doc = json::parse(exported.out);
            EXPECT_EQ(doc["unlisted"], "delete") << exported.out;
            doc["users"].erase("gail");
        }
        std::string text = exported.out;
        if (std::string(format) == "toml") {
            // rfind with position 0 can match only at the very start, so this is a prefix test.
            // The place matters: after a table header the key would belong to that table and not
            // to the file.
            EXPECT_EQ(text.rfind("unlisted = 'delete'\n", 0), 0u) << text;
            // The position is checked before the erase, because erase with npos would throw
            // instead of reporting the exported text.
            const std::size_t at = text.find("[users.gail]\nrights = {}\n");
            ASSERT_NE(at, std::string::npos) << text;
            text.erase(at, std::string("[users.gail]\nrights = {}\n").size());
        } else {
            text = doc.dump();
        }
        const std::string copy = floor.state(std::string("reviewed.") + format, text);
        const Result plan = floor.korvane({"diff", copy});
        EXPECT_EQ(plan.exit_code, 6) << format << "\n" << text << describe(plan);
        EXPECT_EQ(plan.out, "- user gail\nPlan: 0 to add, 0 to change, 1 to delete; 2 listed users unchanged\n")
            << format;
    }
}

// One block a user in the order of apply's phases (deletes, adds,
// passwords, rights), each block holding every change of its user; apply
// itself keeps its phases.
TEST(PlanBlocks, EachUserStandsInOneBlockInTheOrderOfThePhases) {
    const Floor floor;
    const std::string state = floor.state("reviewed.toml", REVIEWED);
    const Result plan = floor.korvane({"diff", state, "--prune", "--reset-passwords"});
    EXPECT_EQ(plan.exit_code, 6) << describe(plan);
    // For frank, 2222222222222222 stays at 2 and is not shown; 4444444444444444 is new,
    // 0123456789abcdef goes from 1 to 2 and 1111111111111111 goes. dana's rights come sorted by
    // target though the file names 3333333333333333 first, and she has no password line because
    // her add brings the password. gail changes only by --reset-passwords, which makes 2 to change
    // and leaves 0 unchanged.
    EXPECT_EQ(plan.out,
              "- user erin\n"
              "    - 0011223344556677:2\n"
              "+ user dana\n"
              "    + 0011223344556677:1\n"
              "    + 3333333333333333:0\n"
              "~ user frank\n"
              "    ~ password\n"
              "    + 4444444444444444:0\n"
              "    ~ 0123456789abcdef:1 -> 2\n"
              "    - 1111111111111111:1\n"
              "~ user gail\n"
              "    ~ password\n"
              "Plan: 1 to add, 2 to change, 1 to delete; 0 listed users unchanged\n");
    // Without --reset-passwords gail has nothing to change, so the summary counts frank alone. The
    // first change is erin's deletion, and it carries the rights she held, so that the reader sees
    // what is lost.
    const Result jsoned = floor.korvane({"--json", "diff", state, "--prune"});
    const json doc = json::parse(jsoned.out);
    EXPECT_EQ(doc["changes"][0]["rights"], json::parse(R"([{"target": "0011223344556677", "level": 2}])"))
        << jsoned.out;
    EXPECT_EQ(doc["summary"]["change"], 1);
    EXPECT_EQ(doc["summary"]["add"], 1);

    const Result applied = floor.korvane({"apply", state, "--prune", "--reset-passwords", "--yes"});
    ASSERT_EQ(applied.exit_code, 0) << describe(applied);
    // Here the lines follow the phases, not the users: dana is added before the passwords are set
    // and gets her rights after them, so she appears twice. A user's rights fit on one line, with
    // additions, then removals, then changed levels.
    EXPECT_EQ(applied.out,
              "- user erin\n+ user dana\n~ frank password\n~ gail password\n"
              "~ dana rights: +0011223344556677:1 +3333333333333333:0\n"
              "~ frank rights: +4444444444444444:0 -1111111111111111:1 0123456789abcdef:1->2\n");
    // Left without --reset-passwords on purpose: that option plans a password for listed users
    // even when it is the one they have, as gail's was above, so the diff would not come out
    // empty.
    EXPECT_EQ(floor.korvane({"diff", state, "--prune"}).exit_code, 0);
}

// Looks for ESC followed by "[", which starts every colour sequence, so it finds colour without
// regard to which one.
bool coloured(const std::string &text) {
    return text.find("\x1b[") != std::string::npos;
}

// Colour: green additions, yellow changes, red deletions on a terminal;
// none in pipes and files unless asked, none under NO_COLOR unless asked.
TEST(PlanBlocks, ColourOnATerminalOnlyUnlessAsked) {
    const Floor floor;
    const std::string state = floor.state("reviewed.toml", REVIEWED);
    struct Case {
        std::vector<std::string> options;
        bool terminal;
        bool no_color;
        bool expected;
    };
    // The rows fix the order of precedence: an explicit always or never decides first, then
    // NO_COLOR, then whether standard output is a terminal. The last row shows always winning over
    // NO_COLOR, and auto in a pipe gives the same as no option.
    const std::vector<Case> cases = {
        {{}, true, false, true},
        {{}, true, true, false},
        {{"--color", "never"}, true, false, false},
        {{}, false, false, false},
        {{"--color", "auto"}, false, false, false},
        {{"--color", "always"}, false, false, true},
        {{"--color", "always"}, false, true, true},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"diff", state, "--prune"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // A fresh set for each case, so that NO_COLOR from one row does not reach the next.
        EnvChanges env = key_of(floor.manager);
        if (c.no_color) env["NO_COLOR"] = "1";
        std::string out;
        if (c.terminal) {
            // The exit code is awaited before seen() is read for the comparison, so that the whole
            // output is in it.
            PtyRun run(tool(floor.manager, args), env);
            EXPECT_EQ(run.finish(), 6) << run.seen();
            out = run.seen();
        } else {
            const Result r = harness::run(tool(floor.manager, args), env);
            EXPECT_EQ(r.exit_code, 6) << describe(r);
            out = r.out;
        }
        // The options are either empty or "--color" and its value, so index 1 is the value; the
        // empty case has to be tested first.
        const std::string where = (c.terminal ? "terminal " : "pipe ") + std::string(c.no_color ? "NO_COLOR " : "") +
                                  (c.options.empty() ? "" : c.options[1]);
        EXPECT_EQ(coloured(out), c.expected) << where << "\n" << out;
        if (c.expected) {
            // Each sequence wraps the whole line and is reset before the line ends. The searched
            // text stops short of the newline, so the carriage return that a terminal adds there
            // does not matter.
            EXPECT_NE(out.find("\x1b[31m- user erin\x1b[0m"), std::string::npos) << where << "\n" << out;
            EXPECT_NE(out.find("\x1b[32m+ user dana\x1b[0m"), std::string::npos) << where << "\n" << out;
            EXPECT_NE(out.find("\x1b[33m~ user frank\x1b[0m"), std::string::npos) << where << "\n" << out;
        }
    }
    // apply colours the line of each change as it is carried out.
    const Result applied = floor.korvane({"apply", state, "--prune", "--yes", "--color", "always"});
    EXPECT_EQ(applied.exit_code, 0) << describe(applied);
    EXPECT_EQ(applied.out.rfind("\x1b[31m- user erin\x1b[0m\n\x1b[32m+ user dana\x1b[0m\n\x1b[33m~ dana rights:", 0),
              0u)
        << applied.out;
    // A value outside the three is a usage error with exit code 2, not a fall back to auto.
    const Result bad = floor.korvane({"diff", state, "--color", "sometimes"});
    EXPECT_EQ(bad.exit_code, 2) << describe(bad);
    EXPECT_NE(bad.err.find("--color takes auto, always or never"), std::string::npos) << describe(bad);
}

// Without a terminal, an apply that would delete changes nothing at all
// and exits 7 unless --yes; --yes alone deletes nothing; the session is
// logged out on every path.
TEST(DeleteQuestion, WithoutATerminalDeletesNeedYes) {
    const Floor floor;
    const std::string state = floor.state("reviewed.toml", REVIEWED);
    // Only erin is left out of the file, so hers is the one deletion. The list of users checked
    // below also lacks dana: the refusal holds back the adds, not just the deletes.
    const Result refused = floor.korvane({"apply", state, "--prune"});
    EXPECT_EQ(refused.exit_code, 7) << describe(refused);
    EXPECT_NE(refused.err.find("apply would delete 1 user on " + floor.manager.address() + " (erin)"),
              std::string::npos)
        << describe(refused);
    EXPECT_NE(refused.err.find("give --yes"), std::string::npos) << describe(refused);
    EXPECT_EQ(floor.users(), (std::vector<std::string>{"erin", "frank", "gail"}));
    // The same deletion asked for by the file's key in place of --prune must be stopped in the
    // same way.
    const std::string deleting = floor.state("delete.toml", std::string("unlisted = \"delete\"\n") + REVIEWED);
    EXPECT_EQ(floor.korvane({"apply", deleting}).exit_code, 7);
    // A dry run carries nothing out, so it needs no --yes, and it exits 0 where diff would exit 6
    // for the same changes.
    EXPECT_EQ(floor.korvane({"apply", deleting, "--dry-run"}).exit_code, 0);
    EXPECT_EQ(floor.users(), (std::vector<std::string>{"erin", "frank", "gail"}));

    // This file neither has the unlisted key nor is given --prune, so --yes has nothing to
    // confirm: dana is added and erin stays.
    const Result yes_alone = floor.korvane({"apply", state, "--yes"});
    EXPECT_EQ(yes_alone.exit_code, 0) << describe(yes_alone);
    EXPECT_EQ(floor.users(), (std::vector<std::string>{"dana", "erin", "frank", "gail"}));
    // Read last, so that the counts cover every run of the test and the seeding. The space at the
    // end of each searched text keeps a longer command word from being counted.
    const std::string log = settled_log(floor.manager);
    EXPECT_EQ(count(log, "command=delete "), 0u) << log;
    EXPECT_EQ(count(log, "command=login "), count(log, "command=logout ")) << log;
}

// On a terminal the question names the users and the manager; only y goes
// on. A standard output whose reader goes away while the question waits is
// a no.
TEST(DeleteQuestion, OnATerminalOnlyYesDeletes) {
    const Floor floor;
    const std::string state = floor.state("reviewed.toml", REVIEWED);
    const std::string question = "Delete 1 user on " + floor.manager.address() + "? [y/N] ";
    // Spelled out without --no-prompt, because this test needs the question to be asked.
    std::vector<std::string> argv = {KORVANE_CLI_BIN,
                                     "--password-file",
                                     floor.manager.admin_password_file(),
                                     "--manager",
                                     floor.manager.address(),
                                     "apply",
                                     state,
                                     "--prune"};
    struct Case {
        std::string answer;
        int exit_code;
        std::vector<std::string> users;
    };
    // The y case must come last, since the refusals before it each need erin still there. An empty
    // line takes the default N, and an answer that merely begins with y, such as "yes please", is
    // a no as well.
    const std::vector<Case> cases = {
        {"\n", 7, {"erin", "frank", "gail"}},
        {"no\n", 7, {"erin", "frank", "gail"}},
        {"yes please\n", 7, {"erin", "frank", "gail"}},
        {"y\n", 0, {"dana", "frank", "gail"}},
    };
    for (const Case &c : cases) {
        PtyRun run(argv, key_of(floor.manager));
        ASSERT_TRUE(run.expect("korvane: apply deletes erin")) << run.seen();
        ASSERT_TRUE(run.expect(question)) << run.seen();
        // Typed only once the question has been seen, so the answer cannot arrive before the tool
        // waits for it.
        run.type(c.answer);
        EXPECT_EQ(run.finish(), c.exit_code) << c.answer << run.seen();
        EXPECT_EQ(floor.users(), c.users) << c.answer << run.seen();
        // Compares two truths, so it checks both ways: the message must be there on exit 7 and
        // must be absent on exit 0.
        EXPECT_EQ(run.seen().find("was not confirmed; nothing was changed") != std::string::npos, c.exit_code == 7)
            << c.answer << run.seen();
    }
    // Put erin back, then ask with standard output a pipe whose reader has gone.
    EXPECT_EQ(floor.korvane({"apply", floor.state("erin.toml", "[users.erin]\nrights = {}\npassword_file = \"pw\"\n")})
                  .exit_code,
              0);
    // Each word goes in single quotes for the shell, which holds as long as no word contains a
    // single quote itself.
    std::string shell_line;
    for (const std::string &word : argv) shell_line += "'" + word + "' ";
    // Only standard output goes into the pipe, so the terminal still carries the question. The
    // status of the pipeline would be that of true, which is 0; PIPESTATUS[0] is the tool's own,
    // and it is a feature of bash, not of every sh.
    PtyRun piped({"/bin/bash", "-c", shell_line + "| true; exit ${PIPESTATUS[0]}"}, key_of(floor.manager));
    // A reader gone is an interruption, as SIGPIPE would be: nothing deleted,
    // the session logged out, exit 141.
    ASSERT_TRUE(piped.expect(question)) << piped.seen();
    // Nothing is typed: the run has to end by itself while the question is open. The code is 128
    // plus 13, the number of SIGPIPE.
    EXPECT_EQ(piped.finish(), 141) << piped.seen();
    EXPECT_EQ(floor.users(), (std::vector<std::string>{"dana", "erin", "frank", "gail"}));
    const std::string log = settled_log(floor.manager);
    // The one delete is from the y case above; the piped run must not add a second.
    EXPECT_EQ(count(log, "command=delete "), 1u) << log;
    EXPECT_EQ(count(log, "command=login "), count(log, "command=logout ")) << log;
}

// Under --managers the parent asks once, naming each site's deletions,
// before any site changes; no starts nothing, y applies every site.
TEST(DeleteQuestion, UnderManagersTheParentAsksOnceBeforeAnySiteChanges) {
    harness::TempDir dir;
    // Both managers get the same key and the same admin password, so that one key file and one
    // password file, north's, serve for logging in to either.
    const std::string key = harness::random_hex(48);
    const std::string admin = "adm-" + harness::random_hex(8);
    harness::Manager north({}, {}, key, admin), south({}, {}, key, admin);
    harness::write_file(dir.file("sites.toml"), "[north]\nmanager = \"" + north.address() +
                                                    "\"\n[south]\nmanager = \"" + south.address() + "\"\n");
    harness::write_file(dir.file("pw"), "user-pass-12\n");
    harness::write_file(dir.file("old.toml"),
                        "[users.ann]\nrights = {}\npassword_file = \"pw\"\n"
                        "[users.cy]\nrights = {}\npassword_file = \"pw\"\n");
    harness::write_file(dir.file("new.toml"), "[users.ben]\nrights = {}\npassword_file = \"pw\"\n");
    const EnvChanges env = {{"KORVANE_PASSWORD_KEY_FILE", north.key_file()}};
    // Seeding only adds users and must not wait for an answer, so it has --no-prompt; the apply
    // below leaves it out so that the parent can ask.
    const std::vector<std::string> seed = {
        KORVANE_CLI_BIN, "--no-prompt",        "--password-file", north.admin_password_file(),
        "apply",         dir.file("old.toml"), "--managers",      dir.file("sites.toml")};
    ASSERT_EQ(harness::run(seed, env).exit_code, 0);
    const std::vector<std::string> apply = {
        KORVANE_CLI_BIN,      "--password-file", north.admin_password_file(), "apply",
        dir.file("new.toml"), "--managers",      dir.file("sites.toml"),      "--prune"};
    // new.toml lists ben alone, so ann and cy are to be deleted at each site: 2 users each, with
    // the sites in the order of the inventory.
    const std::string question =
        "Delete 2 users on north (" + north.address() + "), 2 users on south (" + south.address() + ")? [y/N] ";
    {
        PtyRun run(apply, env);
        ASSERT_TRUE(run.expect("apply deletes north (" + north.address() + "): ann, cy; south (" + south.address() +
                               "): ann, cy"))
            << run.seen();
        ASSERT_TRUE(run.expect(question)) << run.seen();
        run.type("n\n");
        EXPECT_EQ(run.finish(), 7) << run.seen();
        // No heading of a site may appear after a no: the run has to end before the first site
        // starts.
        EXPECT_EQ(run.seen().find("== north"), std::string::npos) << run.seen();
    }
    // Pointers, because a list written in braces would copy the managers themselves.
    for (const harness::Manager *manager : {&north, &south}) {
        EXPECT_EQ(users_of(*manager), (std::vector<std::string>{"ann", "cy"}));
        const std::string log = settled_log(*manager);
        EXPECT_EQ(count(log, "command=add "), 2u) << log;  // the seed's
        EXPECT_EQ(count(log, "command=delete "), 0u) << log;
    }
    // The same question with the same counts must come again, which also shows that the refused
    // run left both sites as they were.
    PtyRun run(apply, env);
    ASSERT_TRUE(run.expect(question)) << run.seen();
    run.type("y\n");
    EXPECT_EQ(run.finish(), 0) << run.seen();
    for (const harness::Manager *manager : {&north, &south}) {
        EXPECT_EQ(users_of(*manager), (std::vector<std::string>{"ben"}));
        const std::string log = settled_log(*manager);
        EXPECT_EQ(count(log, "command=login "), count(log, "command=logout ")) << log;
    }
}

// diff --out saves the plan; apply PLAN reads the manager again and carries
// out exactly that plan, with the passwords of the day.
TEST(SavedPlan, ApplyCarriesOutExactlyThePlanThatWasReviewed) {
    const Floor floor;
    const std::string state = floor.state("reviewed.toml", REVIEWED);
    const std::string plan = floor.dir.file("plan.json");
    // --out names the state file itself. The tool must refuse with exit code 2 and leave that file
    // as it is, which the next check compares in full.
    const Result over = floor.korvane({"diff", state, "--out", state});
    EXPECT_EQ(over.exit_code, 2) << describe(over);
    EXPECT_EQ(read_file(state), REVIEWED);
    const Result diff = floor.korvane({"diff", state, "--prune", "--out", plan});
    EXPECT_EQ(diff.exit_code, 6) << describe(diff);
    EXPECT_NE(diff.err.find("korvane: saved the plan to " + plan), std::string::npos) << describe(diff);
    const std::string text = read_file(plan);
    const json doc = json::parse(text);
    EXPECT_EQ(doc["korvane_plan"], 1);
    ASSERT_EQ(doc["sites"].size(), 1u);
    EXPECT_EQ(doc["sites"][0]["address"], floor.manager.address());
    // "read" holds the users found on the manager when the plan was made, erin, frank and gail. It
    // is what apply later compares the manager with.
    EXPECT_EQ(doc["sites"][0]["read"].size(), 3u) << text;
    // The plan holds no password, so apply reads dana's from the password file when it runs; "pw"
    // must still be there at that time.
    EXPECT_EQ(text.find("user-pass-12"), std::string::npos) << text;
    // The file changes after the review: apply PLAN follows the plan, not the file.
    floor.state("reviewed.toml", "[users.zed]\nrights = {}\n");
    // No --prune here, because the deletion is part of the plan; it still has to be confirmed,
    // hence --yes. zed from the new file must not turn up among the users.
    const Result applied = floor.korvane({"apply", plan, "--yes"});
    ASSERT_EQ(applied.exit_code, 0) << describe(applied);
    EXPECT_EQ(applied.out,
              "- user erin\n+ user dana\n~ dana rights: +0011223344556677:1 +3333333333333333:0\n"
              "~ frank rights: +4444444444444444:0 -1111111111111111:1 0123456789abcdef:1->2\n");
    EXPECT_EQ(floor.users(), (std::vector<std::string>{"dana", "frank", "gail"}));
    // The same plan again: the manager no longer holds what it read.
    const Result again = floor.korvane({"apply", plan, "--yes"});
    EXPECT_EQ(again.exit_code, 2) << describe(again);
    EXPECT_NE(again.err.find("no longer holds what " + plan + " read: erin (deleted), frank (rights), dana (added)"),
              std::string::npos)
        << describe(again);
}

// A manager changed between diff --out and apply PLAN: refused, naming the
// users whose state changed, and nothing is sent.
TEST(SavedPlan, AManagerChangedSinceThePlanIsRefusedAndNothingSent) {
    const Floor floor;
    const std::string plan = floor.dir.file("plan.json");
    // Planned without --prune, so there is no deletion and apply needs no --yes below. That leaves
    // the changed manager as the only ground for a refusal: 2, not 7.
    ASSERT_EQ(floor.korvane({"diff", floor.state("reviewed.toml", REVIEWED), "--out", plan}).exit_code, 6);
    // frank already holds this right at level 1. His state differs from the plan's because the set
    // replaces his whole table and so drops his two other rights.
    ASSERT_EQ(floor.korvane({"rights", "set", "frank", "0123456789abcdef:1"}).exit_code, 0);
    ASSERT_EQ(floor.korvane({"users", "add", "hugo", "--new-password-file", floor.dir.file("pw")}).exit_code, 0);
    // The seeding and the rights set may have sent this command already, so the number before the
    // apply is the measure, not zero.
    const std::size_t changes_before = count(settled_log(floor.manager), "command=assign ");
    const Result r = floor.korvane({"apply", plan});
    EXPECT_EQ(r.exit_code, 2) << describe(r);
    EXPECT_NE(r.err.find("frank (rights), hugo (added); nothing was changed"), std::string::npos) << describe(r);
    const std::string log = settled_log(floor.manager);
    EXPECT_EQ(count(log, "command=assign "), changes_before) << log;
    EXPECT_EQ(count(log, "command=add "), 4u) << log;  // the seed's three and hugo
    EXPECT_EQ(floor.users(), (std::vector<std::string>{"erin", "frank", "gail", "hugo"}));
}

// A faulty plan file is refused before any login, naming the file and what
// is wrong: nothing listens at the address given, so a login would exit 3.
TEST(SavedPlan, AFaultyPlanIsRefusedBeforeAnyLogin) {
    const Floor floor;
    const std::string plan = floor.dir.file("plan.json");
    // --prune puts erin's deletion into the plan, which the case that edits "delete_user" needs to
    // find.
    ASSERT_EQ(floor.korvane({"diff", floor.state("reviewed.toml", REVIEWED), "--prune", "--out", plan}).exit_code, 6);
    const std::string text = read_file(plan);
    const std::string nobody = harness::unused_address();
    struct Case {
        std::string what;
        std::string text;
        std::string expected;
    };
    // Changes the first occurrence only, in a copy. It throws when the text is not there;
    // otherwise a new layout of the plan would let a case run with an unedited plan. The deduced
    // return type is a string by value, so the local copy is not referred to after the call.
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string edited = text;
        const std::size_t at = edited.find(from);
        if (at == std::string::npos) throw std::runtime_error("no " + from + " in the plan");
        return edited.replace(at, from.size(), to);
    };
    // Every case runs against an address that is not the plan's, yet only the last expects that
    // message: the faults of the file itself are reported ahead of the wrong manager. The edited
    // texts are still valid JSON, so it is the checksum or the format number that gives them away.
    // A renamed checksum key counts as one that does not match. The last case uses the plan
    // unedited.
    const std::vector<Case> cases = {
        {"a level edited", replaced("\"level\": 1", "\"level\": 2"), "its checksum does not match"},
        {"a name edited", replaced("\"user\": \"dana\"", "\"user\": \"dona\""), "its checksum does not match"},
        {"a change taken out", replaced("\"change\": \"delete_user\"", "\"change\": \"clear_rights\""),
         "its checksum does not match"},
        {"cut short", text.substr(0, text.size() / 2), "the plan is cut short"},
        {"another version", replaced("\"korvane_plan\": 1", "\"korvane_plan\": 2"),
         "a plan of format 2, made by another version of korvane"},
        {"no checksum", replaced("\"checksum\"", "\"checksun\""), "its checksum does not match"},
        {"another manager", text, "the plan was made for the manager " + floor.manager.address() + ", not " + nobody},
    };
    for (const Case &c : cases) {
        const std::string path = floor.dir.file("faulty.json");
        harness::write_file(path, c.text);
        const Result r = harness::run({KORVANE_CLI_BIN, "--no-prompt", "--password-file",
                                       floor.manager.admin_password_file(), "--manager", nobody, "apply", path},
                                      key_of(floor.manager));
        EXPECT_EQ(r.exit_code, 2) << c.what << "\n" << describe(r);
        EXPECT_NE(r.err.find(path + ": "), std::string::npos) << c.what << "\n" << describe(r);
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.what << "\n" << describe(r);
    }
    // The plan's real manager must be unchanged too, since the address inside a refused plan is
    // not to be acted on.
    EXPECT_EQ(floor.users(), (std::vector<std::string>{"erin", "frank", "gail"}));
}

// Many managers: diff --out makes one plan of every site; apply PLAN gives
// each site its part; one question (or --yes) for all sites' deletions
// comes before any site changes.
TEST(SavedPlan, OnePlanForEverySiteOfAnInventory) {
    harness::TempDir dir;
    const std::string key = harness::random_hex(48);
    const std::string admin = "adm-" + harness::random_hex(8);
    harness::Manager north({}, {}, key, admin), south({}, {}, key, admin);
    harness::write_file(dir.file("sites.toml"), "[north]\nmanager = \"" + north.address() +
                                                    "\"\n[south]\nmanager = \"" + south.address() + "\"\n");
    harness::write_file(dir.file("pw"), "user-pass-12\n");
    harness::write_file(dir.file("old.toml"), "[users.ann]\nrights = {}\npassword_file = \"pw\"\n");
    // The file itself asks for the deletion by its unlisted key, so the runs below need no
    // --prune.
    harness::write_file(dir.file("new.toml"),
                        "unlisted = \"delete\"\n[users.ben]\nrights = { \"0011223344556677\" = 1 }\n"
                        "password_file = \"pw\"\n");
    // Every run here has --no-prompt and no terminal, so a deletion can be confirmed only with
    // --yes. As in the test above, north's files open both managers.
    const auto run = [&](const std::vector<std::string> &args) {
        std::vector<std::string> argv = {KORVANE_CLI_BIN, "--no-prompt", "--password-file",
                                         north.admin_password_file()};
        argv.insert(argv.end(), args.begin(), args.end());
        return harness::run(argv, {{"KORVANE_PASSWORD_KEY_FILE", north.key_file()}});
    };
    ASSERT_EQ(run({"apply", dir.file("old.toml"), "--managers", dir.file("sites.toml")}).exit_code, 0);
    const std::string plan = dir.file("plan.json");
    const Result diff = run({"diff", dir.file("new.toml"), "--managers", dir.file("sites.toml"), "--out", plan});
    EXPECT_EQ(diff.exit_code, 6) << describe(diff);
    const json doc = json::parse(read_file(plan));
    ASSERT_EQ(doc["sites"].size(), 2u) << doc.dump(2);
    // The sites stand in the plan in the order of the inventory, so index 1 is south.
    EXPECT_EQ(doc["sites"][1]["site"], "south");
    EXPECT_EQ(doc["sites"][1]["address"], south.address());

    // Without a terminal and without --yes, no site changes.
    for (const std::string &file : {dir.file("new.toml"), plan}) {
        const Result refused = run({"apply", file, "--managers", dir.file("sites.toml")});
        EXPECT_EQ(refused.exit_code, 7) << file << "\n" << describe(refused);
        EXPECT_NE(
            refused.err.find("1 user on north (" + north.address() + "), 1 user on south (" + south.address() + ")"),
            std::string::npos)
            << describe(refused);
        EXPECT_EQ(users_of(north), (std::vector<std::string>{"ann"}));
        EXPECT_EQ(users_of(south), (std::vector<std::string>{"ann"}));
    }
    // An inventory other than the plan's is refused before any login.
    harness::write_file(dir.file("other.toml"), "[north]\nmanager = \"" + south.address() +
                                                    "\"\n[south]\nmanager = \"" + north.address() + "\"\n");
    const Result other = run({"apply", plan, "--managers", dir.file("other.toml"), "--yes"});
    EXPECT_EQ(other.exit_code, 2) << describe(other);
    EXPECT_NE(other.err.find("the plan was made for site north at " + north.address()), std::string::npos)
        << describe(other);
    // north's address is in the plan, but a plan made for an inventory is not applied to one
    // manager picked out of it.
    const Result single = run({"--manager", north.address(), "apply", plan});
    EXPECT_EQ(single.exit_code, 2) << describe(single);
    EXPECT_NE(single.err.find("give the inventory with --managers"), std::string::npos) << describe(single);

    const Result applied = run({"apply", plan, "--managers", dir.file("sites.toml"), "--yes"});
    EXPECT_EQ(applied.exit_code, 0) << describe(applied);
    // The two lines must follow each other directly, once for each site. ben's rights come in a
    // later phase, so they do not stand between them.
    EXPECT_EQ(count(applied.out, "- user ann\n+ user ben\n"), 2u) << describe(applied);
    for (const harness::Manager *manager : {&north, &south}) {
        EXPECT_EQ(users_of(*manager), (std::vector<std::string>{"ben"}));
        const std::string log = settled_log(*manager);
        EXPECT_EQ(count(log, "command=login "), count(log, "command=logout ")) << log;
    }
    // Each site is given its part in a file beside the plan, named after the site; it must be gone
    // once the run has ended.
    EXPECT_FALSE(std::ifstream(plan + ".north").good()) << "a site's part stays behind";
}

}  // namespace
