// The korvane-manager program as an operator runs it: init, servers, serve
// with the key setting, a library session through it, and a clean stop on
// SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvane/korvane.h"
#include "program_harness.h"

namespace {

using namespace mgr;
using namespace std::chrono_literals;

// Every test gets a temporary directory of its own, so stores, password files and key files of
// different tests never meet. SetUp makes what a command needs around a store, the password file
// and the key setting; the store itself is made by Init(), which a test calls for itself because
// some tests run without a store and others make several.
class ManagerProgram : public ::testing::Test {
protected:
    // Runs before each test and so also undoes what the test before it did to the key variables:
    // the environment belongs to the whole test process and outlives a test.
    void SetUp() override {
        // The unnamed stream is closed at the end of the statement, so the text is in the file
        // before a program reads it. The line end is no part of the password: logins with
        // kAdminPassword, which has none, succeed against this store.
        std::ofstream(passwordFile) << "adminpw1\n";
        // Set explicitly, so that the file's mode does not depend on the umask of the test run.
        ASSERT_EQ(::chmod(passwordFile.c_str(), 0600), 0);
        // The variable goes into this process's environment, which serves two readers: the
        // programs started here inherit it, and the library under test runs inside this process.
        // Both sides then hold the same key.
        UseTestKey();
    }

    // Makes the store at db through the program itself. An ASSERT in a helper leaves the helper
    // and not the test, so callers wrap the call in ASSERT_NO_FATAL_FAILURE; without that a test
    // would go on with no store. The 1000 iterations are the lowest count the program takes (999
    // is refused), which keeps the tests quick.
    void Init() {
        const Result init =
            RunProgram({"init", "--db", db, "--admin-password-file", passwordFile, "--hash-iterations", "1000"});
        ASSERT_EQ(init.code, 0) << init.err;
    }

    // Has to stay the first member: the initialisers of db and passwordFile call dir.File(), and
    // members are initialised in the order they are declared. It is also destroyed last, when the
    // names that point into it are gone.
    TempDir dir;
    // Not const, because tests that go through several stores give it a new name before each
    // Init(), which reads it.
    std::string db = dir.File("store.db");
    std::string passwordFile = dir.File("admin-password");
};

// Asks for help at each level of the command line, the program, its commands and the commands of
// servers, and expects exit 0 with the text on stdout, so that it can be piped.
TEST_F(ManagerProgram, HelpForEveryCommand) {
    const std::vector<std::vector<std::string>> commands = {{"--help"},
                                                            {"init", "--help"},
                                                            {"admin-password", "--help"},
                                                            {"serve", "--help"},
                                                            {"servers", "--help"},
                                                            {"servers", "add", "--help"},
                                                            {"servers", "remove", "--help"},
                                                            {"servers", "list", "--help"}};
    for (const auto &command : commands) {
        const Result result = RunProgram(command);
        EXPECT_EQ(result.code, 0) << command.front();
        EXPECT_NE(result.out.find("Usage"), std::string::npos) << command.back();
    }
    // A command line that cannot be carried out ends with 2, while a sound command that fails on
    // its files or its store ends with 1. No store was made in this test, so a 2 for serve also
    // shows that the missing option is noticed before the store is opened.
    EXPECT_EQ(RunProgram({}).code, 2);
    EXPECT_EQ(RunProgram({"serve", "--db", db}).code, 2);  // --listen missing
}

// A wrong command line is refused in the program's words, with the nearest
// command or option and what to do, exits with 2 and changes nothing.
TEST_F(ManagerProgram, WrongCommandLinesAreRefusedInTheProgramsWords) {
    // A store is made first so that there is something the refused commands could have changed;
    // the list at the end reads it back.
    ASSERT_NO_FATAL_FAILURE(Init());
    // The store that the refused init would have made. It is looked for after all cases have run.
    const std::string other = dir.File("other.db");
    // Both texts are held in full but without their prefixes and line ends, which the loop adds
    // when it puts the expected stderr together.
    struct Case {
        std::vector<std::string> args;
        std::string error;
        std::string hint;
    };
    // Where two cases look alike they take different paths. As a value, "-1" is no whole number at
    // all and is quoted back as text, while 4294967296 is read as a number, found one above the
    // largest 32-bit value and shown without quotes. The misspelled words are one slip from a real
    // name: serv for serve, lsit for list, --listne for --listen.
    const Case cases[] = {
        {{},
         "no command given; the commands are init, admin-password, serve, servers, check, backup, proxy",
         "see `korvane-manager --help`"},
        {{"serv", "--db", db},
         "unknown command `serv`; did you mean `serve`?",
         "the commands are init, admin-password, serve, servers, check, backup, proxy; see `korvane-manager --help`"},
        {{"servers"}, "`servers` needs a command: add, remove, list", "see `korvane-manager servers --help`"},
        {{"servers", "lsit", "--db", db},
         "unknown command `servers lsit`; did you mean `servers list`?",
         "the commands of servers are add, remove, list; see `korvane-manager servers --help`"},
        {{"serve", "--db", db, "--listne", "127.0.0.1"},
         "unknown option --listne of `serve`; did you mean `--listen`?",
         "see `korvane-manager serve --help`"},
        {{"serve", "--db", db},
         "`serve` needs --listen: IPv4 address to listen on (port 9734)",
         "see `korvane-manager serve --help`"},
        {{"servers", "add", "--db", db, "bad", "-1", "2"},
         "value1 takes a whole number from 0 to 4294967295, not \"-1\"",
         "see `korvane-manager servers add --help`"},
        {{"servers", "add", "--db", db, "big", "1", "4294967296"},
         "value2 takes 0 to 4294967295, not 4294967296",
         "see `korvane-manager servers add --help`"},
        {{"servers", "add", "--db", db, "x", "1", "2", "3"},
         "`servers add` takes no argument \"3\"",
         "see `korvane-manager servers add --help`"},
        {{"serve", "--db", db, "--listen", "127.0.0.1", "--workers", "0"},
         "--workers takes 1 to 256, not 0",
         "see `korvane-manager serve --help`"},
        {{"check", "--db", db, "--db", other},
         "the option --db is given 2 times; it takes one value",
         "see `korvane-manager check --help`"},
        {{"backup", "--db", db, "--to"}, "the option --to needs a value", "see `korvane-manager backup --help`"},
        {{"proxy", "--listen", "127.0.0.1", "--upstream", "127.0.0.1", "--summary=x"},
         "the option --summary takes no value",
         "see `korvane-manager proxy --help`"},
        {{"init", "--db", other, "--admin-password-file", passwordFile, "--hash-iterations", "999"},
         "--hash-iterations takes 1000 to 100000000, not 999",
         "see `korvane-manager init --help`"},
        // Values that CLI11 takes and the program reads itself.
        {{"serve", "--db", db, "--listen", "300.0.0.1"},
         "--listen takes an IPv4 address A.B.C.D, not \"300.0.0.1\"",
         "give an address of this machine, such as 127.0.0.1; see `korvane-manager serve --help`"},
        {{"servers", "add", "--db", db, "sixteen-units-xx", "1", "2"},
         "a server name is 1 to 15 UTF-16 units of UTF-8 text, not \"sixteen-units-xx\"",
         "see `korvane-manager servers add --help`"},
        {{"proxy", "--listen", "nowhere", "--upstream", "127.0.0.1"},
         "--listen and --upstream take IPv4 addresses A.B.C.D, not \"nowhere\" and \"127.0.0.1\"",
         "see `korvane-manager proxy --help`"},
    };
    for (const Case &c : cases) {
        const Result result = RunProgram(c.args);
        // The first case has no arguments, and front() of an empty vector is undefined, so that
        // case gets a label of its own.
        const std::string shown = c.args.empty() ? "(no arguments)" : c.args.front();
        EXPECT_EQ(result.code, 2) << shown;
        EXPECT_EQ(result.out, "") << shown;
        // Compared as a whole and not searched: a usage text, a second message or a changed line
        // order would fail here too. With stdout required to be empty, a script that reads the
        // output never takes an error for a result.
        EXPECT_EQ(result.err, "korvane-manager: error: " + c.error + "\nkorvane-manager: what to do: " + c.hint + "\n")
            << shown;
    }
    // Nothing was made or changed: no store for init, no server for add.
    EXPECT_FALSE(std::filesystem::exists(other));
    // An empty list with exit 0 tells that the store still opens and that none of the servers add
    // cases left a row behind.
    const Result list = RunProgram({"servers", "list", "--db", db});
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_EQ(list.out, "");
}

// Walks one store through its server list in order, so later steps rely on earlier ones: the
// second matrix-a is refused because of the first, and the last list is what remains after one
// removal.
TEST_F(ManagerProgram, InitAndServerList) {
    ASSERT_NO_FATAL_FAILURE(Init());
    // The same store name again. An init that went on would replace a store in use, with its users
    // and password, so an existing file has to end it.
    const Result again = RunProgram({"init", "--db", db, "--admin-password-file", passwordFile});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("exists"), std::string::npos) << again.err;

    // Three units, fewer than a password may have; five are still too few, as the test of
    // admin-password shows.
    std::ofstream(dir.File("short")) << "abc\n";
    // A refused password must leave no store behind, since a half-made one would make the next
    // init fail with "exists".
    EXPECT_EQ(RunProgram({"init", "--db", dir.File("other.db"), "--admin-password-file", dir.File("short")}).code, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.File("other.db")));

    // 4294967295 is the largest value an unsigned 32-bit field holds; it has to come back from the
    // list unchanged and not as -1.
    EXPECT_EQ(RunProgram({"servers", "add", "--db", db, "matrix-a", "10", "4294967295"}).code, 0);
    // The two escaped bytes are the UTF-8 form of one letter outside ASCII. A hexadecimal escape
    // runs on for as long as hexadecimal digits follow, so the r after it is what ends it; a name
    // going on with a letter from a to f would need the literal split there.
    EXPECT_EQ(RunProgram({"servers", "add", "--db", db, "Z\xC3\xBCrich", "0", "7"}).code, 0);
    // A name that exists already is a matter of the store's contents and gives 1. The name in the
    // next line has 16 units, one more than the 15 allowed, which can be told from the argument
    // alone and gives 2.
    EXPECT_EQ(RunProgram({"servers", "add", "--db", db, "matrix-a", "1", "2"}).code, 1);
    EXPECT_EQ(RunProgram({"servers", "add", "--db", db, "sixteen-units-xx", "1", "2"}).code, 2);
    EXPECT_EQ(RunProgram({"servers", "remove", "--db", db, "nothing"}).code, 1);
    Result list = RunProgram({"servers", "list", "--db", db});
    EXPECT_EQ(list.code, 0);
    // One line per server: name, value1 and value2 with tabs between. The two stand in the order
    // they were added; by the bytes of their names Z (0x5A) would come before m (0x6D), so a
    // change to sorting by bytes would show here.
    EXPECT_EQ(list.out, "matrix-a\t10\t4294967295\nZ\xC3\xBCrich\t0\t7\n");
    EXPECT_EQ(RunProgram({"servers", "remove", "--db", db, "matrix-a"}).code, 0);
    list = RunProgram({"servers", "list", "--db", db});
    EXPECT_EQ(list.out, "Z\xC3\xBCrich\t0\t7\n");
}

// Whether the store's administrator password is password.
bool StoreTakes(const std::string &db, const std::u16string &password) {
    std::string error;
    const auto store = Store::Open(db, &error);
    std::string stored;
    if (store == nullptr || store->AdminPasswordHash(&stored) != StoreResult::Ok) {
        // A store that cannot be read also returns false, and that alone would satisfy a caller's
        // EXPECT_FALSE. Recording a failure here keeps an unreadable store from passing as one
        // with another password.
        ADD_FAILURE() << "cannot read the store " << db << ": " << error;
        return false;
    }
    const std::vector<uint8_t> bytes = PasswordBytes(password);
    return VerifyPassword(stored, bytes.data(), bytes.size());
}

// One successful change, then a row of refusals that must leave the new password in place. No
// serve runs here, so the command works on the store file itself.
TEST_F(ManagerProgram, AdminPasswordChangesTheStoredPasswordOnly) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const std::string next = dir.File("next-password");
    std::ofstream(next) << "n\xC3\xA9wpass22\n";
    ASSERT_EQ(::chmod(next.c_str(), 0600), 0);
    const Result changed =
        RunProgram({"admin-password", "--db", db, "--new-password-file", next, "--hash-iterations", "1000"});
    ASSERT_EQ(changed.code, 0) << changed.err;
    EXPECT_TRUE(StoreTakes(db, u"n\u00E9wpass22"));
    // Without this a command that stored the new password beside the old one, or a check that
    // accepts anything, would pass.
    EXPECT_FALSE(StoreTakes(db, u"adminpw1"));

    // Refusals leave the password as it is.
    std::ofstream(dir.File("short")) << "abcde\n";
    // Sixteen units, one above the longest password; the five units of the file before it are one
    // case below the shortest. The two together cover both ends of the length check.
    std::ofstream(dir.File("long")) << "sixteen-units-xx\n";
    // A file that exists and has some size but does not begin as an SQLite database does, unlike
    // none.db, which is missing altogether.
    std::ofstream(dir.File("damaged.db")) << std::string(8192, 'x');
    struct Case {
        const char *what;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"five units", {"admin-password", "--db", db, "--new-password-file", dir.File("short")}},
        {"sixteen units", {"admin-password", "--db", db, "--new-password-file", dir.File("long")}},
        {"no such file", {"admin-password", "--db", db, "--new-password-file", dir.File("none")}},
        {"no such store", {"admin-password", "--db", dir.File("none.db"), "--new-password-file", next}},
        {"not a store", {"admin-password", "--db", dir.File("damaged.db"), "--new-password-file", next}},
    };
    for (const Case &c : cases) {
        const Result refused = RunProgram(c.arguments);
        EXPECT_EQ(refused.code, 1) << c.what << ": " << refused.err;
        // Looked at after each case and not once at the end, so that a refusal which did change
        // the password is named.
        EXPECT_TRUE(StoreTakes(db, u"n\u00E9wpass22")) << c.what;
    }
    // A missing option is a fault of the command line and gives 2; the refusals above had complete
    // command lines and gave 1.
    EXPECT_EQ(RunProgram({"admin-password", "--db", db}).code, 2);  // --new-password-file missing
}

// While a serve holds the store, the command hands the change to that serve. The test looks at it
// from three sides: what the command prints, which password the running manager takes, and what
// the store holds after the stop.
TEST_F(ManagerProgram, AdminPasswordOfAServedStoreIsChangedByItsServe) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const std::string next = dir.File("next-password");
    std::ofstream(next) << "newpass22\n";
    ASSERT_EQ(::chmod(next.c_str(), 0600), 0);
    // Kept in a variable for the whole test, because the address is held only as long as the lease
    // lives; a temporary would give it back while the serve still listens on it.
    const test_net::Lease lease = FreeAddress();
    Program serve({"serve", "--db", db, "--listen", lease.text(), "--hash-iterations", "1000"});
    // The command may start only once the serve is up. Earlier it could find the store unserved,
    // change it directly and prove nothing about the running manager.
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
    const Result changed =
        RunProgram({"admin-password", "--db", db, "--new-password-file", next, "--hash-iterations", "1000"});
    EXPECT_EQ(changed.code, 0) << changed.err;
    EXPECT_EQ(changed.out, "changed the administrator's password of " + db + "\n");
    // The running manager's next logins take the new password only.
    EXPECT_EQ(LoginAdministrator(lease.ip().data(), kAdminPassword, 0), 0);
    // Comes right after a login that was refused, so it also shows that one failure is not enough
    // to delay the next login from the same address.
    ASSERT_EQ(LoginAdministrator(lease.ip().data(), u"newpass22", 0), 1) << MatrixGetLastError();
    EXPECT_EQ(LogoutAdministrator(), 1);
    // The line is written by the serve for a request on its control socket. It is the proof that
    // the change took that way and was not made by the command in the store file behind the
    // manager's back.
    EXPECT_TRUE(serve.WaitForError("control: admin-password by ")) << serve.err();
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.err();
    // Read after the serve has ended, when the store is free to be opened. The new password has to
    // be in the file and not just in what the running manager had in memory.
    EXPECT_TRUE(StoreTakes(db, u"newpass22"));
    EXPECT_FALSE(StoreTakes(db, u"adminpw1"));
}

// Runs one list of commands twice from the same starting store, first beside a running serve and
// then without one, and compares exit code, stdout and stderr command by command. Messages contain
// paths, so both rounds must use the same names; that is why the store is put back under db and
// not given a second name.
TEST_F(ManagerProgram, StoreCommandsOnAServedStoreGiveWhatTheyGiveOffline) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const std::string next = dir.File("next-password");
    std::ofstream(next) << "newpass22\n";
    ASSERT_EQ(::chmod(next.c_str(), 0600), 0);
    const std::string copy = dir.File("copy.db");
    // The order carries meaning, and the indexes are used below: the second add repeats the first
    // name, the second backup finds the first one's file, and the list at 6 comes after one of two
    // servers was removed. The password change stands near the end, followed by a list that must
    // be untouched by it.
    const std::vector<std::vector<std::string>> commands = {
        {"servers", "add", "--db", db, "matrix-a", "10", "4294967295"},
        {"servers", "add", "--db", db, "matrix-a", "1", "2"},
        {"servers", "add", "--db", db, "Z\xC3\xBCrich", "0", "7"},
        {"servers", "add", "--db", db, "sixteen-units-xx", "1", "2"},
        {"servers", "remove", "--db", db, "nothing"},
        {"servers", "remove", "--db", db, "Z\xC3\xBCrich"},
        {"servers", "list", "--db", db},
        {"check", "--db", db},
        {"backup", "--db", db, "--to", copy},
        {"backup", "--db", db, "--to", copy},
        {"admin-password", "--db", db, "--new-password-file", next, "--hash-iterations", "1000"},
        {"servers", "list", "--db", db},
    };
    // Each round begins from the store as init made it.
    const std::string start = dir.File("start.db");
    // Taken after init has ended and before the serve starts, while no process has the store open,
    // so copying the one file is enough.
    std::filesystem::copy_file(db, start);
    // Gives 14 results: the 12 commands, then a list and a check of the copy, at indexes 12 and
    // 13. It calls RunProgram in sequence, so each command sees what the one before it left.
    auto round = [&] {
        std::vector<Result> results;
        for (const std::vector<std::string> &command : commands) {
            results.push_back(RunProgram(command));
        }
        // The copy is a sound store of its own, of the moment it was made.
        results.push_back(RunProgram({"servers", "list", "--db", copy}));
        results.push_back(RunProgram({"check", "--db", copy}));
        // The first backup of the next round must not find the copy of this one. remove() of a
        // name that does not exist is no error, so the list may hold names that were not made.
        for (const char *suffix : {"", ".lock"}) {
            std::filesystem::remove(copy + suffix);
        }
        return results;
    };
    const test_net::Lease lease = FreeAddress();
    Program serve({"serve", "--db", db, "--listen", lease.text(), "--hash-iterations", "1000"});
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
    const std::vector<Result> served = round();
    // If the commands had worked on the file directly, both rounds would be the same thing and
    // would agree for no reason. The serve's own line about the list shows that the first round
    // went through it.
    EXPECT_TRUE(serve.WaitForError("control: servers list by ")) << serve.err();
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.err();
    EXPECT_TRUE(StoreTakes(db, u"newpass22"));
    // copy_file without options refuses to replace an existing file, so the changed store is
    // removed first. The copy brings back the original password and an empty server list.
    std::filesystem::remove(db);
    std::filesystem::copy_file(start, db);
    const std::vector<Result> offline = round();
    // Has to stop the test when it fails, since the loop below uses one index for both vectors.
    ASSERT_EQ(served.size(), offline.size());
    for (size_t i = 0; i < served.size(); ++i) {
        // Indexes 12 and 13 lie past the commands and belong to the copy. Reading the second word
        // is sound because each command in the list has at least two.
        const std::string what = i < commands.size() ? commands[i][0] + " " + commands[i][1] : "the copy";
        EXPECT_EQ(served[i].code, offline[i].code) << i << ": " << what << "\n" << served[i].err;
        EXPECT_EQ(served[i].out, offline[i].out) << i << ": " << what;
        EXPECT_EQ(served[i].err, offline[i].err) << i << ": " << what;
    }
    // What they give, as the operator sees it.
    const std::vector<int> codes = {0, 1, 0, 2, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    // Agreement between the rounds is not enough, since both could fail alike. Fixed codes pin the
    // meaning: 1 for the repeated name, the unknown name and the backup onto an existing file, 2
    // for the name that is too long, 0 for the rest.
    for (size_t i = 0; i < codes.size() && i < offline.size(); ++i) {
        EXPECT_EQ(offline[i].code, codes[i]) << i << "\n" << offline[i].err;
    }
    // Index 6 is the list after the second server was removed again, so one line is left. Index 12
    // is the same list read from the copy.
    EXPECT_EQ(offline[6].out, "matrix-a\t10\t4294967295\n");
    EXPECT_EQ(offline[7].out, db + ": ok\n");
    EXPECT_EQ(offline[8].out, "copied " + db + " to " + copy + "\n");
    EXPECT_NE(offline[9].err.find("the file exists already"), std::string::npos) << offline[9].err;
    EXPECT_EQ(offline[12].out, "matrix-a\t10\t4294967295\n");
    // The offline round began from the restored store with the old password, so the new one can
    // only have come from this round's admin-password.
    EXPECT_TRUE(StoreTakes(db, u"newpass22"));
}

// A reader of another process on a served store (a Python sqlite3
// connection holding a read transaction, the sqlite3 shell doing the same)
// is refused, so it holds no snapshot that keeps a commit in the
// write-ahead log: with the log removed and the manager killed, every
// acknowledged change is in the store.
TEST_F(ManagerProgram, OutsideReaderIsRefusedAndNoAcknowledgedChangeIsLeftInTheLog) {
    // BEGIN alone takes no lock in SQLite; the SELECT is what starts the read, so the refusal
    // shows there. A timeout of 0 makes a locked store an error at once, and isolation_level None
    // keeps the module from opening transactions of its own. The messages go to stderr because
    // that is the stream WaitForError reads.
    constexpr char kPythonReader[] =
        "import sqlite3, sys, time\n"
        "c = sqlite3.connect(sys.argv[1], timeout=0, isolation_level=None)\n"
        "try:\n"
        "    c.execute('BEGIN')\n"
        "    c.execute('SELECT count(*) FROM users').fetchall()\n"
        "except sqlite3.OperationalError as e:\n"
        "    print('reader: refused:', e, file=sys.stderr)\n"
        "    sys.exit(1)\n"
        "print('reader: holding', file=sys.stderr, flush=True)\n"
        "time.sleep(20)\n";
    struct Reader {
        const char *what;
        const char *program;
        std::vector<std::string> arguments;  // the store's path follows
        int refusedCode;                     // its exit when refused
    };
    // Exit codes differ by program: the script ends itself with 1, and the shell, told by -bail to
    // stop at the first error, ends with SQLite's result code. For Python the store's path comes
    // after the script and so arrives as sys.argv[1].
    const Reader readers[] = {
        {"python", "/usr/bin/python3", {"-c", kPythonReader}, 1},
        {"sqlite3 shell", "/usr/bin/sqlite3", {"-bail"}, 5},  // SQLITE_BUSY
    };
    for (const Reader &r : readers) {
        if (!std::filesystem::exists(r.program)) {
            // A missing reader is counted as a failure and not skipped silently, but the loop goes
            // on so that the other reader is still tried.
            ADD_FAILURE() << r.program << " is missing (scripts/deps.sh installs it)";
            continue;
        }
        // The index is the distance of r from the start of the array, giving reader-0.db and
        // reader-1.db. This works because r is a reference into the array; with a copy the
        // subtraction would mean nothing.
        const std::string store = dir.File("reader-" + std::to_string(&r - readers) + ".db");
        const Result init =
            RunProgram({"init", "--db", store, "--admin-password-file", passwordFile, "--hash-iterations", "1000"});
        ASSERT_EQ(init.code, 0) << init.err;
        const test_net::Lease lease = FreeAddress();
        Program serve({"serve", "--db", store, "--listen", lease.text(), "--hash-iterations", "1000"});
        ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
        ASSERT_EQ(LoginAdministrator(lease.ip().data(), kAdminPassword, 0), 1) << MatrixGetLastError();
        // One user is there before the reader comes, so the reader would have a row to read and
        // the changes made beside it can be told from the one made earlier.
        ASSERT_EQ(AddMatrixUser(u"user0", u"secret12"), 1) << MatrixGetLastError();
        std::vector<std::string> arguments = r.arguments;
        if (std::string(r.what) == "python") {
            arguments.push_back(store);
        } else {
            arguments.insert(arguments.end(), {store, "BEGIN", "SELECT count(*) FROM users", ".print reader: holding",
                                               ".shell sleep 20"});
        }
        Program reader(arguments, "", r.program);
        // A refused reader exits, and the end of its stderr ends this wait early; the full 20 s
        // pass only for a reader that stays alive without printing the words.
        EXPECT_FALSE(reader.WaitForError("reader: holding")) << r.what << " holds a read transaction";
        // Changes made while the reader is there, or tries to be.
        std::vector<NameKey> acknowledged = {Key(u"user0")};
        for (const std::u16string name : {u"user1", u"user2", u"user3"}) {
            EXPECT_EQ(AddMatrixUser(name.c_str(), u"secret12"), 1) << r.what << ": " << MatrixGetLastError();
            // Holds the names in the order they were added, which for these names is also their
            // sorted order, so it can be compared directly with the list read from the store.
            acknowledged.push_back(Key(name));
        }
        LogoutAdministrator();
        // Removed while the manager still runs. Left in place, the log would be replayed by the
        // next open and would hide a change that had not reached the main file. If there is no log
        // at all, nothing can be left in it, so ENOENT is accepted.
        ASSERT_TRUE(::unlink((store + "-wal").c_str()) == 0 || errno == ENOENT);
        serve.Signal(SIGKILL);
        // A process ended by a signal has no exit code of its own, and Wait() gives -1 for it. A
        // clean exit here would mean that the manager had time to tidy up, which is what the test
        // must exclude.
        EXPECT_EQ(serve.Wait(), -1);
        reader.Signal(SIGKILL);
        // The kill matters only to a reader that is still running, which would then give -1. One
        // that was refused has exited already and keeps its own code.
        EXPECT_EQ(reader.Wait(), r.refusedCode) << r.what;
        EXPECT_NE(reader.err().find("database is locked"), std::string::npos) << r.what << ": " << reader.err();
        std::string error;
        auto left = Store::Open(store, &error);
        ASSERT_NE(left, nullptr) << error;
        std::vector<NameKey> names;
        ASSERT_EQ(left->ListUsers(&names), StoreResult::Ok);
        // The whole lists are compared, so a missing user and an extra one both fail.
        EXPECT_EQ(names, acknowledged) << r.what;
    }
}

// Only the manager's own user and root reach the control socket: its mode
// keeps others out, and so does the manager's check of the peer's user
// when the mode is opened up.
TEST_F(ManagerProgram, ControlSocketRefusesAnotherUser) {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "running a command as another user needs root and setpriv";
    }
    ASSERT_NO_FATAL_FAILURE(Init());
    const test_net::Lease lease = FreeAddress();
    Program serve({"serve", "--db", db, "--listen", lease.text()});
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
    const std::string socketPath = db + ".control";
    struct stat info {};
    // lstat() and not stat(), so that a symbolic link standing in the socket's place would be seen
    // as a link and fail the check of the type.
    ASSERT_EQ(::lstat(socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    // Others may pass through the folder, as through /var/lib.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    // Runs servers add under user and group 65534. Clearing the supplementary groups matters as
    // well: otherwise the command would keep those of root, and access through a group would not
    // be ruled out.
    auto asNobody = [&](const std::string &name) {
        Program command({"--reuid=65534", "--regid=65534", "--clear-groups", KORVANE_MANAGER_PATH, "servers", "add",
                         "--db", db, name, "1", "2"},
                        "", "/usr/bin/setpriv");
        const int code = command.Wait();
        return Result{code, command.out(), command.err()};
    };
    const Result byMode = asNobody("intruder1");
    // With mode 0600 the operating system already refuses the connection, so the manager never
    // sees this request.
    EXPECT_EQ(byMode.code, 1) << byMode.err;
    EXPECT_NE(byMode.err.find("Permission denied"), std::string::npos) << byMode.err;
    // Opening the mode takes the first barrier away. What refuses the second command can then only
    // be the manager's look at the user on the other end, which is why its message names the uid.
    ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);
    const Result byCheck = asNobody("intruder2");
    EXPECT_EQ(byCheck.code, 1) << byCheck.err;
    EXPECT_NE(byCheck.err.find("not from"), std::string::npos) << byCheck.err;
    EXPECT_NE(byCheck.err.find("uid 65534"), std::string::npos) << byCheck.err;
    EXPECT_TRUE(serve.WaitForError("control: refused a request of ")) << serve.err();
    // Run as the manager's own user, on the same socket. The empty list shows that neither attempt
    // added its server and that the refusals did not stop the socket from serving.
    const Result listed = RunProgram({"servers", "list", "--db", db});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, "");
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.err();
    EXPECT_NE(::lstat(socketPath.c_str(), &info), 0);  // removed at the stop
}

// Each unusable setting must end serve with 2 before it listens, with a message that names the
// setting and not the key's digits.
TEST_F(ManagerProgram, ServeRefusesToStartWithoutAUsableKey) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const std::string keyFile = dir.File("key");
    std::ofstream(keyFile) << "  " << kKeyText << "\n";
    // Keeps the file from being refused for its permissions, which is the subject of another test.
    ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
    struct Case {
        const char *what;
        const char *key;
        const char *file;
    };
    // The malformed keys are each wrong in one way: the first is the test key without its last
    // digit, the second has the full 48 characters but an X at the end, so a check of the length
    // alone would let it through.
    const Case cases[] = {
        {"neither set", nullptr, nullptr},
        {"both set", kKeyText, keyFile.c_str()},
        {"47 digits", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF012", nullptr},
        {"not hex", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF012X", nullptr},
        {"missing file", nullptr, "/nonexistent/korvane-key"},
    };
    for (const Case &c : cases) {
        // Both variables are set or removed in each round, so nothing of the previous case is
        // left. After "both set", for example, the file variable has to go, or the next case would
        // be refused for having two settings.
        c.key != nullptr ? setenv("KORVANE_PASSWORD_KEY", c.key, 1) : unsetenv("KORVANE_PASSWORD_KEY");
        c.file != nullptr ? setenv("KORVANE_PASSWORD_KEY_FILE", c.file, 1) : unsetenv("KORVANE_PASSWORD_KEY_FILE");
        // The lease is a temporary that lives until the end of the whole expression, and
        // RunProgram returns within it, so the address stays held while the program runs.
        const Result result = RunProgram({"serve", "--db", db, "--listen", FreeAddress().text()});
        EXPECT_EQ(result.code, 2) << c.what;
        // The name of the variable for the file begins with the same text, so this matches a
        // message about either one.
        EXPECT_NE(result.err.find("KORVANE_PASSWORD_KEY"), std::string::npos) << c.what;
        // Looks for the first 16 digits and not the whole key, so that a message quoting a
        // shortened or malformed key fails as well.
        EXPECT_EQ(result.err.find("0123456789ABCDEF"), std::string::npos) << c.what;  // the key is never shown
    }
}

// The whole way of an installation in one test: a server added offline, a key from a file, a
// library session, a stop by signal, then a look at the log and the store that are left.
TEST_F(ManagerProgram, ServesTheLibraryAndStopsCleanlyOnSigterm) {
    ASSERT_NO_FATAL_FAILURE(Init());
    ASSERT_EQ(RunProgram({"servers", "add", "--db", db, "matrix-a", "10", "20"}).code, 0);
    // The key comes from a file this time.
    const std::string keyFile = dir.File("key");
    std::ofstream(keyFile) << kKeyText << "\n";
    ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
    unsetenv("KORVANE_PASSWORD_KEY");
    // The other variable was removed just before, since serve refuses to start when both are set.
    // The program copies this environment when it starts, so later changes here do not reach it.
    setenv("KORVANE_PASSWORD_KEY_FILE", keyFile.c_str(), 1);
    const test_net::Lease lease = FreeAddress();
    const std::array<uint8_t, 4> &ip = lease.ip();
    Program serve(
        {"serve", "--db", db, "--listen", IpText(ip), "--hash-iterations", "1000", "--version-bytes", "6.0.0.5"});
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();

    UseTestKey();  // the library reads the same key from the variable
    ASSERT_EQ(LoginAdministrator(ip.data(), kAdminPassword, 0), 1) << MatrixGetLastError();
    char16_t version[16] = {};
    // States the room in the buffer, counted in UTF-16 units. The buffer starts zeroed, so the
    // string built from it below has an end.
    uint32_t capacity = 16;
    ASSERT_EQ(GetMgrVersion(version, &capacity), 1);
    EXPECT_EQ(std::u16string(version), u"6.0.0.5");
    ASSERT_EQ(AddMatrixUser(u"alice", u"secret12"), 1);
    ASSERT_EQ(GetMatrixServerList(), 1);
    // The list is returned without a type of its own, and the cast must fit the list that was
    // asked for: nodes of LIST_SERVERS are ServerNode.
    auto *server = static_cast<ServerNode *>(GetMatrixListHead(LIST_SERVERS));
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->record.value1, 10u);  // little-endian machine: the number given
    EXPECT_EQ(server->record.value2, 20u);
    // The library's 0 says just that the call failed; the reason is in the last error. The same
    // refusal is looked for in the log below as status=19.
    EXPECT_EQ(DeleteMatrixUser(u"nobody"), 0);
    EXPECT_EQ(MatrixGetLastError(), MANAGER_STATUS_NO_SUCH_USER);
    ASSERT_EQ(LogoutAdministrator(), 1);

    serve.Signal(SIGTERM);
    // Wait() also reads the rest of stderr until its end, so the log examined below is complete.
    EXPECT_EQ(serve.Wait(), 0) << serve.err();
    // One line per request: time, peer, command, status, duration; no secret.
    const std::string &log = serve.err();
    // The probe was not asked for by the test: the library sends that query by itself before it
    // logs in.
    for (const char *line : {"command=probe status=1", "command=login status=1", "command=add status=1",
                             "command=list status=1", "command=delete status=19", "command=logout status=1"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_NE(log.find("peer=127."), std::string::npos) << log;
    EXPECT_NE(log.find(" ms="), std::string::npos) << log;
    // The passwords used in this session, the beginning of the key, and a word that would betray a
    // password hash written to the log.
    for (const char *secret : {"adminpw1", "secret12", "0123456789ABCDEF", "pbkdf2"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }

    // The store the program left behind holds the user, and only a hash.
    std::string error;
    auto store = Store::Open(db, &error);
    ASSERT_NE(store, nullptr) << error;
    std::string hash;
    // Read through the Store class after the program has ended. The stored text is not compared
    // with the password but verified against it, as a login would do.
    ASSERT_EQ(store->UserPasswordHash(Key(u"alice"), &hash), StoreResult::Ok);
    const std::vector<uint8_t> bytes = PasswordBytes(u"secret12");
    EXPECT_TRUE(VerifyPassword(hash, bytes.data(), bytes.size()));
}

// Checks that the fault options of the command line reach the protocol: each case starts a serve
// of its own with other options and looks at the error the library reports. The last lines check
// that unknown faults are refused at the start.
TEST_F(ManagerProgram, InjectedFaultAndOldVersionFromTheCommandLine) {
    ASSERT_NO_FATAL_FAILURE(Init());
    struct Case {
        std::vector<std::string> options;
        int32_t error;
    };
    // The delay case is the counterpart to the two failures: 50 ms stay within the time the
    // library waits, so the login succeeds. Without it a fault option that broke every login would
    // go unnoticed.
    const Case cases[] = {
        {{"--version-bytes", "6.0.0.4", "--rule", "1"}, ERR_MANAGER_TOO_OLD},
        {{"--inject", "no-reply@login"}, ERR_NO_REPLY},
        {{"--inject", "delay@login", "--fault-delay-ms", "50"}, ERR_SUCCESS},
    };
    for (const Case &c : cases) {
        const test_net::Lease lease = FreeAddress();
        const std::array<uint8_t, 4> &ip = lease.ip();
        std::vector<std::string> args = {"serve", "--db", db, "--listen", IpText(ip)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Program serve(args);
        ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
        // The return value is left aside because it would be the same for both failures; the last
        // error checked next tells them apart and is also set on success.
        LoginAdministrator(ip.data(), kAdminPassword, 0);
        EXPECT_EQ(MatrixGetLastError(), c.error) << c.options[1];
        // Other tests stop the program with SIGTERM; SIGINT, as from a terminal, must end it just
        // as cleanly.
        serve.Signal(SIGINT);
        EXPECT_EQ(serve.Wait(), 0) << serve.err();
    }
    // The first value has no command after an @ sign, the second names a known fault for a command
    // that does not exist. Both are faults of the command line and give 2, like the bad address
    // after them.
    EXPECT_EQ(RunProgram({"serve", "--db", db, "--listen", FreeAddress().text(), "--inject", "sometimes"}).code, 2);
    EXPECT_EQ(RunProgram({"serve", "--db", db, "--listen", FreeAddress().text(), "--inject", "delay@nothing"}).code, 2);
    EXPECT_EQ(RunProgram({"serve", "--db", db, "--listen", "300.0.0.1"}).code, 2);
}

// Makes four kinds of change, adding, granting rights, adding again and renaming, and kills the
// program right after the last reply. A reply promises that the change is kept, whatever becomes
// of the process.
TEST_F(ManagerProgram, AcknowledgedChangesSurviveKillNine) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const test_net::Lease lease = FreeAddress();
    const std::array<uint8_t, 4> &ip = lease.ip();
    Program serve({"serve", "--db", db, "--listen", IpText(ip), "--hash-iterations", "1000"});
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
    ASSERT_EQ(LoginAdministrator(ip.data(), kAdminPassword, 0), 1) << MatrixGetLastError();
    ASSERT_EQ(AddMatrixUser(u"alice", u"secret12"), 1);
    RightsEntry entry = {{0, 0, 0, 0, 0, 0, 0, 7}, 2, 0};
    // The 1 is the number of entries at the pointer. The entry's level of 2 is what is read back
    // from the store at the end.
    ASSERT_EQ(AssignMatrixUserPermissions(u"alice", &entry, 1), 1);
    ASSERT_EQ(AddMatrixUser(u"bob", u"secret34"), 1);
    // No new password is passed, so the call is used here for the change of name.
    ASSERT_EQ(UpdateMatrixUser(u"bob", u"robert", nullptr), 1);
    // No chance to flush or checkpoint: the process dies on the spot.
    serve.Signal(SIGKILL);
    EXPECT_EQ(serve.Wait(), -1);

    std::string error;
    // Unlike the test with the outside readers, this one leaves the write-ahead log in place, so a
    // change may be recovered from the log or be in the main file already; either keeps the
    // promise.
    auto store = Store::Open(db, &error);
    ASSERT_NE(store, nullptr) << error;
    std::vector<NameKey> names;
    ASSERT_EQ(store->ListUsers(&names), StoreResult::Ok);
    // bob must be gone and robert there: a rename that was lost, or kept by half, would show as
    // another list.
    EXPECT_EQ(names, (std::vector<NameKey>{Key(u"alice"), Key(u"robert")}));
    std::vector<RightsRow> rows;
    ASSERT_EQ(store->GetRights(Key(u"alice"), &rows), StoreResult::Ok);
    // Stops the test on an empty list, since the next line reads the first row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].level, 2);
}

// Several library processes change the store through one manager at the same time. Two counts are
// compared: what each client was told, and what the store holds when all have ended.
TEST_F(ManagerProgram, ClientProcessesAddingAtOnceLoseNoUser) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const test_net::Lease lease = FreeAddress();
    const std::array<uint8_t, 4> &ip = lease.ip();
    Program serve({"serve", "--db", db, "--listen", IpText(ip), "--hash-iterations", "1000"});
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
    constexpr int kProcesses = 6;
    constexpr int kUsersEach = 15;
    // Each child is its own library process with its own session; it exits
    // with the number of adds that were not acknowledged.
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // Without an exec the child goes on with a copy of this process's memory, the library's
        // state included. What one child then does with its session stays unknown to the others.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must leave by _exit() inside this block. Returning would run the rest of the
        // test a second time and then the destructors, and the one of the temporary directory
        // would delete the store that the manager is still serving.
        if (child == 0) {
            // Counts down from 15 with each acknowledged add, so a child whose login failed exits
            // with 15 and not with 0. Assertions are no use here: a failure recorded in the
            // child's memory would not reach the parent.
            int failed = kUsersEach;
            if (LoginAdministrator(ip.data(), kAdminPassword, 0) == 1) {
                for (int u = 0; u < kUsersEach; ++u) {
                    const std::string name = "p" + std::to_string(p) + "u" + std::to_string(u);
                    // Widening byte by byte is right because these names are plain ASCII, where a
                    // byte and its UTF-16 unit have the same value.
                    const std::u16string wide(name.begin(), name.end());
                    if (AddMatrixUser(wide.c_str(), u"secret12") == 1) --failed;
                }
                LogoutAdministrator();
            }
            ::_exit(failed);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child that died of a signal has no exit status to read. The status itself is at most
        // 15 and so fits the eight bits that an exit passes on.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "adds refused in one client process";
    }
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.err();

    std::string error;
    auto store = Store::Open(db, &error);
    ASSERT_NE(store, nullptr) << error;
    std::vector<NameKey> names;
    ASSERT_EQ(store->ListUsers(&names), StoreResult::Ok);
    // 6 times 15 gives 90. Together with the search below, which finds each of the 90 expected
    // names, the number also rules out names that nobody added.
    EXPECT_EQ(names.size(), static_cast<size_t>(kProcesses * kUsersEach));
    for (int p = 0; p < kProcesses; ++p) {
        for (int u = 0; u < kUsersEach; ++u) {
            const std::string name = "p" + std::to_string(p) + "u" + std::to_string(u);
            const NameKey key = Key(std::u16string(name.begin(), name.end()));
            EXPECT_NE(std::find(names.begin(), names.end(), key), names.end()) << name;
        }
    }
}

// The whole text of a file of /proc, or empty.
std::string ProcFile(pid_t pid, const char *name) {
    // Files of /proc report a size of 0, so the text is read to its end and not by its size. Zero
    // bytes, which separate the entries of environ, stay in the string. A file that cannot be
    // opened gives an empty text, which callers must tell from a real one.
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The numbers that follow each place of text in log (such as "dropped "),
// where digits follow it.
std::vector<long> NumbersAfter(const std::string &log, const std::string &text) {
    // From "dropped 37 lines" with the text "dropped " this takes 37. A place where no digit
    // follows is passed over, so one log can be searched for words that also occur in other
    // sentences.
    std::vector<long> numbers;
    // Goes on one character after the last hit and not after its number, so places that overlap
    // are found too.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        const size_t start = at + text.size();
        size_t end = start;
        while (end < log.size() && end - start < 12 && log[end] >= '0' && log[end] <= '9') ++end;
        // The scan above stops after 12 digits, which a 64-bit long holds with room to spare, so
        // std::stol has no cause to throw on a long run of digits.
        if (end > start) numbers.push_back(std::stol(log.substr(start, end - start)));
    }
    return numbers;
}

// A sound key in a file with too wide a mode has to be refused, with the command that sets it
// right in the message.
TEST_F(ManagerProgram, KeyFileOthersCanReadIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const std::string keyFile = dir.File("key");
    std::ofstream(keyFile) << kKeyText << "\n";
    unsetenv("KORVANE_PASSWORD_KEY");
    setenv("KORVANE_PASSWORD_KEY_FILE", keyFile.c_str(), 1);
    // 0640 opens the file to the group alone and 0604 to others alone, so a check that looks at
    // one of the two classes fails on the other. setenv and the file stay the same; just the mode
    // changes between rounds.
    for (const mode_t mode : {0644, 0640, 0604}) {
        ASSERT_EQ(::chmod(keyFile.c_str(), mode), 0);
        const Result result = RunProgram({"serve", "--db", db, "--listen", FreeAddress().text()});
        EXPECT_EQ(result.code, 2) << std::oct << mode;
        EXPECT_NE(result.err.find("chmod 600"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("0123456789ABCDEF"), std::string::npos);
    }
}

// Looks at the running process from outside, through /proc, for two ways a key could be found
// after the start: the environment it was started with and a core dump.
TEST_F(ManagerProgram, KeyLeavesTheEnvironmentAndNoCoreIsDumped) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const test_net::Lease lease = FreeAddress();
    const std::array<uint8_t, 4> &ip = lease.ip();
    Program serve({"serve", "--db", db, "--listen", IpText(ip), "--hash-iterations", "1000"});
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
    // This file shows the memory in which the process received its environment. Removing a
    // variable with unsetenv() does not clear that memory, so the text disappears from here only
    // when it is overwritten.
    const std::string environment = ProcFile(serve.pid(), "environ");
    // An unreadable file would come back empty and satisfy both searches below without showing
    // anything.
    ASSERT_FALSE(environment.empty());
    EXPECT_EQ(environment.find(kKeyText), std::string::npos);
    // The key begins with 0, so this finds a variable of which even the first digit was left.
    EXPECT_EQ(environment.find("KORVANE_PASSWORD_KEY=0"), std::string::npos);
    // The key still works: it was read before it was wiped.
    ASSERT_EQ(LoginAdministrator(ip.data(), kAdminPassword, 0), 1) << MatrixGetLastError();
    ASSERT_EQ(LogoutAdministrator(), 1);
    // "Max core file size  0  0  bytes": soft and hard limit.
    std::istringstream limits(ProcFile(serve.pid(), "limits"));
    std::string line;
    std::string core;
    while (std::getline(limits, line)) {
        // rfind() with position 0 tests whether the line begins with the words. What is kept is
        // the rest of the line: soft limit, hard limit and unit, separated by blanks.
        if (line.rfind("Max core file size", 0) == 0) core = line.substr(std::strlen("Max core file size"));
    }
    std::istringstream fields(core);
    std::string soft;
    std::string hard;
    // If the line was not found, both strings stay empty and the comparisons with "0" fail, so a
    // missing line does not pass as a limit of zero.
    fields >> soft >> hard;
    // The hard limit is checked too because a process may raise its soft limit again up to the
    // hard one.
    EXPECT_EQ(soft, "0") << core;
    EXPECT_EQ(hard, "0") << core;
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.err();
}

// A write past this limit brings SIGXFSZ, whose default action ends the process. The manager has
// to live through it, answer the change with an error and go on serving what needs no room.
TEST_F(ManagerProgram, FileSizeLimitFailsChangesAndNotTheProcess) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const test_net::Lease lease = FreeAddress();
    const std::array<uint8_t, 4> &ip = lease.ip();
    // The child inherits the limit; this process keeps it for the spawn only.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Room for the shared-memory index (32 KiB) and a main file of some
    // 100 users: every change is copied into the main file at once.
    const rlimit small{48 * 1024, saved.rlim_max};
    // Lowers the soft limit alone and keeps the hard one, because a lowered hard limit could not
    // be raised again without privileges and would hold for all later tests.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Program serve({"serve", "--db", db, "--listen", IpText(ip), "--hash-iterations", "1000"});
    // Put back as soon as the program has been started with its own copy of the limit; otherwise
    // files written by this process would meet it as well.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
    ASSERT_EQ(LoginAdministrator(ip.data(), kAdminPassword, 0), 1) << MatrixGetLastError();
    int added = 0;
    int refused = 0;
    // Ends at the first refusal. The last two letters count in base 26, so i = 27 gives userbb and
    // i = 289 gives userld; no name comes twice, and a refusal cannot be one for a name that
    // exists.
    for (int i = 0; i < 290 && refused == 0; ++i) {
        const std::u16string name = u"user" + std::u16string(1, static_cast<char16_t>(u'a' + i / 26 % 26)) +
                                    std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
        if (AddMatrixUser(name.c_str(), u"secret12") == 1) {
            ++added;
        } else {
            // A status from the manager and not a lost connection: the process was alive to report
            // that its store could not take the change.
            EXPECT_EQ(MatrixGetLastError(), MANAGER_STATUS_STORE_FAILURE);
            ++refused;
        }
    }
    // At least one add went through, so the limit was met by growth and did not already stop the
    // store at its opening.
    EXPECT_GT(added, 0);
    EXPECT_EQ(refused, 1);
    // Still alive and answering.
    EXPECT_GE(GetMatrixUserList(), 1) << MatrixGetLastError();
    ASSERT_EQ(LogoutAdministrator(), 1);
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.err();
    // The operator has to learn of it as well, so the failure is also a line in the log.
    EXPECT_NE(serve.err().find("store: adding a user failed: "), std::string::npos) << serve.err();
}

// Here the log is what runs into the limit. Its lines may be lost, but neither the process nor a
// reply may be.
TEST_F(ManagerProgram, LogFileAtTheFileSizeLimitEndsNothing) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const test_net::Lease lease = FreeAddress();
    const std::array<uint8_t, 4> &ip = lease.ip();
    const std::string logFile = dir.File("manager.log");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Room for the store's files (its shared-memory file takes 32 KiB), and
    // for some 700 lines of the manager's log.
    constexpr rlim_t kLimit = 64 * 1024;
    const rlimit small{kLimit, saved.rlim_max};
    // The log file is written by the program through the stderr it is given, so the limit
    // inherited at the start applies to it just as to the store's files.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Program serve({"serve", "--db", db, "--listen", IpText(ip)}, logFile);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    const std::vector<uint8_t> probe = ProbeRequest();
    // Bounded wait for the listener: 10 s in steps of 10 ms.
    bool up = false;
    // stderr goes to a file, so serve.err() stays empty and the words "listening on" cannot be
    // waited for. A probe that is answered takes their place.
    for (int i = 0; i < 1000 && !up; ++i) {
        RawClient client(ip);
        // A new client for each try: Exchange() reads until the manager closes the connection, so
        // a client serves for one request.
        up = client.Exchange(probe).size() == PROBE_REPLY_MIN_SIZE;
        if (!up) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(up);
    int answered = 0;
    // Well above the 700 lines or so that fit, so that most of the probes are answered while the
    // log is already full.
    constexpr int kProbes = 2000;
    for (int i = 0; i < kProbes; ++i) {
        RawClient client(ip);
        answered += client.Exchange(probe).size() == PROBE_REPLY_MIN_SIZE ? 1 : 0;
    }
    EXPECT_EQ(answered, kProbes);
    // Full, later lines dropped, and the last line whole: the limit cuts
    // between lines, not within one.
    const auto size = std::filesystem::file_size(logFile);
    EXPECT_LE(size, kLimit);
    // The file must end within 640 bytes of the limit, above 64896 of 65536, which shows that it
    // stopped for want of room and not because few lines were written.
    EXPECT_GT(size, kLimit - 640);
    std::ifstream written(logFile, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    // On failure the end of the file is shown, at most 200 bytes. The minimum keeps the start
    // position from going below zero when the text is shorter than that.
    EXPECT_EQ(text.back(), '\n') << text.substr(text.size() - std::min<size_t>(text.size(), 200));
    // A login needs the store and a hash, which a probe does not, so this shows that more than the
    // simplest request still works with a full log.
    ASSERT_EQ(LoginAdministrator(ip.data(), kAdminPassword, 0), 1) << MatrixGetLastError();
    ASSERT_EQ(LogoutAdministrator(), 1);
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0);
}

// A full pipe blocks whoever writes to it. If requests wrote their lines themselves, all of them
// would stop here; the lines go through a bounded queue, and those that find it full are dropped
// and counted.
TEST_F(ManagerProgram, LogReaderThatStopsReadingHoldsNoRequestBack) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const test_net::Lease lease = FreeAddress();
    const std::array<uint8_t, 4> &ip = lease.ip();
    // A short queue, so that together with the 700 lines or so in the pipe it is full long before
    // the 3000 probes are over.
    Program serve({"serve", "--db", db, "--listen", IpText(ip), "--log-queue", "100"});
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
    // Nobody reads the log now: its pipe fills after some 700 lines.
    const std::vector<uint8_t> probe = ProbeRequest();
    int answered = 0;
    constexpr int kProbes = 3000;
    for (int i = 0; i < kProbes; ++i) {
        RawClient client(ip);
        // Nothing in this loop reads serve's stderr, and that is the condition of the test: a call
        // of WaitForError here would empty the pipe.
        answered += client.Exchange(probe).size() == PROBE_REPLY_MIN_SIZE ? 1 : 0;
    }
    EXPECT_EQ(answered, kProbes);
    // Read again: the lines that found the queue full are counted.
    EXPECT_TRUE(serve.WaitForError(" lines\n")) << serve.err().size();
    // WaitForError has read until the sentence about the dropped lines was complete, so its number
    // can be taken from the text.
    const std::vector<long> dropped = NumbersAfter(serve.err(), "dropped ");
    ASSERT_FALSE(dropped.empty()) << serve.err().size();
    EXPECT_GT(dropped.front(), 0);
    serve.Signal(SIGTERM);
    // Stopping must also work after the log was held up, with the queue's remaining lines still to
    // be written.
    EXPECT_EQ(serve.Wait(), 0);
}

// Connections that send nothing would fill the log with a line each. They are counted per address
// and written as a sum once per period.
TEST_F(ManagerProgram, ConnectionsWithoutARequestAreSummedPerPeer) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const test_net::Lease lease = FreeAddress();
    const std::array<uint8_t, 4> &ip = lease.ip();
    // A period of one second, so that the test does not have to wait long for a sum.
    Program serve({"serve", "--db", db, "--listen", IpText(ip), "--log-summary-s", "1"});
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
    // An address that nothing else in this test uses, so each line naming it comes from the
    // connections made below.
    const std::array<uint8_t, 4> source = {127, 0, 0, 15};
    constexpr int kBare = 300;
    // The client is destroyed at the end of each round, which closes the connection without a byte
    // sent.
    for (int i = 0; i < kBare; ++i) {
        RawClient client(ip, &source);
        EXPECT_TRUE(client.connected());
    }
    // One sum is enough to go on; connections counted after it are written with a later sum or at
    // the stop, which is why the numbers are added up after Wait().
    ASSERT_TRUE(serve.WaitForError("peer=127.0.0.15 without-request=")) << serve.err();
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0);
    const std::string &log = serve.err();
    // With a colon after the address a port would follow, as in a line about a single connection.
    // The sums have a blank there and do not match.
    EXPECT_EQ(log.find("peer=127.0.0.15:"), std::string::npos) << "a line per connection";
    long summed = 0;
    // The connections may fall into several periods, for example 180 in one and 120 in the next,
    // so no single number has to be 300.
    for (const long count : NumbersAfter(log, "peer=127.0.0.15 without-request=")) summed += count;
    EXPECT_EQ(summed, kBare) << log;
}

// Sends wrong logins from many addresses of a few groups and then accounts for each of them in the
// log, either by a line of its own or by the number in a group's summary, while the log as a whole
// stays small.
TEST_F(ManagerProgram, RefusedLoginsAreLoggedAsCountedBurstsPerGroup) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const test_net::Lease lease = FreeAddress();
    const std::array<uint8_t, 4> &ip = lease.ip();
    const std::string logFile = dir.File("manager.log");
    Program serve({"serve", "--db", db, "--listen", IpText(ip), "--peer-prefix", "24", "--log", logFile});
    // Bounded wait for the listener (its line goes to the file): 10 s in
    // steps of 10 ms.
    bool up = false;
    for (int i = 0; i < 1000 && !up; ++i) {
        RawClient client(ip);
        up = client.Exchange(ProbeRequest()).size() == PROBE_REPLY_MIN_SIZE;
        if (!up) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(up) << serve.err();
    // Spread guessing: 4 groups of 25 addresses, 1200 wrong logins.
    constexpr int kGroups = 4;
    // 300 for each of the 4 groups, so each of a group's 25 addresses comes 12 times.
    constexpr int kAttempts = 1200;
    const auto began = std::chrono::steady_clock::now();
    // Built once and sent each time: the request does not depend on the address or the session.
    const std::vector<uint8_t> guess = LoginRequest(TestKey(), u"guess-pw");
    int refused = 0;
    for (int i = 0; i < kAttempts; ++i) {
        const std::array<uint8_t, 4> source = {127, 0, static_cast<uint8_t>(30 + i % kGroups),
                                               static_cast<uint8_t>(1 + i / kGroups % 25)};
        RawClient client(ip, &source);
        const std::vector<uint8_t> reply = client.Exchange(guess);
        // A reply of another size has no status to read at that place; -1 is none of the three
        // refusals, so the count would come out short.
        const int status = reply.size() == LOGIN_REPLY_MIN_SIZE ? reply[LOGIN_REPLY_STATUS] : -1;
        // Any of the three counts, because which one comes depends on how many failures the
        // manager has seen and on how busy its hashing is at that moment.
        refused += status == MANAGER_STATUS_LOGIN_REFUSED || status == MANAGER_STATUS_BUSY ||
                   status == MANAGER_STATUS_LOGIN_DELAYED;
    }
    // The number of lines allowed below grows with the time the attempts took, so a slow machine
    // does not fail the test.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    serve.Signal(SIGTERM);
    ASSERT_EQ(serve.Wait(), 0) << serve.err();
    EXPECT_EQ(refused, kAttempts);
    std::ifstream file(logFile, std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Every refused login is there: a line of its own or counted in a burst.
    std::vector<std::string> lines;
    std::istringstream split(log);
    // The bound on the lines keeps the loop finite whatever the log holds.
    for (std::string line; lines.size() < 100000 && std::getline(split, line);) lines.push_back(line);
    long counted = 0;
    long full = 0;
    for (int g = 0; g < kGroups; ++g) {
        // The dot at the end belongs to the search: without it the text would also match addresses
        // whose third number merely begins with the same digits.
        const std::string group = "127.0." + std::to_string(30 + g) + ".";
        const std::string summary = " more refused logins from " + group + "0/24 in the last 10 s";
        long mine = 0;
        for (const std::string &line : lines) {
            mine +=
                line.find(" peer=" + group) != std::string::npos && line.find(" command=login ") != std::string::npos;
            const size_t at = line.find(summary);
            // The time at the start of a line ends with "Z ", and the number follows it. In "...Z
            // 37 more refused logins from ..." the summary text begins with the blank after 37, so
            // the characters from count + 2 up to at are exactly "37".
            const size_t count = line.find("Z ");
            // The last condition asks for at least one character between the time and the text,
            // since std::stol throws on an empty string.
            if (at != std::string::npos && count != std::string::npos && count + 2 < at) {
                counted += std::stol(line.substr(count + 2, at - count - 2));
            }
        }
        // One line in full per group and summary period (10 s), not per attempt.
        EXPECT_LE(mine, seconds.count() / 10 + 2) << group << "\n" << log;
        EXPECT_NE(log.find(summary), std::string::npos) << log;
        full += mine;
    }
    // Nothing lost and nothing counted twice: the lines in full and the numbers in the summaries
    // must add up to all 1200 attempts.
    EXPECT_EQ(full + counted, kAttempts) << log;
    // Per group and period one full line and one summary, with 640 bytes allowed for each, and
    // 4096 for all other lines. For 20 s that is 4 * 4 * 2 * 640 + 4096 = 24576 bytes, however
    // many logins were refused.
    EXPECT_LT(log.size(), static_cast<size_t>(kGroups * (seconds.count() / 10 + 2) * 2 * 640 + 4096));
}

// The whole text of a file, or empty.
std::string FileText(const std::string &path) {
    // A file that does not exist gives an empty text and no error, so a test can call this
    // repeatedly while it waits for a log to appear.
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Follows one log through its limit and a rotation: request lines up to the limit, one notice, the
// administrator's login still logged, then a new file that takes request lines again.
TEST_F(ManagerProgram, RequestLinesStopAtTheLogFileLimitAndStartAgainAtAReopen) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const test_net::Lease lease = FreeAddress();
    const std::array<uint8_t, 4> &ip = lease.ip();
    const std::string logFile = dir.File("manager.log");
    constexpr size_t kMaxBytes = 8192;
    Program serve({"serve", "--db", db, "--listen", IpText(ip), "--hash-iterations", "1000", "--log", logFile,
                   "--log-max-bytes", std::to_string(kMaxBytes)});
    const std::vector<uint8_t> probe = ProbeRequest();
    // Probes until the listener answers (10 s in steps of 10 ms), then 400
    // more: about four times what the limit lets in.
    int answered = 0;
    for (int i = 0; i < 1000 && answered == 0; ++i) {
        RawClient client(ip);
        // The comparison gives 0 or 1, so the loop ends with answered at 1 and the 400 probes
        // after it bring it to 401.
        answered += client.Exchange(probe).size() == PROBE_REPLY_MIN_SIZE;
        if (answered == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(answered, 1) << serve.err();
    for (int i = 0; i < 400; ++i) {
        RawClient client(ip);
        answered += client.Exchange(probe).size() == PROBE_REPLY_MIN_SIZE;
    }
    EXPECT_EQ(answered, 401);
    // A trusted administrator's login is logged past the limit.
    ASSERT_EQ(LoginAdministrator(ip.data(), kAdminPassword, 0), 1) << MatrixGetLastError();
    ASSERT_EQ(LogoutAdministrator(), 1);
    const std::string notice = "log: request lines stop here, the log file holds ";
    std::string first;
    // The reply to a login can arrive before its line is in the file, so the file is read again
    // every 10 ms, for 2 s at most.
    for (int i = 0; i < 200 && first.find("command=login status=1 ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
        first = FileText(logFile);
    }
    // What comes after the limit, the notice and the login's line, may take it past 8192 bytes;
    // two times 640 leaves room for both and for little more.
    EXPECT_LT(first.size(), kMaxBytes + 2 * 640) << first;
    const size_t stopped = first.find(notice);
    ASSERT_NE(stopped, std::string::npos) << first;
    // The search starts one character after the first notice. A notice for each suppressed line
    // would fill the file just as the lines would have.
    EXPECT_EQ(first.find(notice, stopped + 1), std::string::npos) << "said once";
    EXPECT_NE(first.find("command=login status=1 ", stopped), std::string::npos) << first;
    // The logout came from the same administrator, but its line is an ordinary request line, so it
    // must not follow the notice.
    EXPECT_EQ(first.find("command=logout", stopped), std::string::npos) << "a request line after the stop";
    // A reopened file takes request lines again.
    ASSERT_EQ(::rename(logFile.c_str(), (logFile + ".1").c_str()), 0);
    // Until this signal the program goes on writing to the renamed file it has open. It then opens
    // the old name anew, so what is read from logFile afterwards cannot be a line from before.
    serve.Signal(SIGHUP);
    std::string second;
    for (int i = 0; i < 500 && second.find("command=probe") == std::string::npos; ++i) {
        // A fresh probe in each round, because one that arrives before the reopening is not logged
        // and would be waited for in vain.
        RawClient client(ip);
        client.Exchange(probe);
        std::this_thread::sleep_for(10ms);
        second = FileText(logFile);
    }
    EXPECT_NE(second.find("command=probe"), std::string::npos) << second;
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.err();
    // The line about the stop names signal 15, which is SIGTERM, and belongs in the new file.
    EXPECT_NE(FileText(logFile).find("signal 15"), std::string::npos) << FileText(logFile);
}

// The other reason for request lines to stop: too little room on the filesystem. Here it holds
// from the first request on.
TEST_F(ManagerProgram, RequestLinesStopBelowTheFreeSpaceFloor) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const test_net::Lease lease = FreeAddress();
    const std::array<uint8_t, 4> &ip = lease.ip();
    const std::string logFile = dir.File("manager.log");
    // A floor of 4 EiB: no filesystem here has that much free.
    Program serve(
        {"serve", "--db", db, "--listen", IpText(ip), "--log", logFile, "--log-min-free-bytes", "4611686018427387904"});
    int answered = 0;
    for (int i = 0; i < 1000 && answered < 20; ++i) {
        RawClient client(ip);
        // Failed tries wait 10 ms and do not count, so the start of the program and the 20 probes
        // share one loop.
        const bool up = client.Exchange(ProbeRequest()).size() == PROBE_REPLY_MIN_SIZE;
        answered += up;
        if (!up) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(answered, 20) << serve.err();
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.err();
    const std::string log = FileText(logFile);
    // The lines about the start and the stop are no request lines and are written below the floor
    // too; an operator can see from them that the program ran and why its requests are missing.
    EXPECT_NE(log.find("listening on"), std::string::npos) << log;
    EXPECT_NE(log.find("log: request lines stop here, its filesystem has "), std::string::npos) << log;
    EXPECT_EQ(log.find("command=probe"), std::string::npos) << log;
    EXPECT_NE(log.find("signal 15"), std::string::npos) << log;
}

// The command line is right and the file is a store, so the refusal comes from opening it and ends
// with 1. It has to happen at the start and not at the first change.
TEST_F(ManagerProgram, ServeRefusesAStoreItCannotWrite) {
    // File modes do not bind root, so the refusal cannot be brought about there.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes a read-only file all the same";
    }
    ASSERT_NO_FATAL_FAILURE(Init());
    ASSERT_EQ(::chmod(db.c_str(), 0400), 0);
    const Result result = RunProgram({"serve", "--db", db, "--listen", FreeAddress().text()});
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find("cannot serve the store"), std::string::npos) << result.err;
}

}  // namespace

namespace {

using namespace mgr;
using namespace std::chrono_literals;

// The same fixture under a second suite name and with nothing added, so the tests that protect the
// store file can be selected on their own.
class ManagerStoreGuard : public ManagerProgram {};

// Two managers on one store would each act on their own view of it. The second must stop and name
// the process that holds the store, and the hold must end with that process.
TEST_F(ManagerStoreGuard, SecondServeOnTheSameStoreIsRefusedNamingThePid) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const test_net::Lease firstAddress = FreeAddress();
    Program first({"serve", "--db", db, "--listen", firstAddress.text()});
    ASSERT_TRUE(first.WaitForError("listening on")) << first.err();
    // Given another address than the first, so that the refusal can come from the store and not
    // from an address in use.
    const Result second = RunProgram({"serve", "--db", db, "--listen", FreeAddress().text()});
    EXPECT_EQ(second.code, 1);
    EXPECT_NE(second.err.find("in use by another korvane-manager serve, PID " + std::to_string(first.pid())),
              std::string::npos)
        << second.err;
    // The lock is the store file's own: nothing is left beside it.
    EXPECT_FALSE(std::filesystem::exists(db + ".lock"));
    // Editing the server list beside a running serve stays allowed (the
    // serve does it).
    EXPECT_EQ(RunProgram({"servers", "add", "--db", db, "matrix-a", "1", "2"}).code, 0);
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(), 0) << first.err();
    // Once the first has stopped, the lock is free again.
    const test_net::Lease againAddress = FreeAddress();
    // No clearing up is done between the two: the lock goes with the process that held it.
    Program again({"serve", "--db", db, "--listen", againAddress.text()});
    EXPECT_TRUE(again.WaitForError("listening on")) << again.err();
    again.Signal(SIGTERM);
    EXPECT_EQ(again.Wait(), 0);
}

// Another name of the store file: a hard link beside it, or the file bound
// over an empty file by a bind mount. Empty where this machine refuses to
// make one (mounting needs privileges a test may not have).
class OtherName {
public:
    // Both ways lead to the same file under a different path, which is what a guard that goes by
    // path would miss.
    OtherName(const std::string &store, const std::string &name, bool bind) : name_(name), bind_(bind) {
        if (!bind) {
            made_ = ::link(store.c_str(), name.c_str()) == 0;
            return;
        }
        // A bind mount of a file needs an existing file as its target, so an empty one is made
        // first; the mount then covers it.
        std::ofstream(name).flush();
        made_ = ::mount(store.c_str(), name.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~OtherName() {
        // Unmounting has to come before the removal, since a name that is still a mount point may
        // not be removable. MNT_DETACH takes it away even if something still has it open. Removing
        // a hard link takes away that name alone and leaves the store.
        if (bind_ && made_) ::umount2(name_.c_str(), MNT_DETACH);
        ::unlink(name_.c_str());
    }
    // A copy would unmount and remove the same name a second time when it is destroyed.
    OtherName(const OtherName &) = delete;
    OtherName &operator=(const OtherName &) = delete;
    bool made() const { return made_; }

private:
    std::string name_;
    bool bind_;
    bool made_ = false;
};

// Goes by the file and not by its name: with one serve running on db, commands that reach the same
// file by a hard link or a bind mount must be refused. Afterwards the first manager takes 200
// changes, and the store is checked for having kept them all.
TEST_F(ManagerStoreGuard, SecondServeThroughAnotherNameOfTheStoreIsRefused) {
    for (const bool bind : {false, true}) {
        SCOPED_TRACE(bind ? "bind mount" : "hard link");
        db = dir.File(bind ? "bound-store.db" : "linked-store.db");
        ASSERT_NO_FATAL_FAILURE(Init());
        // Declared before the programs of the round and so destroyed after them, when nothing uses
        // the name any more.
        const OtherName other(db, dir.File(bind ? "bound.db" : "hard.db"), bind);
        if (!other.made()) {
            // A hard link within one directory needs no privileges, so its failure ends the test;
            // a refused mount is a property of the machine and skips that round.
            ASSERT_TRUE(bind) << "cannot make a hard link: " << std::strerror(errno);
            std::printf("skipping the bind mount, which this machine refuses: %s\n", std::strerror(errno));
            continue;
        }
        const test_net::Lease lease = FreeAddress();
        const std::array<uint8_t, 4> &ip = lease.ip();
        Program first({"serve", "--db", db, "--listen", IpText(ip), "--hash-iterations", "1000"});
        ASSERT_TRUE(first.WaitForError("listening on")) << first.err();
        const std::string otherName = dir.File(bind ? "bound.db" : "hard.db");
        for (const auto &command : std::vector<std::vector<std::string>>{
                 {"serve", "--db", otherName, "--listen", FreeAddress().text()},
                 {"admin-password", "--db", otherName, "--new-password-file", passwordFile}}) {
            const Result second = RunProgram(command);
            EXPECT_EQ(second.code, 1) << command.front();
            // The PID is that of the serve started under the other name, which shows that the
            // holder was found through the file itself.
            EXPECT_NE(second.err.find("in use by another korvane-manager serve, PID " + std::to_string(first.pid())),
                      std::string::npos)
                << second.err;
        }
        ASSERT_EQ(LoginAdministrator(ip.data(), kAdminPassword, 0), 1) << MatrixGetLastError();
        constexpr int kAdds = 200;
        int acknowledged = 0;
        for (int u = 0; u < kAdds; ++u) {
            const std::string name = "u" + std::to_string(u);
            const std::u16string wide(name.begin(), name.end());
            acknowledged += AddMatrixUser(wide.c_str(), u"secret12") == 1 ? 1 : 0;
        }
        LogoutAdministrator();
        // The refused commands must not have disturbed the manager that holds the store.
        EXPECT_EQ(acknowledged, kAdds);
        first.Signal(SIGTERM);
        EXPECT_EQ(first.Wait(), 0) << first.err();
        // Run after the manager has stopped, on the file alone: the integrity of the store and,
        // below, the number of users in it.
        const Result check = RunProgram({"check", "--db", db});
        EXPECT_EQ(check.code, 0) << check.out << check.err;
        std::string error;
        auto store = Store::Open(db, &error);
        ASSERT_NE(store, nullptr) << error;
        std::vector<NameKey> names;
        ASSERT_EQ(store->ListUsers(&names), StoreResult::Ok);
        EXPECT_EQ(names.size(), static_cast<size_t>(kAdds));
    }
}

// A start that is refused because of what the path leads to must also clean up after itself, or
// rather make nothing: no lock, log or socket beside the name it was given.
TEST_F(ManagerStoreGuard, RefusedStartsLeaveNoFileBesideTheStore) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const std::string link = dir.File("link.db");
    // The link leads to a sound store, so it is refused for being a link and not for what is
    // behind it.
    ASSERT_EQ(::symlink(db.c_str(), link.c_str()), 0);
    const std::string fifo = dir.File("fifo.db");
    // Opening a FIFO for reading waits for a writer, and there is none here. A program that opened
    // it in the plain way would hang and give -1 from RunProgram.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char *what;
        std::string store;
        const char *says;
    };
    const Case cases[] = {
        {"symbolic link", link, "is a symbolic link"},
        {"FIFO", fifo, "is no regular file"},
    };
    for (const Case &c : cases) {
        for (const char *command : {"serve", "admin-password"}) {
            const Result refused =
                std::string(command) == "serve"
                    ? RunProgram({"serve", "--db", c.store, "--listen", FreeAddress().text()})
                    : RunProgram({"admin-password", "--db", c.store, "--new-password-file", passwordFile});
            EXPECT_EQ(refused.code, 1) << c.what << " " << command;
            EXPECT_NE(refused.err.find(c.says), std::string::npos) << c.what << " " << command << ": " << refused.err;
        }
    }
    std::vector<std::string> files;
    // File("") gives the directory's path with a slash at the end, which names the directory
    // itself.
    for (const auto &entry : std::filesystem::directory_iterator(dir.File(""))) {
        files.push_back(entry.path().filename().string());
    }
    // The order in which a directory is read is not fixed, so the names are sorted before they are
    // compared.
    std::sort(files.begin(), files.end());
    // The exact list and not a search for certain names, so any further file fails. admin-password
    // is the password file from SetUp.
    EXPECT_EQ(files, (std::vector<std::string>{"admin-password", "fifo.db", "link.db", "store.db"}));
}

// Changes one byte of the stored name text in the store file (the first
// place it stands: the table's row, not its index).
void DamageName(const std::string &path, const std::string &name) {
    std::string bytes;
    {
        // The inner block closes the file before it is opened again for writing under the same
        // name.
        std::ifstream file(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(file), {});
    }
    std::string units;
    // Names are stored as big-endian UTF-16, so each ASCII letter is preceded by a zero byte:
    // "Xa17" becomes 00 58 00 61 00 31 00 37.
    for (char ch : name) {
        units += '\0';
        units += ch;
    }
    const size_t at = bytes.find(units);
    ASSERT_NE(at, std::string::npos);
    // at is the zero byte of the first unit and at + 1 its letter, so Xa17 turns into Ya17. The
    // file keeps its length and structure; just the row and its index no longer agree.
    bytes[at + 1] = 'Y';
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Values that SQLite stores without complaint but the manager has no meaning for. Both check and
// serve must refuse the store and name the row, so that an operator can find it.
TEST_F(ManagerStoreGuard, RowsOutOfDomainAreRefusedNamingThem) {
    struct Case {
        const char *what;
        const char *sql;
        const char *named;
    };
    // The two levels differ in kind: 7 is a number outside the range, 'x' is no number at all. x''
    // is a blob of length zero.
    const Case cases[] = {
        {"a level of 7", "UPDATE rights SET level = 7", "at position 0 has level 7, outside 0 to 2"},
        {"a level as text", "UPDATE rights SET level = 'x'", "has level 'x', outside 0 to 2"},
        {"an empty user name", "UPDATE users SET name = x''", "has an empty name"},
        {"an empty server name", "UPDATE servers SET name = x''", "server row 1 has an empty name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new store for each case, named by the case's index, so that one wrong value is not
        // reported together with the one before it.
        db = dir.File(std::string("domain-") + std::to_string(&c - cases) + ".db");
        ASSERT_NO_FATAL_FAILURE(Init());
        ASSERT_EQ(RunProgram({"servers", "add", "--db", db, "matrix-a", "1", "2"}).code, 0);
        {
            // The inner block ends the store's life before the file is opened a second time below.
            std::string error;
            auto store = Store::Open(db, &error);
            ASSERT_NE(store, nullptr) << error;
            // No login for this user follows, so any text will do as the hash.
            ASSERT_EQ(store->AddUser(Key(u"alice"), "hash", 295), StoreResult::Ok);
            // One row of rights with a level that is allowed. The UPDATE statements have no WHERE,
            // so with a single row it is clear which one the message must name: position 0.
            const std::vector<RightsRow> rows = {RightsRow{{1, 0, 0, 0, 0, 0, 0, 0}, 2}};
            ASSERT_EQ(store->ReplaceRights(Key(u"alice"), rows), StoreResult::Ok);
        }
        // A plain connection goes past the checks of the Store class, which would be in the way of
        // writing such values.
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        // EXPECT and not ASSERT, so that the connection is closed even when the statement fails.
        EXPECT_EQ(sqlite3_exec(raw, c.sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
        sqlite3_close(raw);
        const Result check = RunProgram({"check", "--db", db});
        EXPECT_EQ(check.code, 1) << check.out;
        EXPECT_NE(check.err.find(c.named), std::string::npos) << check.err;
        // A serve that started would hand these values to its clients, so it looks at the rows
        // before it listens.
        const Result serve = RunProgram({"serve", "--db", db, "--listen", FreeAddress().text()});
        EXPECT_EQ(serve.code, 1);
        EXPECT_NE(serve.err.find(c.named), std::string::npos) << serve.err;
    }
}

TEST_F(ManagerStoreGuard, DamagedStoreIsRefusedWithSqliteWordsAndTheWayToRecover) {
    ASSERT_NO_FATAL_FAILURE(Init());
    ASSERT_EQ(RunProgram({"servers", "add", "--db", db, "Xa17", "1", "2"}).code, 0);
    // The check passes before the damage, so what it reports afterwards comes from the one changed
    // byte.
    const Result sound = RunProgram({"check", "--db", db});
    EXPECT_EQ(sound.code, 0) << sound.err;
    EXPECT_EQ(sound.out, db + ": ok\n");
    ASSERT_NO_FATAL_FAILURE(DamageName(db, "Xa17"));
    // The damage is inside a row: the file opens, the list reads, and only
    // the integrity check sees it.
    const Result listed = RunProgram({"servers", "list", "--db", db});
    // The list reads the row and so shows the changed name. It succeeds, which is why reading a
    // store is no proof that it is sound.
    EXPECT_EQ(listed.out, "Ya17\t1\t2\n") << listed.err;
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"check", "--db", db},
          std::vector<std::string>{"serve", "--db", db, "--listen", FreeAddress().text()}}) {
        const Result damaged = RunProgram(command);
        EXPECT_EQ(damaged.code, 1) << command[0];
        // The message has to serve an operator: what is wrong, SQLite's own finding that a row has
        // no entry in the index, and the two ways on, recovering the file or going back to a
        // backup.
        for (const char *words : {"is damaged", "missing from index", ".recover", "korvane-manager backup"}) {
            EXPECT_NE(damaged.err.find(words), std::string::npos) << command[0] << ": " << words << "\n" << damaged.err;
        }
        // The damage must be found before the listener opens, so that no client is served from
        // such a store.
        EXPECT_EQ(damaged.err.find("listening on"), std::string::npos);
    }
}

// The copy is made between two adds, so its contents show the moment it was taken: alice is in it
// and bob is not.
TEST_F(ManagerStoreGuard, BackupCopiesTheStoreWhileServeRuns) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const test_net::Lease lease = FreeAddress();
    const std::array<uint8_t, 4> &ip = lease.ip();
    Program serve({"serve", "--db", db, "--listen", IpText(ip), "--hash-iterations", "1000"});
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
    ASSERT_EQ(LoginAdministrator(ip.data(), kAdminPassword, 0), 1) << MatrixGetLastError();
    ASSERT_EQ(AddMatrixUser(u"alice", u"secret12"), 1);
    const std::string copy = dir.File("copy.db");
    const Result backup = RunProgram({"backup", "--db", db, "--to", copy});
    EXPECT_EQ(backup.code, 0) << backup.err;
    EXPECT_EQ(RunProgram({"backup", "--db", db, "--to", copy}).code, 1);  // never over a file
    // The manager goes on serving, and the copy is a store of its own.
    ASSERT_EQ(AddMatrixUser(u"bob", u"secret34"), 1) << MatrixGetLastError();
    ASSERT_EQ(LogoutAdministrator(), 1);
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0);
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    // The copy holds the same password hashes as the store, so it is for its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(RunProgram({"check", "--db", copy}).code, 0);
    std::string error;
    // Opened like any store, without the files of the original beside it.
    auto store = Store::Open(copy, &error);
    ASSERT_NE(store, nullptr) << error;
    std::vector<NameKey> names;
    ASSERT_EQ(store->ListUsers(&names), StoreResult::Ok);
    EXPECT_EQ(names, std::vector<NameKey>{Key(u"alice")});
}

// Each of these paths can be opened but holds no key file. The message must name the kind of the
// path, which helps more than a complaint about the key's digits.
TEST_F(ManagerProgram, KeyFileThatIsNoRegularFileIsRefusedAtOnce) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const std::string fifo = dir.File("key-fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.File("key-folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    struct Case {
        std::string path;
        const char *kind;
    };
    const Case cases[] = {{fifo, "is a FIFO"}, {folder, "is a directory"}, {"/dev/null", "is a device"}};
    // Just the file variable may be set, or the program would refuse the double setting before it
    // looked at the path.
    unsetenv("KORVANE_PASSWORD_KEY");
    for (const Case &c : cases) {
        // setenv() copies the text, so the variable does not depend on the life of the case's
        // string.
        setenv("KORVANE_PASSWORD_KEY_FILE", c.path.c_str(), 1);
        // A FIFO without a writer would hang a blocking read: the program
        // must end on its own (RunProgram waits 30 s at most).
        const Result result = RunProgram({"serve", "--db", db, "--listen", FreeAddress().text()});
        // 2, as for the other unusable key settings.
        EXPECT_EQ(result.code, 2) << c.path;
        EXPECT_NE(result.err.find(c.kind), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("must be a regular file"), std::string::npos) << result.err;
    }
}

// The files korvane-manager is given that would hold it or be trusted: a
// FIFO without a writer or reader, a directory, a device, a file past its
// limit and a symbolic link where it writes. Each is refused at once
// (RunProgram waits 30 s at most), naming the file and its kind, and
// nothing is written through a link.
TEST_F(ManagerProgram, HostileFilesAreRefusedAtOnceNamingTheirKind) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.File("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string sparse = dir.File("sparse");
    std::ofstream(sparse).close();
    // Sets the length to 1 MiB without writing anything, so the file takes next to no room and
    // still lies far above the limit of 4096 bytes.
    ASSERT_EQ(::truncate(sparse.c_str(), 1 << 20), 0);
    const std::string victim = dir.File("victim");
    std::ofstream(victim) << "kept\n";
    const std::string link = dir.File("link");
    // The target holds a known text; if a program wrote through the link, the text read back at
    // the end would differ.
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    const std::string dangling = dir.File("dangling");
    // A link to a name that does not exist. Creating a file through it would make that name, so
    // its absence is checked at the end.
    ASSERT_EQ(::symlink(dir.File("nothing-here").c_str(), dangling.c_str()), 0);
    const test_net::Lease lease = FreeAddress();
    const test_net::Lease upstream = FreeAddress();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    const std::string fresh = dir.File("fresh.db");
    // The grouping follows what is done with the file: read as a password, written as a log,
    // written as a backup. The expected texts differ in form between them, so each case carries
    // its own, with the path in it.
    const std::vector<Case> cases = {
        {{"init", "--db", fresh, "--admin-password-file", fifo}, 1, fifo + " is a FIFO"},
        {{"init", "--db", fresh, "--admin-password-file", folder}, 1, folder + " is a directory"},
        {{"init", "--db", fresh, "--admin-password-file", "/dev/zero"}, 1, "/dev/zero is a device"},
        {{"init", "--db", fresh, "--admin-password-file", sparse}, 1, sparse + " is longer than 4096 bytes"},
        {{"admin-password", "--db", db, "--new-password-file", fifo}, 1, fifo + " is a FIFO"},
        {{"serve", "--db", db, "--listen", lease.text(), "--log", link}, 1, link + ": it is a symbolic link"},
        {{"serve", "--db", db, "--listen", lease.text(), "--log", fifo}, 1, fifo + ": it is a FIFO"},
        {{"serve", "--db", db, "--listen", lease.text(), "--log", "/dev/null"}, 1, "/dev/null: it is a device"},
        {{"proxy", "--listen", lease.text(), "--upstream", upstream.text(), "--log", link},
         1,
         link + ": it is a symbolic link"},
        {{"backup", "--db", db, "--to", dangling}, 1, dangling + " is a symbolic link"},
        {{"backup", "--db", db, "--to", link}, 1, link + " is a symbolic link"},
    };
    for (const Case &c : cases) {
        const Result result = RunProgram(c.args);
        EXPECT_EQ(result.code, c.code) << c.args.front() << " " << c.args.back() << ": " << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    }
    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept\n");
    struct stat info {};
    // Neither the target of the dangling link nor the store of the refused init may have come into
    // being.
    EXPECT_NE(::stat(dir.File("nothing-here").c_str(), &info), 0);
    EXPECT_NE(::stat(fresh.c_str(), &info), 0);
    // A key file far past a key's size is named so, not "no usable key".
    unsetenv("KORVANE_PASSWORD_KEY");
    // With mode 0600 the permissions are in order, and the size is what is left to refuse.
    ASSERT_EQ(::chmod(sparse.c_str(), 0600), 0);
    setenv("KORVANE_PASSWORD_KEY_FILE", sparse.c_str(), 1);
    const Result bigKey = RunProgram({"serve", "--db", db, "--listen", lease.text()});
    // A problem with the key setting gives 2, where the same file used as a password file above
    // gave 1.
    EXPECT_EQ(bigKey.code, 2) << bigKey.err;
    EXPECT_NE(bigKey.err.find(sparse + " (KORVANE_PASSWORD_KEY_FILE) is longer than 4096 bytes"), std::string::npos)
        << bigKey.err;
}

// An existing log file keeps no permission of its group or others beyond
// what a new one gets (0640 for serve's log, 0600 for the proxy's records).
TEST_F(ManagerProgram, AnExistingLogFileIsKeptToTheModeOfANewOne) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const test_net::Lease lease = FreeAddress();
    const test_net::Lease upstream = FreeAddress();
    const std::string log = dir.File("manager.log");
    const std::string records = dir.File("records.log");
    struct Case {
        std::string path;
        std::vector<std::string> args;
        mode_t mode;
    };
    // From 0666 the serve's log must come down to 0640, losing the group's write permission and
    // all of the others' permissions; the proxy's records lose the group's read permission too.
    const Case cases[] = {
        {log, {"serve", "--db", db, "--listen", lease.text(), "--log", log}, 0640},
        {records, {"proxy", "--listen", lease.text(), "--upstream", upstream.text(), "--log", records}, 0600},
    };
    for (const Case &c : cases) {
        // The file exists before the program starts and is open to everybody, so the mode given
        // when a file is created has no effect on it.
        std::ofstream(c.path) << "older line\n";
        ASSERT_EQ(::chmod(c.path.c_str(), 0666), 0);
        Program program(c.args);
        // Bounded wait (2 s in steps of 10 ms) for the program to open it.
        for (int i = 0; i < 200; ++i) {
            struct stat info {};
            // Any change of the mode ends the wait; whether it is the right one is checked after
            // the program has ended.
            if (::stat(c.path.c_str(), &info) == 0 && (info.st_mode & 0777) != 0666) break;
            ::poll(nullptr, 0, 10);
        }
        program.Signal(SIGTERM);
        // The exit code is left aside, since this test is about the file. Waiting matters all the
        // same: the mode is read when the program can no longer change it.
        program.Wait();
        struct stat info {};
        ASSERT_EQ(::stat(c.path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, c.mode) << c.path << ": " << program.err();
    }
}

// A key that is no sound triple-DES key is served (the tools hold the same
// one) but said at the start, with why; a sound key draws no such line.
TEST_F(ManagerProgram, AWeakKeyIsWarnedOfAtStart) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const std::string warning = "warning: the password key is weak: ";
    struct Case {
        std::string key;
        std::string why;
    };
    const Case cases[] = {
        {std::string(48, '0'), "the key is all zero"},
        {"0123456789abcdef0123456789abcdee89abcdef01234567", "its first two 8-byte parts are equal"},
        {kKeyText, ""},
    };
    for (const Case &c : cases) {
        setenv("KORVANE_PASSWORD_KEY", c.key.c_str(), 1);
        const test_net::Lease lease = FreeAddress();
        Program serve({"serve", "--db", db, "--listen", lease.text()});
        // The listener's line follows the key's (bounded: 20 s).
        EXPECT_TRUE(serve.WaitForError("listening")) << serve.err();
        serve.Signal(SIGTERM);
        EXPECT_EQ(serve.Wait(), 0) << serve.err();
        const bool warned = serve.err().find(warning + c.why) != std::string::npos;
        EXPECT_EQ(warned, !c.why.empty()) << serve.err();
        // The line before looks for the warning with its reason, this one for the warning with any
        // reason, so a sound key must not draw a warning for a cause that the table does not list.
        EXPECT_EQ(serve.err().find(warning) != std::string::npos, !c.why.empty()) << serve.err();
    }
}

// Needs neither a store nor a key, so no Init() here. Both spellings of the option must print the
// same text.
TEST_F(ManagerProgram, VersionIsPrinted) {
    const Result version = RunProgram({"--version"});
    EXPECT_EQ(version.code, 0) << version.err;
    // rfind() with position 0 finds the words only at the very start of the output.
    EXPECT_EQ(version.out.rfind("korvane-manager ", 0), 0u) << version.out;
    EXPECT_NE(version.out.find('.'), std::string::npos) << version.out;
    // With the schema version of the stores it makes and takes.
    EXPECT_NE(version.out.find("(store schema " + std::to_string(STORE_SCHEMA_VERSION) + ")"), std::string::npos)
        << version.out;
    const Result shortForm = RunProgram({"-V"});
    EXPECT_EQ(shortForm.code, 0) << shortForm.err;
    EXPECT_EQ(shortForm.out, version.out);
}

}  // namespace
