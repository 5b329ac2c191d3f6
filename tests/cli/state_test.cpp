// Accounts kept as a desired state, against real korvane-managers: state
// files refused before the login, export, diff and apply (with their
// passwords), a run stopped by a refusal and completed by the next,
// interruption by a signal in the middle of a slow change, one run on twenty
// managers, two of them down, and a signal to a run on many managers.
#include "harness.h"
#include "state_support.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>
#include <set>

namespace {

using harness::EnvChanges;
using harness::Result;
using harness::count;
using harness::describe;
using nlohmann::json;
using namespace state_support;

// True once a TCP connection to `address` port 9734 is established, held by
// process `pid` or, with pid 0, by any process (/proc/PID/fd and
// /proc/net/tcp): a call to that manager is under way.
bool connected_to(pid_t pid, const std::string &address) {
    // inet_pton stores the address in network byte order. The kernel prints that same 32-bit value
    // unswapped in its table, so the comparison below needs no ntohl.
    in_addr ip{};
    ::inet_pton(AF_INET, address.c_str(), &ip);
    char remote[32];
    // Builds the remote column as the kernel writes it: eight upper-case hex digits, a colon, then
    // the port in host order. Port 9734 becomes 2606, so a loopback address on a little-endian
    // machine reads 0100007F:2606. Lower-case digits here would not match.
    std::snprintf(remote, sizeof remote, "%08X:%04X", ip.s_addr, 9734u);
    // Inode numbers of the sockets that `pid` holds, kept as text because the table's inode column
    // is compared as text too.
    std::set<std::string> sockets;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    // Skipped entirely for pid 0, since there is then no process to narrow the search to.
    // Otherwise descriptors 0 to 63 are looked at; a socket on a higher number would not be found.
    for (int fd = 0; pid != 0 && fd < 64; ++fd) {
        char target[64] = {};
        const std::string link = folder + "/" + std::to_string(fd);
        // readlink writes no terminator, so it gets one byte less than the zeroed buffer and the
        // last zero stays. A link "socket:[12345]" has 14 characters: 8 are skipped and 14 - 9 = 5
        // are taken, which leaves "12345". A descriptor that is closed or is no socket fails the
        // test and adds nothing.
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("socket:[", 0) == 0)
            sockets.insert(std::string(target).substr(8, std::string(target).size() - 9));
    }
    std::istringstream table(read_file("/proc/net/tcp"));
    std::string line;
    // The first line holds the column titles and is dropped.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state, queues, timer, retransmits, uid, timeout, inode;
        // The columns are split at white space, and ten reads reach the inode. The pairs joined by
        // a colon, such as the two queue sizes, count as one column each.
        fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // State 01 is ESTABLISHED. The address is matched against the peer column, so the row
        // found is the caller's end of the connection; the manager's own end has that address in
        // its local column. This matters with pid 0, where no inode narrows the choice.
        if (peer == remote && state == "01" && (pid == 0 || sockets.count(inode) != 0)) return true;
    }
    return false;
}

// Waits (bounded) until `pid` (0: any process) is in a call to the manager
// at `address`.
bool wait_for_call(pid_t pid, const std::string &address) {
    // Twenty seconds bound the wait; the caller gets false instead of a hang. The table is polled
    // every 10 ms, so a connection that opens and closes between two looks can be missed.
    const auto deadline = harness::Clock::now() + std::chrono::seconds(20);
    while (!connected_to(pid, address))
        if (harness::Clock::now() > deadline) return false;
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
}

std::string many_users(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "[users.u" + std::to_string(i) + "]\nrights = {}\n";
    return text;
}

// One user with n rights. The targets count from 1, not 0, because the all-zero target is a fault
// of its own and would hide the one about the number of entries.
std::string many_rights(std::size_t n) {
    std::string text = "[users.x]\nrights = { ";
    for (std::size_t i = 1; i <= n; ++i) {
        // Sixteen hex digits and the terminator: i = 1025 is written as 0000000000000401.
        char target[17];
        std::snprintf(target, sizeof target, "%016zx", i);
        text += std::string(i > 1 ? ", " : "") + "\"" + target + "\" = 1";
    }
    return text + " }\n";
}

// For n = 2 the text is {"users": {"u0": {"rights": {}}, "u1": {"rights": {}}}}. The last two
// characters close the users object and the document; one fault case cuts exactly these two off to
// continue with broken JSON.
std::string many_json_users(std::size_t n) {
    std::string text = "{\"users\": {";
    for (std::size_t i = 0; i < n; ++i) text += (i > 0 ? ", \"u" : "\"u") + std::to_string(i) + "\": {\"rights\": {}}";
    return text + "}}";
}

// Users as the other forms of TOML give them: lines of dotted keys in
// [users], and one inline table.
std::string many_dotted_users(std::size_t n) {
    std::string text = "[users]\n";
    for (std::size_t i = 0; i < n; ++i) text += "\"u" + std::to_string(i) + "\".rights = {}\n";
    return text;
}

std::string many_inline_users(std::size_t n) {
    std::string text = "users = { ";
    for (std::size_t i = 0; i < n; ++i) text += (i > 0 ? ", u" : "u") + std::to_string(i) + " = { rights = {} }";
    return text + " }\n";
}

// The JSON counterpart of many_rights, with the same targets from 1 up. The four closing braces
// end the rights, the user x, the users object and the document.
std::string many_json_rights(std::size_t n) {
    std::string text = "{\"users\": {\"x\": {\"rights\": {";
    for (std::size_t i = 1; i <= n; ++i) {
        char target[17];
        std::snprintf(target, sizeof target, "%016zx", i);
        text += std::string(i > 1 ? ", \"" : "\"") + target + "\": 1";
    }
    return text + "}}}}";
}

// A comma-separated list of n ones without brackets: n = 3 gives 1,1,1. The first one is written
// before the loop, so n has to be at least 1 for the count to be right.
std::string ones(std::size_t n) {
    std::string text = "1";
    for (std::size_t i = 1; i < n; ++i) text += ",1";
    return text;
}

// Depth 2 with square brackets gives [[]]. With an opening such as {"a": the innermost object has
// a key but no value, so the text is not valid JSON in its middle; a reader has to stop at the
// depth limit before it gets there to report the depth.
std::string nested(std::size_t depth, const std::string &open, const std::string &close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

// `parts` counts the leading "users" as well: 3 gives users.k.k, and 17 gives one part more than
// the 16 levels named in the expected message.
std::string dotted_key(std::size_t parts) {
    std::string key = "users";
    for (std::size_t i = 1; i < parts; ++i) key += ".k";
    return key;
}

// Every fault of a state file names the file, its line and key, exits 2 and
// sends nothing: nothing listens at the address, so any attempt would exit 3.
TEST(StateFile, EachFaultNamesFileLineAndKeyAndSendsNothing) {
    harness::TempDir dir;
    // The group may read this file, which is the fault one case is about. The case names it
    // without a folder, so the tool has to look for it beside the state file.
    harness::write_file(dir.file("shared.pw"), "secret-pass-1\n", 0640);
    // One faulty state file. An empty `format` leaves out --format, and each string of `expected`
    // has to appear somewhere in the error output, in no set order.
    struct Case {
        const char *what;
        std::string text;
        std::string format;
        std::vector<std::string> expected;
    };
    // TOML faults can name a line, while the JSON messages expected here give the file and key
    // only. The repeated target differs from its first mention in letter case alone, so the tool
    // has to compare targets by value and not by spelling. The very long and very deep inputs
    // check that a limit stops the reading early and that the message stays short.
    const std::vector<Case> cases = {
        {"not TOML", "[users.alice\nrights = {}\n", "", {"state, line 1: not TOML"}},
        {"a name of 16 characters", "[users.abcdefghijklmnop]\nrights = {}\n", "",
         {"state, line 1, key users.abcdefghijklmnop:", "16 UTF-16 units"}},
        {"a target of 15 digits", "[users.x]\nrights = { \"001122334455667\" = 1 }\n", "",
         {"state, line 2, key users.x.rights.001122334455667:", "16 hexadecimal digits"}},
        {"an all-zero target", "[users.x]\nrights = { \"0000000000000000\" = 1 }\n", "", {"all-zero"}},
        {"level 3", "[users.x]\nrights = { \"0011223344556677\" = 3 }\n", "",
         {"line 2, key users.x.rights.0011223344556677:", "level"}},
        {"a target twice", "[users.x]\nrights = { \"00112233aabbccdd\" = 1, \"00112233AABBCCDD\" = 2 }\n", "",
         {"line 2, key users.x.rights.00112233", "twice"}},
        {"296 users", many_users(296), "", {"key users:", "296 users"}},
        {"296 users in JSON", many_json_users(296), "json", {"state, key users:", "296 users"}},
        {"296 users as dotted keys", many_dotted_users(296), "", {"line 297, key users:", "296 users"}},
        {"296 users in an inline table", many_inline_users(296), "", {"line 1, key users:", "296 users"}},
        // Refused at the 296th user, before the fault that ends each file.
        {"296 users, then no TOML", many_users(296) + "[[[\n", "", {"line 591, key users:", "296 users"}},
        {"296 users, then no JSON", many_json_users(296).substr(0, many_json_users(296).size() - 2) + ",,,", "json",
         {"state, key users:", "296 users"}},
        {"1025 rights in JSON", many_json_rights(1025), "json", {"state, key users.x.rights:", "1025 rights entries"}},
        {"a list of 1025 values", "[users.x]\nrights = {}\npasswords = [" + ones(1025) + "]\n", "",
         {"line 3, key users.x.passwords:", "at least 1025 entries"}},
        {"a JSON list of 1025 values", "{\"users\": [" + ones(1025) + "]}", "json",
         {"state, key users:", "at least 1025 entries"}},
        {"a key of 17 parts", dotted_key(17) + " = 1\n", "", {"line 1, key users.k.k", "nested deeper than 16"}},
        {"a table header of 17 parts", "[" + dotted_key(17) + "]\n", "", {"line 1, key users.k", "nested deeper than 16"}},
        {"TOML lists nested 100000 deep", "x = " + nested(100000, "[", "]") + "\n", "", {"line 1, key x:", "nested deeper"}},
        {"JSON nested 100000 deep", "{\"users\": " + nested(100000, "[", "]") + "}", "json",
         {"state, key users:", "nested deeper than 16"}},
        {"an unknown key of 100000 characters", "[users.x]\nrights = {}\n\"" + std::string(100000, 'k') + "\" = 1\n",
         "", {"line 3, key users.x.\"kkkk", "...\" (100000 characters): unknown key \"kkk", "...\" (100000 characters); a user"}},
        {"an unclosed JSON string of 100000 characters", "{\"users\": {\"" + std::string(100000, 's'), "json",
         {"state: not JSON: ", "characters)"}},
        {"JSON objects nested 100000 deep", nested(100000, "{\"a\": ", "}"), "json", {"nested deeper than 16"}},
        {"1025 rights", many_rights(1025), "", {"key users.x.rights:", "1025 rights entries"}},
        {"a missing password file", "[users.x]\nrights = {}\npassword_file = \"nope.pw\"\n", "",
         {"line 3, key users.x.password_file:", "nope.pw"}},
        {"a group-readable password file", "[users.x]\nrights = {}\npassword_file = \"shared.pw\"\n", "",
         {"line 3, key users.x.password_file:", "mode 0640"}},
        {"an unknown key", "[users.x]\nrights = {}\npasswd = \"x\"\n", "", {"line 3, key users.x.passwd:", "unknown key"}},
        {"no rights key", "[users.x]\n", "", {"line 1, key users.x:", "no rights key"}},
        {"a user twice", "[users.alice]\nrights = {}\n[users.\"alice\"]\nrights = {}\n", "", {"line 3: not TOML"}},
        {"a user twice in JSON", R"({"users": {"a": {"rights": {}}, "a": {"rights": {}}}})", "json",
         {"state, key users.a:", "twice"}},
        {"level 3 in JSON", R"({"users": {"x": {"rights": {"0011223344556677": 3}}}})", "json",
         {"state, key users.x.rights.0011223344556677:", "level"}},
        {"unlisted of another word", "unlisted = \"remove\"\n[users.x]\nrights = {}\n", "",
         {"state, line 1, key unlisted:", "unlisted takes \"keep\" or \"delete\""}},
        {"unlisted as a boolean in JSON", R"({"unlisted": true, "users": {}})", "json",
         {"state, key unlisted:", "unlisted takes"}},
    };
    for (const Case &c : cases) {
        // The same file is overwritten for each case. Its name has no extension, so it says
        // nothing of the format, and the expected messages can all begin with "state".
        harness::write_file(dir.file("state"), c.text);
        std::vector<std::string> argv = {KORVANE_CLI_BIN,           "--no-prompt", "--manager",
                                         harness::unused_address(), "diff",        dir.file("state")};
        // With no --format the cases rely on the tool reading this file as TOML.
        if (!c.format.empty()) argv.insert(argv.end(), {"--format", c.format});
        // The password and key come from the environment, so a missing credential cannot be the
        // reason for exit code 2 and the state file's fault is what is left to report.
        const Result r = harness::run(argv, {{"KORVANE_ADMIN_PASSWORD", "admin-pass-1"},
                                             {"KORVANE_PASSWORD_KEY", std::string(48, '1')}});
        // The report is cut to 4000 characters because some inputs are 100000 characters long and
        // would bury the failure.
        EXPECT_EQ(r.exit_code, 2) << c.what << "\n" << describe(r).substr(0, 4000);
        // Checks that a long key or string is shortened in the message: echoing the
        // 100000-character key whole would break this bound by itself.
        EXPECT_LT(r.err.size(), 4000u) << c.what;
        for (const std::string &part : c.expected) EXPECT_NE(r.err.find(part), std::string::npos) << c.what << "\n" << describe(r).substr(0, 4000);
    }
}

// Each test in this suite removes the users it made, and several count on starting with none, such
// as the one that expects "1 user" in a message or the one that expects an empty list at its end.
// A new test has to clean up in the same way.
class ApplyTest : public harness::ToolSuite<ApplyTest> {};

// apply makes the users with their rights and passwords; running it again,
// and applying what export writes, change nothing.
TEST_F(ApplyTest, ApplyThenDiffAndExportFindNothingToChange) {
    // The state below names this file as bob.pw without a folder, so it has to be found relative
    // to the state file.
    file("bob.pw", "bob-pass-123\n");
    // Covers three things at once: a name outside ASCII, a target in upper case that the tool
    // later prints in lower case, and passwords from two sources, bob's from his own file and the
    // other two from the table given with --passwords.
    const std::string state = file("state.toml", "# the studio floor\n"
                                                 "[users.alice]\n"
                                                 "rights = { \"0011223344556677\" = 2, \"8899aabbccddeeff\" = 1 }\n"
                                                 "[users.bob]\n"
                                                 "rights = {}\n"
                                                 "password_file = \"bob.pw\"\n"
                                                 "[users.\"Zoë\"]\n"
                                                 "rights = { \"0123456789ABCDEF\" = 0 }\n");
    // One user a line, the name and the password separated by a tab.
    const std::string passwords = file("pw.tsv", "alice\talice-pass-1\nZoë\tzoe-pass-123\n");
    const Result applied = korvane_at(*manager_, {"apply", state, "--passwords", passwords});
    ASSERT_EQ(applied.exit_code, 0) << describe(applied);
    // All adds come before any rights, and each group is in code-point order. Bob's empty rights
    // need no change, so three adds and two rights changes make the 5 applied of the summary.
    EXPECT_EQ(applied.out, "+ user Zoë\n+ user alice\n+ user bob\n~ Zoë rights: +0123456789abcdef:0\n"
                           "~ alice rights: +0011223344556677:2 +8899aabbccddeeff:1\n");
    EXPECT_NE(applied.err.find("korvane: apply: 5 applied, 0 failed, 0 not run"), std::string::npos) << describe(applied);

    const Result again = korvane_at(*manager_, {"diff", state});
    EXPECT_EQ(again.exit_code, 0) << describe(again);
    // rfind with position 0 can match only at the start, so this tests that the output begins with
    // the text.
    EXPECT_EQ(again.out.rfind("No changes: ", 0), 0u) << describe(again);

    // The round trip is made in both formats: what export prints is saved and compared with the
    // manager it came from.
    for (const char *format : {"toml", "json"}) {
        const Result exported = korvane_at(*manager_, {"export", "--format", format});
        ASSERT_EQ(exported.exit_code, 0) << describe(exported);
        const std::string copy = file(std::string("export.") + format, exported.out);
        // --prune makes a user that the copy leaves out a pending deletion, so exit code 0 also
        // shows that the export lists every user and not merely that the listed ones agree.
        const Result same = korvane_at(*manager_, {"diff", copy, "--prune", "--format", format});
        EXPECT_EQ(same.exit_code, 0) << format << "\n" << exported.out << describe(same);
    }
    // Code-point order: 'Z' before 'a' before 'b'.
    const Result exported = korvane_at(*manager_, {"export"});
    // Compared whole, so quoting, spacing and order are fixed too. The exported file carries
    // unlisted = 'delete', which makes a later apply of it remove users it does not list.
    EXPECT_EQ(exported.out, "unlisted = 'delete'\n\n[users.'Zoë']\nrights = { 0123456789abcdef = 0 }\n\n[users.alice]\n"
                            "rights = { 0011223344556677 = 2, 8899aabbccddeeff = 1 }\n\n[users.bob]\nrights = {}\n");
    const Result removed = korvane_at(*manager_, {"users", "delete", "alice", "bob", "Zoë"});
    EXPECT_EQ(removed.exit_code, 0) << describe(removed);
}

// A file that lists no users, applied so that unlisted users are deleted,
// deletes nothing without --allow-empty, --yes or not; with it, every user goes.
TEST_F(ApplyTest, AFileThatListsNoUsersDeletesNobodyWithoutAllowEmpty) {
    // Zed is the one user whose survival the cases watch.
    const std::string pw = file("zed.pw", "zed-pass-123\n");
    ASSERT_EQ(korvane_at(*manager_, {"users", "add", "zed", "--new-password-file", pw}).exit_code, 0);
    // Two ways to ask for the deletion of unlisted users: this file says nothing and relies on
    // --prune, while the next one asks for it itself with its unlisted key.
    const std::string empty = file("empty.toml", "");
    const std::string unlisted = file("unlisted.toml", "unlisted = \"delete\"\n[users]\n");
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err_has;
        std::vector<std::string> users_after;
    };
    // The order matters, since the cases share the manager's users. Zed has to outlast the first
    // three, the fourth deletes him, and the fifth repeats the command refused in the second, now
    // with nobody left to delete.
    const std::vector<Case> cases = {
        {{"apply", empty, "--prune", "--yes"},
         2,
         empty + " lists no users, and --prune would delete every user of the manager (1 user); nothing was changed",
         {"zed"}},
        {{"apply", unlisted, "--yes"}, 2, unlisted + " lists no users, and its unlisted = \"delete\" would", {"zed"}},
        {{"apply", empty, "--prune", "--dry-run"}, 0, "", {"zed"}},
        {{"apply", empty, "--prune", "--yes", "--allow-empty"}, 0, "", {}},
        // Nothing to delete: nothing to refuse.
        {{"apply", unlisted, "--yes"}, 0, "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        const Result r = korvane_at(*manager_, c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
        // For an empty err_has find returns 0, so the successful cases pass whatever the tool
        // writes to its error output.
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << describe(r);
        EXPECT_EQ(users_of(*manager_), c.users_after);
    }
}

// The plan, one block a user, and its exit code: 6 while changes are pending, and the
// JSON form one document with the changes as an array.
TEST_F(ApplyTest, DiffPrintsOneBlockAUserAndExitsSixWhileChangesArePending) {
    // Dana stands before carl here, so the order of the output cannot come from this file.
    const std::string passwords = file("d.tsv", "dana\tdana-pass-1\ncarl\tcarl-pass-1\n");
    // Gives dana three rights so that the next file can keep one, change one and drop one.
    const std::string before = file("before.toml", "[users.dana]\nrights = { \"0011223344556677\" = 2, "
                                                   "\"8899aabbccddeeff\" = 1, \"0123456789abcdef\" = 1 }\n"
                                                   "[users.carl]\nrights = {}\n");
    ASSERT_EQ(korvane_at(*manager_, {"apply", before, "--passwords", passwords}).exit_code, 0);
    // Against the state before, 0011223344556677 stays at 2, 0123456789abcdef goes from 1 to 2,
    // 1111111111111111 is new at level 0 and 8899aabbccddeeff is gone. Carl is not listed.
    const std::string after = file("after.toml", "[users.dana]\nrights = { \"0123456789abcdef\" = 2, "
                                                 "\"0011223344556677\" = 2, \"1111111111111111\" = 0 }\n");
    const Result plain = korvane_at(*manager_, {"diff", after});
    EXPECT_EQ(plain.exit_code, 6) << describe(plain);
    // The unchanged right is not printed, and the rest come as additions, changes, removals.
    // Dana's three differences count as one user to change. Carl is only mentioned, with 0 to
    // delete, because --prune was not given.
    EXPECT_EQ(plain.out, "~ user dana\n"
                         "    + 1111111111111111:0\n"
                         "    ~ 0123456789abcdef:1 -> 2\n"
                         "    - 8899aabbccddeeff:1\n"
                         "1 user not in the file; `--prune` would delete it: carl\n"
                         "Plan: 0 to add, 1 to change, 0 to delete; 0 listed users unchanged\n");
    const Result pruned = korvane_at(*manager_, {"--json", "diff", after, "--prune"});
    EXPECT_EQ(pruned.exit_code, 6) << describe(pruned);
    const json doc = json::parse(pruned.out);
    // With --prune carl's deletion becomes a change of its own, so there are two: his removal
    // first, then dana's rights.
    ASSERT_EQ(doc["changes"].size(), 2u) << pruned.out;
    EXPECT_EQ(doc["changes"][0]["line"], "- user carl");
    EXPECT_EQ(doc["changes"][1]["change"], "set_rights");
    EXPECT_EQ(doc["summary"]["delete"], 1);
    EXPECT_EQ(doc["summary"]["exit_code"], 6);
    // A dry run of the same pending plan exits 0, where diff exits 6. The list of users read next
    // shows that nothing was carried out.
    const Result dry = korvane_at(*manager_, {"apply", after, "--prune", "--dry-run"});
    EXPECT_EQ(dry.exit_code, 0) << describe(dry);
    EXPECT_EQ(users_of(*manager_), (std::vector<std::string>{"carl", "dana"}));
    const Result done = korvane_at(*manager_, {"apply", after, "--prune", "--yes"});
    EXPECT_EQ(done.exit_code, 0) << describe(done);
    // With --prune, so that carl's absence is checked along with dana's rights.
    EXPECT_EQ(korvane_at(*manager_, {"diff", after, "--prune"}).exit_code, 0);
    EXPECT_EQ(korvane_at(*manager_, {"users", "delete", "dana"}).exit_code, 0);
}

// The JSON plan gives a name as the manager holds it: an unpaired surrogate
// as its \u escape, not as U+FFFD.
TEST_F(ApplyTest, TheJsonPlanKeepsAnUnpairedSurrogateOfAName) {
    // Any valid password does here; the name is what the test is about.
    const std::string password = file("lone.pw", "lone-pass-12\n");
    ASSERT_EQ(korvane_at(*manager_, {"users", "add", "lo\\ud800ne", "--new-password-file", password}).exit_code, 0);
    // Against an empty file the one user becomes the one pending change. diff takes --prune with
    // no users listed and without --allow-empty, as it deletes nothing.
    const Result r = korvane_at(*manager_, {"--json", "diff", file("none.toml", ""), "--prune"});
    EXPECT_EQ(r.exit_code, 6) << describe(r);
    EXPECT_NE(r.out.find("\"user\": \"lo\\ud800ne\""), std::string::npos) << r.out;
    EXPECT_EQ(korvane_at(*manager_, {"users", "delete", "lo\\ud800ne"}).exit_code, 0);
}

// A plan that cannot run whole changes nothing and names its problem.
TEST_F(ApplyTest, APlanThatCannotRunWholeChangesNothing) {
    // Erin gets a password from the table below and finn gets none, so the plan is half runnable:
    // carrying out the runnable half would leave erin on the manager.
    const std::string state = file("nopw.toml", "[users.erin]\nrights = {}\n[users.finn]\nrights = {}\n");
    const std::string passwords = file("erin.tsv", "erin\terin-pass-1\n");
    const Result r = korvane_at(*manager_, {"apply", state, "--passwords", passwords});
    EXPECT_EQ(r.exit_code, 2) << describe(r);
    EXPECT_NE(r.err.find("no password for user finn (" + state + ", line 3, key users.finn)"), std::string::npos)
        << describe(r);
    // Erin must be missing as well, which shows that the passwords are checked before the first
    // add.
    EXPECT_TRUE(users_of(*manager_).empty());
}

// Generated passwords are appended to OUT (mode 0600, never truncated), one
// line a new user, in the form --passwords reads.
TEST_F(ApplyTest, GeneratedPasswordsAreAppendedBeforeTheirAdds) {
    // OUT exists already and holds a line for another user, which has to survive the run.
    const std::string out = file("generated.tsv", "older\tline-kept-1\n");
    const std::string state = file("gen.toml", "[users.gail]\nrights = {}\n[users.hugo]\nrights = {}\n");
    const Result r = korvane_at(*manager_, {"apply", state, "--generate-passwords", out});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    const std::vector<std::string> lines = lines_of(read_file(out));
    // The line that was there and one for each of the two new users.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "older\tline-kept-1");
    for (std::size_t i = 1; i < 3; ++i) {
        const std::string &line = lines[i];
        // Both names have four letters, so with the tab the prefix is five characters in either
        // case and the password starts at index 5.
        EXPECT_EQ(line.substr(0, 5), i == 1 ? "gail\t" : "hugo\t");
        const std::string password = line.substr(5);
        EXPECT_EQ(password.size(), 15u);
        // Accepts '!' to '~', so no space, tab or control character can occur. A tab or a line
        // break in a password would split its line when the file is read back through --passwords.
        EXPECT_TRUE(std::all_of(password.begin(), password.end(), [](char c) { return c > ' ' && c <= '~'; }));
    }
    struct stat info {};
    ASSERT_EQ(::stat(out.c_str(), &info), 0);
    // Masking with 0777 drops the file type bits and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // --reset-passwords gives existing users a password again from OUT's later lines.
    const Result reset = korvane_at(*manager_, {"apply", state, "--reset-passwords", "--passwords", out});
    // OUT is now read as input, and its line for "older", a user the state does not list, does not
    // stop the run.
    EXPECT_EQ(reset.exit_code, 0) << describe(reset);
    EXPECT_EQ(reset.out, "~ gail password\n~ hugo password\n");
    EXPECT_EQ(korvane_at(*manager_, {"users", "delete", "gail", "hugo"}).exit_code, 0);
}

// A signal in the middle of a slow change: the change finishes, nothing more
// starts, the session is logged out, and the summary names the change as
// applied. The signal lands during one of the later changes; which one
// depends on the machine's pace, so the expectations follow from the change
// the summary names.
TEST(Interruption, ASignalLetsTheChangeUnderWayFinishAndStopsTheRest) {
    // Each reply to an add comes 1.5 s late. That opens a window wide enough for the signal to
    // arrive while an add is under way.
    harness::Manager manager({}, {"--inject", "delay@add", "--fault-delay-ms", "1500"});
    harness::TempDir dir;
    harness::write_file(dir.file("pw"), "user-pass-12\n");
    // Five adds leave room: the first has to be done before the signal, and at least one has to be
    // left over after it.
    constexpr int kUsers = 5;
    std::string state;
    std::string batch;
    for (int i = 1; i <= kUsers; ++i) {
        state += "[users.u" + std::to_string(i) + "]\nrights = {}\npassword_file = \"pw\"\n";
        // Line i of the batch adds user vi, so the line number in the batch's summary is also the
        // number of the user, and one regex group serves both commands. The password file is given
        // with its full path here, while the state file names it by its bare name.
        batch += "users add v" + std::to_string(i) + " --new-password-file " + dir.file("pw") + "\n";
    }
    harness::write_file(dir.file("state.toml"), state);
    harness::write_file(dir.file("b.batch"), batch);
    // One command to interrupt. `first_done` is the output that shows its first add is finished,
    // and `prefix` is the letter its user names begin with.
    struct Case {
        std::vector<std::string> args;
        std::string first_done;
        std::regex under_way;  // its group 1: the number of the user whose add was under way
        char prefix;
        // The exit code is 128 plus the signal number: 2 for SIGINT gives 130, and 15 for SIGTERM
        // gives 143.
        int signal, exit_code;
    };
    const std::vector<Case> cases = {
        {{"apply", dir.file("state.toml")}, "+ user u1\n", std::regex("`\\+ user u([0-9]+)` was under way: applied"),
         'u', SIGINT, 130},
        {{"batch", dir.file("b.batch")}, "added user v1\n",
         std::regex("line ([0-9]+) \\(adding user v[0-9]+\\) was under way: applied"), 'v', SIGTERM, 143},
    };
    // Grows over both cases, as they run against one manager and the users of the first are still
    // there in the second. The u names sort before the v names, so appending keeps the order in
    // which the users are listed.
    std::vector<std::string> expected_users;
    size_t adds = 0;
    for (const Case &c : cases) {
        harness::Child child(tool(manager, c.args), key_of(manager));
        // Waiting for the first result means that the signal cannot land before any change was
        // made.
        ASSERT_TRUE(child.wait_for_output(c.first_done)) << c.first_done;
        ASSERT_TRUE(wait_for_call(child.pid(), manager.address()));  // a later add, its reply delayed
        child.signal(c.signal);
        const Result r = child.wait();
        EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
        std::smatch found;
        ASSERT_TRUE(std::regex_search(r.err, found, c.under_way)) << describe(r);
        const int applied = std::stoi(found[1].str());
        // The first add was reported before the signal, so the one under way is the second at the
        // earliest.
        ASSERT_GE(applied, 2) << describe(r);
        // If the fifth add was already running, nothing was left to stop and the run proves
        // nothing; the message says so instead of leaving a puzzling mismatch.
        ASSERT_LT(applied, kUsers) << "the signal came after the last change started\n" << describe(r);
        // If the add of user 3 was under way, 5 - 3 = 2 changes have to be reported as not run.
        EXPECT_NE(r.err.find(std::to_string(kUsers - applied) + " not run"), std::string::npos) << describe(r);
        // The users up to and including the one under way must exist, since that change was
        // allowed to finish.
        for (int i = 1; i <= applied; ++i) {
            std::string name(1, c.prefix);  // appended: GCC 12 -O3 warns falsely on prefix + digits
            expected_users.push_back(name += std::to_string(i));
        }
        adds += static_cast<size_t>(applied);
        EXPECT_EQ(users_of(manager), expected_users);
        const std::string log = settled_log(manager);
        // A session cut off by the signal would leave a login without its log-out. The listing
        // just before adds sessions of its own, but a login and a log-out each, so the two counts
        // stay equal.
        EXPECT_EQ(count(log, "command=login "), count(log, "command=logout ")) << log;
        // Counts the adds over both cases: 2 applied in the first and 3 in the second make 5. One
        // more would mean that an add was sent after the signal.
        EXPECT_EQ(count(log, "command=add "), adds) << log;
    }
}

// A manager that refuses a change half-way: another administrator adds one
// of the plan's users while apply is busy with an earlier add (each add's
// reply comes 1.5 s late, after it is committed). The summary names the
// refused change and what was not run; a second run completes the plan.
TEST(ApplyRefused, ARunStoppedByARefusalIsCompletedByTheNext) {
    // The late replies stretch the run so that another administrator's add fits in before the tool
    // reaches u4.
    harness::Manager manager({}, {"--inject", "delay@add", "--fault-delay-ms", "1500"});
    harness::TempDir dir;
    harness::write_file(dir.file("pw"), "user-pass-12\n");
    std::string state;
    for (int i = 1; i <= 4; ++i)
        state += "[users.u" + std::to_string(i) + "]\nrights = { \"0011223344556677\" = 1 }\npassword_file = \"pw\"\n";
    harness::write_file(dir.file("state.toml"), state);
    // Kept in a variable because the second run has to be exactly the same command.
    const std::vector<std::string> apply = tool(manager, {"apply", dir.file("state.toml")});

    harness::Child first(apply, key_of(manager));
    // This line is printed once the add of u1 has been answered, which fixes how far the run has
    // come.
    ASSERT_TRUE(first.wait_for_output("+ user u1\n"));
    // The tool waits for u2's reply now; its add of u4 is two replies, 3 s, away.
    const Result other = korvane_at(manager, {"users", "add", "u4", "--new-password-file", dir.file("pw")});
    ASSERT_EQ(other.exit_code, 0) << describe(other);
    const Result stopped = first.wait();
    EXPECT_EQ(stopped.exit_code, 1) << describe(stopped);
    EXPECT_NE(stopped.err.find("adding user u4 failed"), std::string::npos) << describe(stopped);
    EXPECT_NE(stopped.err.find("user exists"), std::string::npos) << describe(stopped);
    // The plan has eight changes, four adds and then four rights. The adds of u1 to u3 succeed,
    // that of u4 is refused, and the four rights changes are never started: 3 + 1 + 4 = 8.
    EXPECT_NE(stopped.err.find("korvane: apply: 3 applied, 1 failed, 4 not run"), std::string::npos)
        << describe(stopped);

    const Result second = harness::run(apply, key_of(manager));
    EXPECT_EQ(second.exit_code, 0) << describe(second);
    // All four users exist now, so only their rights are missing. u4 gets its right although
    // someone else added it, and no password line appears because --reset-passwords was not given.
    EXPECT_EQ(second.out, "~ u1 rights: +0011223344556677:1\n~ u2 rights: +0011223344556677:1\n"
                          "~ u3 rights: +0011223344556677:1\n~ u4 rights: +0011223344556677:1\n");
    EXPECT_EQ(korvane_at(manager, {"diff", dir.file("state.toml")}).exit_code, 0);
}

// An add refused because another administrator made the user meanwhile
// says so, and its generated password, never in force, leaves OUT; one whose
// add got no answer stays, with a note that readers of OUT pass over.
TEST(ApplyRefused, AGeneratedPasswordLeavesOutWhenItsAddIsRefused) {
    // As in the test before, the delay makes time for another administrator's add, here of g3.
    harness::Manager manager({}, {"--inject", "delay@add", "--fault-delay-ms", "1500"});
    harness::TempDir dir;
    harness::write_file(dir.file("pw"), "user-pass-12\n");
    // The rights are empty, so the plan is just the three adds and the refused one is the last.
    std::string state;
    for (int i = 1; i <= 3; ++i) state += "[users.g" + std::to_string(i) + "]\nrights = {}\n";
    harness::write_file(dir.file("state.toml"), state);
    const std::string out = dir.file("generated.tsv");
    harness::Child first(tool(manager, {"apply", dir.file("state.toml"), "--generate-passwords", out}),
                         key_of(manager));
    ASSERT_TRUE(first.wait_for_output("+ user g1\n"));
    // The tool waits for g2's reply now; its add of g3 is a reply, 1.5 s, away.
    const Result other = korvane_at(manager, {"users", "add", "g3", "--new-password-file", dir.file("pw")});
    ASSERT_EQ(other.exit_code, 0) << describe(other);
    const Result stopped = first.wait();
    EXPECT_EQ(stopped.exit_code, 1) << describe(stopped);
    EXPECT_NE(stopped.err.find("adding user g3 failed"), std::string::npos) << describe(stopped);
    EXPECT_NE(stopped.err.find("what to do: another administrator may have added g3 since this run read the "
                               "manager; run diff again to see what it holds now; the password generated for it is "
                               "not in force and was taken out of OUT"),
              std::string::npos)
        << describe(stopped);
    // Two lines and not three: the password of g3 was written before its add was sent, and had to
    // be taken out again after the refusal without touching those of g1 and g2.
    const std::vector<std::string> lines = lines_of(read_file(out));
    ASSERT_EQ(lines.size(), 2u) << read_file(out);
    EXPECT_EQ(lines[0].rfind("g1\t", 0), 0u) << read_file(out);
    EXPECT_EQ(lines[1].rfind("g2\t", 0), 0u) << read_file(out);

    // No answer to the add: its password stays, marked, and OUT still reads as --passwords.
    harness::Manager silent({}, {"--inject", "no-reply@add"});
    harness::write_file(dir.file("one.toml"), "[users.h1]\nrights = {}\n");
    const std::string unknown_out = dir.file("unknown.tsv");
    // Exit code 3 stands for a manager that gave no answer, unlike the 1 of a refused change.
    const Result unanswered = korvane_at(silent, {"apply", dir.file("one.toml"), "--generate-passwords", unknown_out});
    EXPECT_EQ(unanswered.exit_code, 3) << describe(unanswered);
    const std::vector<std::string> kept = lines_of(read_file(unknown_out));
    // The password line and the note below it. The password is kept because the add may have been
    // carried out even though its reply never came, and then this is the only record of it.
    ASSERT_EQ(kept.size(), 2u) << read_file(unknown_out);
    EXPECT_EQ(kept[0].rfind("h1\t", 0), 0u) << read_file(unknown_out);
    EXPECT_EQ(kept[1].rfind("# h1: no answer to the add (ERR_NO_REPLY); this password is in force only if", 0), 0u)
        << read_file(unknown_out);
    // Exit code 2 would mean that the file could not be read as a password table. The test accepts
    // other codes because it does not settle whether h1 was added, which decides between no
    // changes and pending ones.
    const Result reread = korvane_at(silent, {"diff", dir.file("one.toml"), "--passwords", unknown_out});
    EXPECT_NE(reread.exit_code, 2) << describe(reread);
}

// A second Ctrl-C ends the tool at once, also in a call without a time-out.
TEST(Interruption, ASecondSignalEndsAtOnce) {
    // Takes connections and gives no reply, so the tool stays in its first call for as long as the
    // test needs.
    harness::SilentListener listener;
    harness::TempDir dir;
    harness::write_file(dir.file("state.toml"), "[users.x]\nrights = {}\n");
    harness::write_file(dir.file("admin.pw"), "admin-pass-1\n");
    harness::Child child({KORVANE_CLI_BIN, "--no-prompt", "--password-file", dir.file("admin.pw"), "--manager",
                          listener.address(), "--timeout", "0", "apply", dir.file("state.toml")},
                         {{"KORVANE_PASSWORD_KEY", std::string(48, '1')}});
    // Once the connection is accepted the tool is in its call, so the first signal meets it there
    // and not while it is still starting.
    ASSERT_TRUE(listener.accept_one(std::chrono::seconds(20)));
    child.signal(SIGINT);
    // The second signal waits for this message. Standard signals do not queue, so two sent in
    // quick succession could reach the tool as one.
    ASSERT_TRUE(child.wait_for_output("Ctrl-C again stops at once"));
    child.signal(SIGINT);
    // The call itself has no time-out, so this limit is what ends the test if the second signal
    // has no effect.
    const Result r = child.wait(std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 130) << describe(r);
    EXPECT_NE(r.err.find("stopped at once by a second signal"), std::string::npos) << describe(r);
}

// One apply on twenty managers, two of them down: the others all apply, the
// outcomes come in the inventory's order, and the exit code is the first
// failing site's.
TEST(ManyManagers, ApplyReachesEveryManagerThatAnswers) {
    harness::TempDir dir;
    // One key and one administrator password for all managers, because a single run passes the
    // same pair to each site here.
    const std::string key = harness::random_hex(48);
    const std::string admin = "adm-" + harness::random_hex(8);
    std::vector<std::unique_ptr<harness::Manager>> managers;
    // Holding the leases until the test ends keeps the two addresses reserved while nothing
    // listens on them.
    std::vector<test_net::Lease> nobody;  // where the sites that are down would be
    std::vector<std::string> addresses;
    std::string inventory;
    for (int i = 1; i <= 20; ++i) {
        // One site near the start and one in the middle, so there are working sites after each
        // failure that still have to be reached.
        const bool down = i == 5 || i == 12;
        if (down) {
            nobody.push_back(test_net::TakeAddress());
            addresses.push_back(nobody.back().text());
        } else {
            managers.push_back(std::make_unique<harness::Manager>(std::vector<harness::ServerEntry>{},
                                                                  std::vector<std::string>{}, key, admin));
            addresses.push_back(managers.back()->address());
        }
        // The time-out of 5 bounds how long the two sites without a manager can hold up the run.
        inventory += "[site" + std::to_string(i) + "]\nmanager = \"" + addresses.back() + "\"\ntimeout = 5\n";
    }
    harness::write_file(dir.file("sites.toml"), inventory);
    harness::write_file(dir.file("admin.pw"), admin + "\n");
    harness::write_file(dir.file("key"), key + "\n");
    harness::write_file(dir.file("pw.tsv"), "ann\tann-pass-123\nben\tben-pass-123\n");
    harness::write_file(dir.file("state.toml"), "[users.ann]\nrights = { \"0011223344556677\" = 2 }\n"
                                                "[users.ben]\nrights = {}\n");
    // Runs the tool with the shared credentials and no --manager; the sites come from the
    // --managers option in `args`.
    const auto run = [&](const std::vector<std::string> &args) {
        std::vector<std::string> argv = {KORVANE_CLI_BIN, "--no-prompt", "--password-file", dir.file("admin.pw")};
        argv.insert(argv.end(), args.begin(), args.end());
        return harness::run(argv, {{"KORVANE_PASSWORD_KEY_FILE", dir.file("key")}});
    };
    const Result applied = run({"apply", dir.file("state.toml"), "--passwords", dir.file("pw.tsv"), "--managers",
                                dir.file("sites.toml"), "--parallel", "8"});
    // The 18 successes do not hide the two failures: the run ends with the code for no reply.
    EXPECT_EQ(applied.exit_code, 3) << describe(applied);
    // Where the previous site's header was found; each later header has to stand at or after it.
    // With eight sites at a time they can finish in any order, so the tool has to hold results
    // back to print them in order.
    std::size_t last = 0;
    for (int i = 1; i <= 20; ++i) {
        // The blank and bracket after the number keep site1 from matching the header of site10.
        const std::string header = "== site" + std::to_string(i) + " (" + addresses[i - 1] + "): ";
        const std::size_t at = applied.out.find(header);
        ASSERT_NE(at, std::string::npos) << header << describe(applied);
        EXPECT_GE(at, last) << "site" << i << " out of order";
        last = at;
        const bool down = i == 5 || i == 12;
        // The outcome follows the header directly: 8 characters are compared for "no reply" and 2
        // for "ok".
        EXPECT_EQ(applied.out.compare(at + header.size(), down ? 8 : 2, down ? "no reply" : "ok"), 0) << header;
    }
    // Two adds and ann's rights make 3 changes on each of the 20 - 2 = 18 managers that answer.
    EXPECT_EQ(count(applied.out, "korvane: apply: 3 applied, 0 failed, 0 not run"), 18u) << describe(applied);
    // Asks each manager itself instead of relying on what the run reported.
    for (const auto &manager : managers) EXPECT_EQ(users_of(*manager), (std::vector<std::string>{"ann", "ben"}));

    const Result diff = run({"--json", "diff", dir.file("state.toml"), "--managers", dir.file("sites.toml")});
    EXPECT_EQ(diff.exit_code, 3) << describe(diff);
    const json doc = json::parse(diff.out);
    ASSERT_EQ(doc["sites"].size(), 20u);
    EXPECT_EQ(doc["summary"]["succeeded"], 18);
    // The array counts from 0, so index 4 is site5, one of the two that are down.
    EXPECT_EQ(doc["sites"][4]["outcome"], "no reply");
    EXPECT_EQ(doc["sites"][0]["output"]["summary"]["pending"], false);

    // With --managers, --out names a folder that receives one file a site, called after the site.
    const Result exported = run({"export", "--managers", dir.file("sites.toml"), "--out", dir.path()});
    EXPECT_EQ(exported.exit_code, 3) << describe(exported);
    // The same state was applied to both, so the files must be equal to the byte and can hold
    // nothing particular to a site. Two files that cannot be read would compare equal as well,
    // which is why the next check looks for real content.
    EXPECT_EQ(read_file(dir.file("site20.toml")), read_file(dir.file("site1.toml")));
    EXPECT_NE(read_file(dir.file("site1.toml")).find("[users.ann]"), std::string::npos);
}

// export's --out folder is checked before any login: a missing one is made
// (only its owner may use it); one that is a file, or cannot be made, is a
// usage error and no site is logged in to. A single export's --out file
// needs its folder.
TEST(ManyManagers, ExportChecksItsFolderBeforeAnyLogin) {
    harness::TempDir dir;
    harness::Manager manager({});
    // The site's name decides the name of its exported file, north.toml, which the last case looks
    // for.
    harness::write_file(dir.file("sites.toml"), "[north]\nmanager = \"" + manager.address() + "\"\n");
    harness::write_file(dir.file("a-file"), "not a folder\n");
    struct Case {
        std::vector<std::string> args;
        std::string err_has; // "" for a run that succeeds
    };
    // The third word is the --out path, and its ending selects the form of the run below. The
    // missing parents in "no/such/folder" are not made, while "made", whose parent exists, is. The
    // one case that logs in comes last, so the log still has no login from an earlier case when
    // the refusals are checked.
    const std::vector<Case> cases = {
        {{"export", "--out", dir.file("a-file")}, dir.file("a-file") + " is not a folder"},
        {{"export", "--out", dir.file("no/such/folder")}, "cannot make the folder " + dir.file("no/such/folder")},
        {{"export", "--out", dir.file("no/such.toml")}, "cannot open the folder " + dir.file("no/")},
        {{"export", "--out", dir.file("a-file/x.toml")}, "cannot open the folder " + dir.file("a-file/")},
        {{"export", "--out", dir.file("made")}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[2]);
        std::vector<std::string> argv = {KORVANE_CLI_BIN, "--no-prompt", "--password-file",
                                         manager.admin_password_file()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // A folder for --managers; a file for one manager.
        if (c.args[2].find(".toml") == std::string::npos) argv.insert(argv.end(), {"--managers", dir.file("sites.toml")});
        else argv.insert(argv.end(), {"--manager", manager.address()});
        // The log as it was before the run. Comparing counts before and after shows that a refused
        // run added no login.
        const std::string logins_before = manager.log_text();
        const Result r = harness::run(argv, key_of(manager));
        if (!c.err_has.empty()) {
            EXPECT_EQ(r.exit_code, 2) << describe(r);
            EXPECT_NE(r.err.find("korvane: error: " + c.err_has), std::string::npos) << describe(r);
            EXPECT_EQ(count(settled_log(manager), "command=login "), count(logins_before, "command=login "));
            // What follows concerns the folder that only a successful run makes.
            continue;
        }
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        struct stat info {};
        ASSERT_EQ(::stat(dir.file("made").c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // No access for group or others, as the exported files name every user with their rights.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        // stat returns 0 only if the site's file is there.
        EXPECT_EQ(::stat(dir.file("made/north.toml").c_str(), &info), 0);
    }
}

// A signal to apply on many managers reaches the children under way, which
// finish their calls and log out; the sites not yet started are not run.
TEST(ManyManagers, ASignalStopsTheChildrenUnderWayAndStartsNoMore) {
    harness::TempDir dir;
    const std::string key = harness::random_hex(48);
    const std::string admin = "adm-" + harness::random_hex(8);
    std::vector<std::unique_ptr<harness::Manager>> managers;
    std::string inventory;
    // Three sites for a run of two at a time: two are busy when the signal comes and the third is
    // still waiting.
    for (int i = 1; i <= 3; ++i) {
        managers.push_back(std::make_unique<harness::Manager>(
            std::vector<harness::ServerEntry>{},
            std::vector<std::string>{"--inject", "delay@add", "--fault-delay-ms", "1500"}, key, admin));
        inventory += "[site" + std::to_string(i) + "]\nmanager = \"" + managers.back()->address() + "\"\n";
    }
    harness::write_file(dir.file("sites.toml"), inventory);
    harness::write_file(dir.file("admin.pw"), admin + "\n");
    harness::write_file(dir.file("key"), key + "\n");
    harness::write_file(dir.file("pw"), "user-pass-12\n");
    std::string state;
    // Four adds with replies 1.5 s late take a site at least 6 s, so the first two sites are still
    // busy when the signal is sent.
    for (int i = 1; i <= 4; ++i) state += "[users.u" + std::to_string(i) + "]\nrights = {}\npassword_file = \"pw\"\n";
    harness::write_file(dir.file("state.toml"), state);
    harness::Child child({KORVANE_CLI_BIN, "--no-prompt", "--password-file", dir.file("admin.pw"), "apply",
                          dir.file("state.toml"), "--managers", dir.file("sites.toml"), "--parallel", "2"},
                         {{"KORVANE_PASSWORD_KEY_FILE", dir.file("key")}});
    // Pid 0 accepts a connection from any process. The calls are made by children of the tool,
    // whose process numbers the test does not know.
    ASSERT_TRUE(wait_for_call(0, managers[0]->address()));
    // Both sites have to be in a call before the signal, as both are expected to be reported as
    // interrupted and not as not run.
    ASSERT_TRUE(wait_for_call(0, managers[1]->address()));
    child.signal(SIGINT);
    const Result r = child.wait();
    EXPECT_EQ(r.exit_code, 130) << describe(r);
    for (int i = 1; i <= 2; ++i) {
        const std::string header =
            "== site" + std::to_string(i) + " (" + managers[i - 1]->address() + "): interrupted (SIGINT) ==";
        EXPECT_NE(r.out.find(header), std::string::npos) << describe(r);
    }
    EXPECT_NE(r.out.find("== site3 (" + managers[2]->address() + "): not run =="), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find("korvane: stopped by SIGINT: 1 sites not run"), std::string::npos) << describe(r);
    for (int i = 0; i < 2; ++i) {
        const std::string log = settled_log(*managers[i]);
        // Without this check a manager that was never reached would pass the next one with 0
        // logins and 0 log-outs.
        EXPECT_GE(count(log, "command=login "), 1u) << log;
        EXPECT_EQ(count(log, "command=login "), count(log, "command=logout ")) << log;
        // All four users would mean that the site had finished its plan and was not stopped.
        EXPECT_LT(users_of(*managers[i]).size(), 4u);
    }
    // The third manager was running all along, so the absence of a login is due to the tool not
    // starting that site.
    EXPECT_EQ(count(managers[2]->log_text(), "command=login "), 0u);
}

// Each site logs in with its own administrator password when it names one
// (the inventory's admin_password_file, else its profile's password-file);
// the run's --password-file serves only the sites that name none. A site
// whose own password cannot be read is reported alone; the others go on.
TEST(ManyManagers, EachSiteLogsInWithItsOwnPasswordSource) {
    harness::TempDir dir;
    // Serves as XDG_CONFIG_HOME, so the profile is looked up here and not in the configuration of
    // whoever runs the tests.
    harness::TempDir home;
    const std::string key = harness::random_hex(48);
    // Four managers with one key but a different administrator password each, so a login succeeds
    // only if the site used the right source.
    std::vector<std::unique_ptr<harness::Manager>> managers;
    for (int i = 1; i <= 4; ++i)
        managers.push_back(std::make_unique<harness::Manager>(
            std::vector<harness::ServerEntry>{}, std::vector<std::string>{}, key,
            "adm" + std::to_string(i) + "-" + harness::random_hex(8)));
    ::mkdir(home.file("korvane").c_str(), 0700);
    // The profile's password-file is taken from the profile's folder.
    harness::write_file(home.file("korvane/two.conf"), "password-file = \"two.pw\"\n");
    // Stands beside two.conf. The profile names it without a folder, and the inventory's folder
    // has no file of that name.
    harness::write_file(home.file("korvane/two.pw"), managers[1]->admin_password() + "\n");
    harness::write_file(dir.file("one.pw"), managers[0]->admin_password() + "\n");
    // The password of the third manager only. A site that wrongly fell back to it would be refused
    // by its own manager.
    harness::write_file(dir.file("shared.pw"), managers[2]->admin_password() + "\n");
    harness::write_file(dir.file("key"), key + "\n");
    // An empty state against managers without users has no changes, so the outcome depends on the
    // login alone.
    harness::write_file(dir.file("state.toml"), "");
    // Four sites for four situations: a password file named in the inventory, one named by the
    // profile, none at all, and one that does not exist. missing.pw is deliberately never written.
    const std::string inventory = "[one]\nmanager = \"" + managers[0]->address() +
                                  "\"\nadmin_password_file = \"one.pw\"\n"
                                  "[two]\nmanager = \"" + managers[1]->address() + "\"\nprofile = \"two\"\n"
                                  "[three]\nmanager = \"" + managers[2]->address() + "\"\n"
                                  "[four]\nmanager = \"" + managers[3]->address() +
                                  "\"\nadmin_password_file = \"missing.pw\"\n";
    harness::write_file(dir.file("sites.toml"), inventory);
    const Result r = harness::run({KORVANE_CLI_BIN, "--no-prompt", "--password-file", dir.file("shared.pw"), "diff",
                                   dir.file("state.toml"), "--managers", dir.file("sites.toml")},
                                  {{"KORVANE_PASSWORD_KEY_FILE", dir.file("key")}, {"XDG_CONFIG_HOME", home.path()}});
    // The code is that of the one faulty site, although the other three succeed.
    EXPECT_EQ(r.exit_code, 2) << describe(r);
    for (const std::string site : {"one", "two", "three"})
        EXPECT_NE(r.out.find("== " + site + " ("), std::string::npos) << describe(r);
    EXPECT_NE(r.out.find("): ok ==\nNo changes"), std::string::npos) << describe(r);
    EXPECT_EQ(count(r.out, "): ok =="), 3u) << describe(r);
    EXPECT_NE(r.out.find("== four (" + managers[3]->address() + "): usage error =="), std::string::npos)
        << describe(r);
    EXPECT_NE(r.out.find("site four: cannot read the administrator password from "), std::string::npos)
        << describe(r);
    for (int i = 0; i < 3; ++i) {
        // The manager writes its log in batches: wait (bounded) for the session.
        std::string log = settled_log(*managers[i]);
        // At most 50 pauses of 100 ms, about 5 s. If the log-out still does not show, the checks
        // below fail with the log as their message.
        for (int tries = 0; tries < 50 && count(log, "command=logout ") == 0; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            log = settled_log(*managers[i]);
        }
        // Together with the next check this means one login, and a successful one. Trying the
        // shared password first and then the site's own would show as a second login.
        EXPECT_EQ(count(log, "command=login status=1 "), 1u) << log;
        EXPECT_EQ(count(log, "command=login "), 1u) << log;
    }
    // An unreadable password of its own must not make site four fall back to --password-file: no
    // login is attempted at all.
    EXPECT_EQ(count(managers[3]->log_text(), "command=login "), 0u);
}

// rights who TARGET lists the users whose tables name TARGET, with their
// levels, in each output form; with --managers, per site.
TEST(ManyManagers, RightsWhoListsTheHoldersOfATargetPerSite) {
    harness::TempDir dir;
    const std::string key = harness::random_hex(48);
    const std::string admin = "adm-" + harness::random_hex(8);
    std::vector<std::unique_ptr<harness::Manager>> managers;
    // Only the first manager gets users. The second stays empty to show what a site without
    // holders looks like.
    for (int i = 0; i < 2; ++i)
        managers.push_back(std::make_unique<harness::Manager>(std::vector<harness::ServerEntry>{},
                                                              std::vector<std::string>{}, key, admin));
    harness::write_file(dir.file("pw"), "user-pass-12\n");
    const std::string target = "00112233aabbccdd";
    // On the first manager: ann holds the target at 1, bob at 2, cid another target only.
    harness::write_file(dir.file("state.toml"),
                        "[users.ann]\nrights = { \"" + target + "\" = 1, \"0000000000000009\" = 2 }\n"
                        "password_file = \"pw\"\n"
                        "[users.bob]\nrights = { \"" + target + "\" = 2 }\npassword_file = \"pw\"\n"
                        "[users.cid]\nrights = { \"0000000000000009\" = 1 }\npassword_file = \"pw\"\n");
    ASSERT_EQ(korvane_at(*managers[0], {"apply", dir.file("state.toml")}).exit_code, 0);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The last case gives the target in upper case and has to find the same holders. cid is
    // missing from each expected output because he holds another target only.
    const std::vector<Case> cases = {
        {{"rights", "who", target}, "USER  LEVEL\nann   1\nbob   2\n"},
        {{"--output", "json", "rights", "who", target},
         R"({"ok":true,"command":"rights who","target":"00112233aabbccdd","holders":[{"user":"ann","level":1},)"
         R"({"user":"bob","level":2}]})"},
        {{"--output", "jsonl", "rights", "who", "00112233AABBCCDD"},
         "{\"user\":\"ann\",\"level\":1}\n{\"user\":\"bob\",\"level\":2}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        const Result r = korvane_at(*managers[0], c.args);
        ASSERT_EQ(r.exit_code, 0) << describe(r);
        // JSON is compared as parsed values, so spacing and the order of keys do not matter. The
        // other forms are compared as text from the start of the output, up to the length of the
        // expected part.
        if (c.args[0] == "--output" && c.args[1] == "json") EXPECT_EQ(json::parse(r.out), json::parse(c.out));
        else EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << describe(r);
    }
    // Four digits instead of sixteen are a usage error, not a target that nobody holds.
    const Result bad = korvane_at(*managers[0], {"rights", "who", "0011"});
    EXPECT_EQ(bad.exit_code, 2) << describe(bad);
    // A batch line too.
    const Result batch = harness::run(tool(*managers[0], {"batch", "-"}), key_of(*managers[0]),
                                      "rights who " + target + "\nrights who 0000000000000009\n");
    ASSERT_EQ(batch.exit_code, 0) << describe(batch);
    // Each batch line prints a table with its own header. The second target is held by ann at 2
    // and by cid at 1, so bob is missing from that table.
    EXPECT_EQ(batch.out, "USER  LEVEL\nann   1\nbob   2\nUSER  LEVEL\nann   2\ncid   1\n") << describe(batch);

    harness::write_file(dir.file("sites.toml"), "[north]\nmanager = \"" + managers[0]->address() +
                                                    "\"\n[south]\nmanager = \"" + managers[1]->address() + "\"\n");
    harness::write_file(dir.file("admin.pw"), admin + "\n");
    harness::write_file(dir.file("key"), key + "\n");
    // Like a single run, but with the sites taken from the --managers option in `args` and one
    // password and key for both.
    const auto across = [&](const std::vector<std::string> &args) {
        std::vector<std::string> argv = {KORVANE_CLI_BIN, "--no-prompt", "--password-file", dir.file("admin.pw")};
        argv.insert(argv.end(), args.begin(), args.end());
        return harness::run(argv, {{"KORVANE_PASSWORD_KEY_FILE", dir.file("key")}});
    };
    const Result sites = across({"rights", "who", target, "--managers", dir.file("sites.toml")});
    ASSERT_EQ(sites.exit_code, 0) << describe(sites);
    EXPECT_NE(sites.out.find("== north (" + managers[0]->address() + "): ok ==\nUSER  LEVEL\nann   1\nbob   2\n"),
              std::string::npos)
        << describe(sites);
    // A site without holders still succeeds and prints the header line, so an empty result differs
    // from a failed one.
    EXPECT_NE(sites.out.find("== south (" + managers[1]->address() + "): ok ==\nUSER  LEVEL\n"), std::string::npos)
        << describe(sites);
    const Result as_json = across({"--output", "json", "rights", "who", target, "--managers", dir.file("sites.toml")});
    ASSERT_EQ(as_json.exit_code, 0) << describe(as_json);
    const json doc = json::parse(as_json.out);
    EXPECT_EQ(doc["command"], "rights who");
    EXPECT_EQ(doc["sites"][0]["output"]["holders"].size(), 2u) << as_json.out;
    // No holders give an empty array, not null, so a reader can loop over it without a special
    // case.
    EXPECT_EQ(doc["sites"][1]["output"]["holders"], json::array()) << as_json.out;
}

// An inventory with a site twice or a bad address is refused before any login.
TEST(ManyManagers, AFaultyInventoryIsRefusedWithItsLineAndKey) {
    harness::TempDir dir;
    harness::write_file(dir.file("state.toml"), "[users.x]\nrights = {}\n");
    // Each pair is an inventory and a part of the message it has to cause. The value of 100000
    // ones appears twice because one case checks how its shortened form begins and the other how
    // it ends, with the full length. A value of percent signs draws a different message from one
    // of digits.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[north]\nmanager = \"127.76.3.1\"\n[north]\nmanager = \"127.76.3.2\"\n", "sites, line 3: not TOML"},
        {"[north]\nmanager = \"127.76.3.256\"\n", "sites, line 2, key north.manager: \"127.76.3.256\" is no IPv4"},
        {"[north]\nmanagr = \"127.76.3.1\"\n", "sites, line 2, key north.managr: unknown key"},
        {"[north]\nmanager = \"" + std::string(100000, '1') + "\"\n",
         "sites, line 2, key north.manager: \"1111"},
        {"[north]\nmanager = \"" + std::string(100000, '1') + "\"\n", "...\" (100000 characters) is no IPv4"},
        {"[north]\nmanager = \"" + std::string(100000, '%') + "\"\n", "...\" (100000 characters) is neither"},
    };
    for (const auto &[text, expected] : cases) {
        harness::write_file(dir.file("sites"), text);
        const Result r = harness::run({KORVANE_CLI_BIN, "--no-prompt", "diff", dir.file("state.toml"), "--managers",
                                       dir.file("sites")},
                                      {{"KORVANE_ADMIN_PASSWORD", "admin-pass-1"}});
        EXPECT_EQ(r.exit_code, 2) << describe(r).substr(0, 2000);
        EXPECT_NE(r.err.find(expected), std::string::npos) << describe(r).substr(0, 2000);
        // The two limits of 2000 differ in purpose: above it trims the test's own report, here it
        // requires the tool to shorten a value of 100000 characters.
        EXPECT_LT(r.err.size(), 2000u);
    }
}

} // namespace
