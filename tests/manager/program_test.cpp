// The korvane-manager program as an operator runs it: init, servers, serve
// with the key setting, a library session through it, and a clean stop on
// SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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

class ManagerProgram : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(passwordFile) << "adminpw1\n";
        ASSERT_EQ(::chmod(passwordFile.c_str(), 0600), 0);
        UseTestKey();
    }

    void Init() {
        const Result init =
            RunProgram({"init", "--db", db, "--admin-password-file", passwordFile, "--hash-iterations", "1000"});
        ASSERT_EQ(init.code, 0) << init.err;
    }

    TempDir dir;
    std::string db = dir.File("store.db");
    std::string passwordFile = dir.File("admin-password");
};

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
    EXPECT_EQ(RunProgram({}).code, 2);
    EXPECT_EQ(RunProgram({"serve", "--db", db}).code, 2);  // --listen missing
}

TEST_F(ManagerProgram, InitAndServerList) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const Result again = RunProgram({"init", "--db", db, "--admin-password-file", passwordFile});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("exists"), std::string::npos) << again.err;

    std::ofstream(dir.File("short")) << "abc\n";
    EXPECT_EQ(RunProgram({"init", "--db", dir.File("other.db"), "--admin-password-file", dir.File("short")}).code, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.File("other.db")));

    EXPECT_EQ(RunProgram({"servers", "add", "--db", db, "matrix-a", "10", "4294967295"}).code, 0);
    EXPECT_EQ(RunProgram({"servers", "add", "--db", db, "Z\xC3\xBCrich", "0", "7"}).code, 0);
    EXPECT_EQ(RunProgram({"servers", "add", "--db", db, "matrix-a", "1", "2"}).code, 1);
    EXPECT_EQ(RunProgram({"servers", "add", "--db", db, "sixteen-units-xx", "1", "2"}).code, 2);
    EXPECT_EQ(RunProgram({"servers", "remove", "--db", db, "nothing"}).code, 1);
    Result list = RunProgram({"servers", "list", "--db", db});
    EXPECT_EQ(list.code, 0);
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
        ADD_FAILURE() << "cannot read the store " << db << ": " << error;
        return false;
    }
    const std::vector<uint8_t> bytes = PasswordBytes(password);
    return VerifyPassword(stored, bytes.data(), bytes.size());
}

TEST_F(ManagerProgram, AdminPasswordChangesTheStoredPasswordOnly) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const std::string next = dir.File("next-password");
    std::ofstream(next) << "n\xC3\xA9wpass22\n";
    ASSERT_EQ(::chmod(next.c_str(), 0600), 0);
    const Result changed =
        RunProgram({"admin-password", "--db", db, "--new-password-file", next, "--hash-iterations", "1000"});
    ASSERT_EQ(changed.code, 0) << changed.err;
    EXPECT_TRUE(StoreTakes(db, u"n\u00E9wpass22"));
    EXPECT_FALSE(StoreTakes(db, u"adminpw1"));

    // Refusals leave the password as it is.
    std::ofstream(dir.File("short")) << "abcde\n";
    std::ofstream(dir.File("long")) << "sixteen-units-xx\n";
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
        EXPECT_TRUE(StoreTakes(db, u"n\u00E9wpass22")) << c.what;
    }
    EXPECT_EQ(RunProgram({"admin-password", "--db", db}).code, 2);  // --new-password-file missing
}

TEST_F(ManagerProgram, AdminPasswordOfAServedStoreIsChangedByItsServe) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const std::string next = dir.File("next-password");
    std::ofstream(next) << "newpass22\n";
    ASSERT_EQ(::chmod(next.c_str(), 0600), 0);
    const test_net::Lease lease = FreeAddress();
    Program serve({"serve", "--db", db, "--listen", lease.text(), "--hash-iterations", "1000"});
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
    const Result changed =
        RunProgram({"admin-password", "--db", db, "--new-password-file", next, "--hash-iterations", "1000"});
    EXPECT_EQ(changed.code, 0) << changed.err;
    EXPECT_EQ(changed.out, "changed the administrator's password of " + db + "\n");
    // The running manager's next logins take the new password only.
    EXPECT_EQ(LoginAdministrator(lease.ip().data(), kAdminPassword, 0), 0);
    ASSERT_EQ(LoginAdministrator(lease.ip().data(), u"newpass22", 0), 1) << MatrixGetLastError();
    EXPECT_EQ(LogoutAdministrator(), 1);
    EXPECT_TRUE(serve.WaitForError("control: admin-password by ")) << serve.err();
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.err();
    EXPECT_TRUE(StoreTakes(db, u"newpass22"));
    EXPECT_FALSE(StoreTakes(db, u"adminpw1"));
}

TEST_F(ManagerProgram, StoreCommandsOnAServedStoreGiveWhatTheyGiveOffline) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const std::string next = dir.File("next-password");
    std::ofstream(next) << "newpass22\n";
    ASSERT_EQ(::chmod(next.c_str(), 0600), 0);
    const std::string copy = dir.File("copy.db");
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
    std::filesystem::copy_file(db, start);
    auto round = [&] {
        std::vector<Result> results;
        for (const std::vector<std::string> &command : commands) {
            results.push_back(RunProgram(command));
        }
        // The copy is a sound store of its own, of the moment it was made.
        results.push_back(RunProgram({"servers", "list", "--db", copy}));
        results.push_back(RunProgram({"check", "--db", copy}));
        for (const char *suffix : {"", ".lock"}) {
            std::filesystem::remove(copy + suffix);
        }
        return results;
    };
    const test_net::Lease lease = FreeAddress();
    Program serve({"serve", "--db", db, "--listen", lease.text(), "--hash-iterations", "1000"});
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
    const std::vector<Result> served = round();
    EXPECT_TRUE(serve.WaitForError("control: servers list by ")) << serve.err();
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.err();
    EXPECT_TRUE(StoreTakes(db, u"newpass22"));
    std::filesystem::remove(db);
    std::filesystem::copy_file(start, db);
    const std::vector<Result> offline = round();
    ASSERT_EQ(served.size(), offline.size());
    for (size_t i = 0; i < served.size(); ++i) {
        const std::string what = i < commands.size() ? commands[i][0] + " " + commands[i][1] : "the copy";
        EXPECT_EQ(served[i].code, offline[i].code) << i << ": " << what << "\n" << served[i].err;
        EXPECT_EQ(served[i].out, offline[i].out) << i << ": " << what;
        EXPECT_EQ(served[i].err, offline[i].err) << i << ": " << what;
    }
    // What they give, as the operator sees it.
    const std::vector<int> codes = {0, 1, 0, 2, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    for (size_t i = 0; i < codes.size() && i < offline.size(); ++i) {
        EXPECT_EQ(offline[i].code, codes[i]) << i << "\n" << offline[i].err;
    }
    EXPECT_EQ(offline[6].out, "matrix-a\t10\t4294967295\n");
    EXPECT_EQ(offline[7].out, db + ": ok\n");
    EXPECT_EQ(offline[8].out, "copied " + db + " to " + copy + "\n");
    EXPECT_NE(offline[9].err.find("the file exists already"), std::string::npos) << offline[9].err;
    EXPECT_EQ(offline[12].out, "matrix-a\t10\t4294967295\n");
    EXPECT_TRUE(StoreTakes(db, u"newpass22"));
}

// A reader of another process on a served store (a Python sqlite3
// connection holding a read transaction, the sqlite3 shell doing the same)
// is refused, so it holds no snapshot that keeps a commit in the
// write-ahead log: with the log removed and the manager killed, every
// acknowledged change is in the store.
TEST_F(ManagerProgram, OutsideReaderIsRefusedAndNoAcknowledgedChangeIsLeftInTheLog) {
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
    const Reader readers[] = {
        {"python", "/usr/bin/python3", {"-c", kPythonReader}, 1},
        {"sqlite3 shell", "/usr/bin/sqlite3", {"-bail"}, 5},  // SQLITE_BUSY
    };
    for (const Reader &r : readers) {
        if (!std::filesystem::exists(r.program)) {
            ADD_FAILURE() << r.program << " is missing (scripts/deps.sh installs it)";
            continue;
        }
        const std::string store = dir.File("reader-" + std::to_string(&r - readers) + ".db");
        const Result init =
            RunProgram({"init", "--db", store, "--admin-password-file", passwordFile, "--hash-iterations", "1000"});
        ASSERT_EQ(init.code, 0) << init.err;
        const test_net::Lease lease = FreeAddress();
        Program serve({"serve", "--db", store, "--listen", lease.text(), "--hash-iterations", "1000"});
        ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
        ASSERT_EQ(LoginAdministrator(lease.ip().data(), kAdminPassword, 0), 1) << MatrixGetLastError();
        ASSERT_EQ(AddMatrixUser(u"user0", u"secret12"), 1) << MatrixGetLastError();
        std::vector<std::string> arguments = r.arguments;
        if (std::string(r.what) == "python") {
            arguments.push_back(store);
        } else {
            arguments.insert(arguments.end(), {store, "BEGIN", "SELECT count(*) FROM users", ".print reader: holding",
                                               ".shell sleep 20"});
        }
        Program reader(arguments, "", r.program);
        EXPECT_FALSE(reader.WaitForError("reader: holding")) << r.what << " holds a read transaction";
        // Changes made while the reader is there, or tries to be.
        std::vector<NameKey> acknowledged = {Key(u"user0")};
        for (const std::u16string name : {u"user1", u"user2", u"user3"}) {
            EXPECT_EQ(AddMatrixUser(name.c_str(), u"secret12"), 1) << r.what << ": " << MatrixGetLastError();
            acknowledged.push_back(Key(name));
        }
        LogoutAdministrator();
        ASSERT_TRUE(::unlink((store + "-wal").c_str()) == 0 || errno == ENOENT);
        serve.Signal(SIGKILL);
        EXPECT_EQ(serve.Wait(), -1);
        reader.Signal(SIGKILL);
        EXPECT_EQ(reader.Wait(), r.refusedCode) << r.what;
        EXPECT_NE(reader.err().find("database is locked"), std::string::npos) << r.what << ": " << reader.err();
        std::string error;
        auto left = Store::Open(store, &error);
        ASSERT_NE(left, nullptr) << error;
        std::vector<NameKey> names;
        ASSERT_EQ(left->ListUsers(&names), StoreResult::Ok);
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
    ASSERT_EQ(::lstat(socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    // Others may pass through the folder, as through /var/lib.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    auto asNobody = [&](const std::string &name) {
        Program command({"--reuid=65534", "--regid=65534", "--clear-groups", KORVANE_MANAGER_PATH, "servers", "add",
                         "--db", db, name, "1", "2"},
                        "", "/usr/bin/setpriv");
        const int code = command.Wait();
        return Result{code, command.out(), command.err()};
    };
    const Result byMode = asNobody("intruder1");
    EXPECT_EQ(byMode.code, 1) << byMode.err;
    EXPECT_NE(byMode.err.find("Permission denied"), std::string::npos) << byMode.err;
    ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);
    const Result byCheck = asNobody("intruder2");
    EXPECT_EQ(byCheck.code, 1) << byCheck.err;
    EXPECT_NE(byCheck.err.find("not from"), std::string::npos) << byCheck.err;
    EXPECT_NE(byCheck.err.find("uid 65534"), std::string::npos) << byCheck.err;
    EXPECT_TRUE(serve.WaitForError("control: refused a request of ")) << serve.err();
    const Result listed = RunProgram({"servers", "list", "--db", db});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, "");
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.err();
    EXPECT_NE(::lstat(socketPath.c_str(), &info), 0);  // removed at the stop
}

TEST_F(ManagerProgram, ServeRefusesToStartWithoutAUsableKey) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const std::string keyFile = dir.File("key");
    std::ofstream(keyFile) << "  " << kKeyText << "\n";
    ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
    struct Case {
        const char *what;
        const char *key;
        const char *file;
    };
    const Case cases[] = {
        {"neither set", nullptr, nullptr},
        {"both set", kKeyText, keyFile.c_str()},
        {"47 digits", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF012", nullptr},
        {"not hex", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF012X", nullptr},
        {"missing file", nullptr, "/nonexistent/korvane-key"},
    };
    for (const Case &c : cases) {
        c.key != nullptr ? setenv("KORVANE_PASSWORD_KEY", c.key, 1) : unsetenv("KORVANE_PASSWORD_KEY");
        c.file != nullptr ? setenv("KORVANE_PASSWORD_KEY_FILE", c.file, 1) : unsetenv("KORVANE_PASSWORD_KEY_FILE");
        const Result result = RunProgram({"serve", "--db", db, "--listen", FreeAddress().text()});
        EXPECT_EQ(result.code, 2) << c.what;
        EXPECT_NE(result.err.find("KORVANE_PASSWORD_KEY"), std::string::npos) << c.what;
        EXPECT_EQ(result.err.find("0123456789ABCDEF"), std::string::npos) << c.what;  // the key is never shown
    }
}

TEST_F(ManagerProgram, ServesTheLibraryAndStopsCleanlyOnSigterm) {
    ASSERT_NO_FATAL_FAILURE(Init());
    ASSERT_EQ(RunProgram({"servers", "add", "--db", db, "matrix-a", "10", "20"}).code, 0);
    // The key comes from a file this time.
    const std::string keyFile = dir.File("key");
    std::ofstream(keyFile) << kKeyText << "\n";
    ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
    unsetenv("KORVANE_PASSWORD_KEY");
    setenv("KORVANE_PASSWORD_KEY_FILE", keyFile.c_str(), 1);
    const test_net::Lease lease = FreeAddress();
    const std::array<uint8_t, 4> &ip = lease.ip();
    Program serve(
        {"serve", "--db", db, "--listen", IpText(ip), "--hash-iterations", "1000", "--version-bytes", "6.0.0.5"});
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();

    UseTestKey();  // the library reads the same key from the variable
    ASSERT_EQ(LoginAdministrator(ip.data(), kAdminPassword, 0), 1) << MatrixGetLastError();
    char16_t version[16] = {};
    uint32_t capacity = 16;
    ASSERT_EQ(GetMgrVersion(version, &capacity), 1);
    EXPECT_EQ(std::u16string(version), u"6.0.0.5");
    ASSERT_EQ(AddMatrixUser(u"alice", u"secret12"), 1);
    ASSERT_EQ(GetMatrixServerList(), 1);
    auto *server = static_cast<ServerNode *>(GetMatrixListHead(LIST_SERVERS));
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->record.value1, 10u);  // little-endian machine: the number given
    EXPECT_EQ(server->record.value2, 20u);
    EXPECT_EQ(DeleteMatrixUser(u"nobody"), 0);
    EXPECT_EQ(MatrixGetLastError(), MANAGER_STATUS_NO_SUCH_USER);
    ASSERT_EQ(LogoutAdministrator(), 1);

    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.err();
    // One line per request: time, peer, command, status, duration; no secret.
    const std::string &log = serve.err();
    for (const char *line : {"command=probe status=1", "command=login status=1", "command=add status=1",
                             "command=list status=1", "command=delete status=19", "command=logout status=1"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_NE(log.find("peer=127."), std::string::npos) << log;
    EXPECT_NE(log.find(" ms="), std::string::npos) << log;
    for (const char *secret : {"adminpw1", "secret12", "0123456789ABCDEF", "pbkdf2"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }

    // The store the program left behind holds the user, and only a hash.
    std::string error;
    auto store = Store::Open(db, &error);
    ASSERT_NE(store, nullptr) << error;
    std::string hash;
    ASSERT_EQ(store->UserPasswordHash(Key(u"alice"), &hash), StoreResult::Ok);
    const std::vector<uint8_t> bytes = PasswordBytes(u"secret12");
    EXPECT_TRUE(VerifyPassword(hash, bytes.data(), bytes.size()));
}

TEST_F(ManagerProgram, InjectedFaultAndOldVersionFromTheCommandLine) {
    ASSERT_NO_FATAL_FAILURE(Init());
    struct Case {
        std::vector<std::string> options;
        int32_t error;
    };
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
        LoginAdministrator(ip.data(), kAdminPassword, 0);
        EXPECT_EQ(MatrixGetLastError(), c.error) << c.options[1];
        serve.Signal(SIGINT);
        EXPECT_EQ(serve.Wait(), 0) << serve.err();
    }
    EXPECT_EQ(RunProgram({"serve", "--db", db, "--listen", FreeAddress().text(), "--inject", "sometimes"}).code, 2);
    EXPECT_EQ(RunProgram({"serve", "--db", db, "--listen", FreeAddress().text(), "--inject", "delay@nothing"}).code, 2);
    EXPECT_EQ(RunProgram({"serve", "--db", db, "--listen", "300.0.0.1"}).code, 2);
}

TEST_F(ManagerProgram, AcknowledgedChangesSurviveKillNine) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const test_net::Lease lease = FreeAddress();
    const std::array<uint8_t, 4> &ip = lease.ip();
    Program serve({"serve", "--db", db, "--listen", IpText(ip), "--hash-iterations", "1000"});
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
    ASSERT_EQ(LoginAdministrator(ip.data(), kAdminPassword, 0), 1) << MatrixGetLastError();
    ASSERT_EQ(AddMatrixUser(u"alice", u"secret12"), 1);
    RightsEntry entry = {{0, 0, 0, 0, 0, 0, 0, 7}, 2, 0};
    ASSERT_EQ(AssignMatrixUserPermissions(u"alice", &entry, 1), 1);
    ASSERT_EQ(AddMatrixUser(u"bob", u"secret34"), 1);
    ASSERT_EQ(UpdateMatrixUser(u"bob", u"robert", nullptr), 1);
    // No chance to flush or checkpoint: the process dies on the spot.
    serve.Signal(SIGKILL);
    EXPECT_EQ(serve.Wait(), -1);

    std::string error;
    auto store = Store::Open(db, &error);
    ASSERT_NE(store, nullptr) << error;
    std::vector<NameKey> names;
    ASSERT_EQ(store->ListUsers(&names), StoreResult::Ok);
    EXPECT_EQ(names, (std::vector<NameKey>{Key(u"alice"), Key(u"robert")}));
    std::vector<RightsRow> rows;
    ASSERT_EQ(store->GetRights(Key(u"alice"), &rows), StoreResult::Ok);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].level, 2);
}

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
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int failed = kUsersEach;
            if (LoginAdministrator(ip.data(), kAdminPassword, 0) == 1) {
                for (int u = 0; u < kUsersEach; ++u) {
                    const std::string name = "p" + std::to_string(p) + "u" + std::to_string(u);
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
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The numbers that follow each place of text in log (such as "dropped "),
// where digits follow it.
std::vector<long> NumbersAfter(const std::string &log, const std::string &text) {
    std::vector<long> numbers;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        const size_t start = at + text.size();
        size_t end = start;
        while (end < log.size() && end - start < 12 && log[end] >= '0' && log[end] <= '9') ++end;
        if (end > start) numbers.push_back(std::stol(log.substr(start, end - start)));
    }
    return numbers;
}

TEST_F(ManagerProgram, KeyFileOthersCanReadIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const std::string keyFile = dir.File("key");
    std::ofstream(keyFile) << kKeyText << "\n";
    unsetenv("KORVANE_PASSWORD_KEY");
    setenv("KORVANE_PASSWORD_KEY_FILE", keyFile.c_str(), 1);
    for (const mode_t mode : {0644, 0640, 0604}) {
        ASSERT_EQ(::chmod(keyFile.c_str(), mode), 0);
        const Result result = RunProgram({"serve", "--db", db, "--listen", FreeAddress().text()});
        EXPECT_EQ(result.code, 2) << std::oct << mode;
        EXPECT_NE(result.err.find("chmod 600"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("0123456789ABCDEF"), std::string::npos);
    }
}

TEST_F(ManagerProgram, KeyLeavesTheEnvironmentAndNoCoreIsDumped) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const test_net::Lease lease = FreeAddress();
    const std::array<uint8_t, 4> &ip = lease.ip();
    Program serve({"serve", "--db", db, "--listen", IpText(ip), "--hash-iterations", "1000"});
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
    const std::string environment = ProcFile(serve.pid(), "environ");
    ASSERT_FALSE(environment.empty());
    EXPECT_EQ(environment.find(kKeyText), std::string::npos);
    EXPECT_EQ(environment.find("KORVANE_PASSWORD_KEY=0"), std::string::npos);
    // The key still works: it was read before it was wiped.
    ASSERT_EQ(LoginAdministrator(ip.data(), kAdminPassword, 0), 1) << MatrixGetLastError();
    ASSERT_EQ(LogoutAdministrator(), 1);
    // "Max core file size  0  0  bytes": soft and hard limit.
    std::istringstream limits(ProcFile(serve.pid(), "limits"));
    std::string line;
    std::string core;
    while (std::getline(limits, line)) {
        if (line.rfind("Max core file size", 0) == 0) core = line.substr(std::strlen("Max core file size"));
    }
    std::istringstream fields(core);
    std::string soft;
    std::string hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0") << core;
    EXPECT_EQ(hard, "0") << core;
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.err();
}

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
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Program serve({"serve", "--db", db, "--listen", IpText(ip), "--hash-iterations", "1000"});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
    ASSERT_EQ(LoginAdministrator(ip.data(), kAdminPassword, 0), 1) << MatrixGetLastError();
    int added = 0;
    int refused = 0;
    for (int i = 0; i < 290 && refused == 0; ++i) {
        const std::u16string name = u"user" + std::u16string(1, static_cast<char16_t>(u'a' + i / 26 % 26)) +
                                    std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
        if (AddMatrixUser(name.c_str(), u"secret12") == 1) {
            ++added;
        } else {
            EXPECT_EQ(MatrixGetLastError(), MANAGER_STATUS_STORE_FAILURE);
            ++refused;
        }
    }
    EXPECT_GT(added, 0);
    EXPECT_EQ(refused, 1);
    // Still alive and answering.
    EXPECT_GE(GetMatrixUserList(), 1) << MatrixGetLastError();
    ASSERT_EQ(LogoutAdministrator(), 1);
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.err();
    EXPECT_NE(serve.err().find("store: adding a user failed: "), std::string::npos) << serve.err();
}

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
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Program serve({"serve", "--db", db, "--listen", IpText(ip)}, logFile);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    const std::vector<uint8_t> probe = ProbeRequest();
    // Bounded wait for the listener: 10 s in steps of 10 ms.
    bool up = false;
    for (int i = 0; i < 1000 && !up; ++i) {
        RawClient client(ip);
        up = client.Exchange(probe).size() == PROBE_REPLY_MIN_SIZE;
        if (!up) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(up);
    int answered = 0;
    constexpr int kProbes = 2000;
    for (int i = 0; i < kProbes; ++i) {
        RawClient client(ip);
        answered += client.Exchange(probe).size() == PROBE_REPLY_MIN_SIZE ? 1 : 0;
    }
    EXPECT_EQ(answered, kProbes);
    EXPECT_EQ(std::filesystem::file_size(logFile), kLimit);  // full: later lines were dropped
    ASSERT_EQ(LoginAdministrator(ip.data(), kAdminPassword, 0), 1) << MatrixGetLastError();
    ASSERT_EQ(LogoutAdministrator(), 1);
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0);
}

TEST_F(ManagerProgram, LogReaderThatStopsReadingHoldsNoRequestBack) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const test_net::Lease lease = FreeAddress();
    const std::array<uint8_t, 4> &ip = lease.ip();
    Program serve({"serve", "--db", db, "--listen", IpText(ip), "--log-queue", "100"});
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
    // Nobody reads the log now: its pipe fills after some 700 lines.
    const std::vector<uint8_t> probe = ProbeRequest();
    int answered = 0;
    constexpr int kProbes = 3000;
    for (int i = 0; i < kProbes; ++i) {
        RawClient client(ip);
        answered += client.Exchange(probe).size() == PROBE_REPLY_MIN_SIZE ? 1 : 0;
    }
    EXPECT_EQ(answered, kProbes);
    // Read again: the lines that found the queue full are counted.
    EXPECT_TRUE(serve.WaitForError(" lines\n")) << serve.err().size();
    const std::vector<long> dropped = NumbersAfter(serve.err(), "dropped ");
    ASSERT_FALSE(dropped.empty()) << serve.err().size();
    EXPECT_GT(dropped.front(), 0);
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0);
}

TEST_F(ManagerProgram, ConnectionsWithoutARequestAreSummedPerPeer) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const test_net::Lease lease = FreeAddress();
    const std::array<uint8_t, 4> &ip = lease.ip();
    Program serve({"serve", "--db", db, "--listen", IpText(ip), "--log-summary-s", "1"});
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
    const std::array<uint8_t, 4> source = {127, 0, 0, 15};
    constexpr int kBare = 300;
    for (int i = 0; i < kBare; ++i) {
        RawClient client(ip, &source);
        EXPECT_TRUE(client.connected());
    }
    ASSERT_TRUE(serve.WaitForError("peer=127.0.0.15 without-request=")) << serve.err();
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0);
    const std::string &log = serve.err();
    EXPECT_EQ(log.find("peer=127.0.0.15:"), std::string::npos) << "a line per connection";
    long summed = 0;
    for (const long count : NumbersAfter(log, "peer=127.0.0.15 without-request=")) summed += count;
    EXPECT_EQ(summed, kBare) << log;
}

TEST_F(ManagerProgram, ServeRefusesAStoreItCannotWrite) {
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

class ManagerStoreGuard : public ManagerProgram {};

TEST_F(ManagerStoreGuard, SecondServeOnTheSameStoreIsRefusedNamingThePid) {
    ASSERT_NO_FATAL_FAILURE(Init());
    const test_net::Lease firstAddress = FreeAddress();
    Program first({"serve", "--db", db, "--listen", firstAddress.text()});
    ASSERT_TRUE(first.WaitForError("listening on")) << first.err();
    const Result second = RunProgram({"serve", "--db", db, "--listen", FreeAddress().text()});
    EXPECT_EQ(second.code, 1);
    EXPECT_NE(second.err.find("in use by another korvane-manager serve, PID " + std::to_string(first.pid())),
              std::string::npos)
        << second.err;
    std::ifstream lockFile(db + ".lock");
    long written = 0;
    lockFile >> written;
    EXPECT_EQ(written, first.pid());
    // Editing the server list beside a running serve stays allowed (the
    // serve does it).
    EXPECT_EQ(RunProgram({"servers", "add", "--db", db, "matrix-a", "1", "2"}).code, 0);
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(), 0) << first.err();
    // Once the first has stopped, the lock is free again.
    const test_net::Lease againAddress = FreeAddress();
    Program again({"serve", "--db", db, "--listen", againAddress.text()});
    EXPECT_TRUE(again.WaitForError("listening on")) << again.err();
    again.Signal(SIGTERM);
    EXPECT_EQ(again.Wait(), 0);
}

// Changes one byte of the stored name text in the store file (the first
// place it stands: the table's row, not its index).
void DamageName(const std::string &path, const std::string &name) {
    std::string bytes;
    {
        std::ifstream file(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(file), {});
    }
    std::string units;
    for (char ch : name) {
        units += '\0';
        units += ch;
    }
    const size_t at = bytes.find(units);
    ASSERT_NE(at, std::string::npos);
    bytes[at + 1] = 'Y';
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(ManagerStoreGuard, DamagedStoreIsRefusedWithSqliteWordsAndTheWayToRecover) {
    ASSERT_NO_FATAL_FAILURE(Init());
    ASSERT_EQ(RunProgram({"servers", "add", "--db", db, "Xa17", "1", "2"}).code, 0);
    const Result sound = RunProgram({"check", "--db", db});
    EXPECT_EQ(sound.code, 0) << sound.err;
    EXPECT_EQ(sound.out, db + ": ok\n");
    ASSERT_NO_FATAL_FAILURE(DamageName(db, "Xa17"));
    // The damage is inside a row: the file opens, the list reads, and only
    // the integrity check sees it.
    const Result listed = RunProgram({"servers", "list", "--db", db});
    EXPECT_EQ(listed.out, "Ya17\t1\t2\n") << listed.err;
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"check", "--db", db},
          std::vector<std::string>{"serve", "--db", db, "--listen", FreeAddress().text()}}) {
        const Result damaged = RunProgram(command);
        EXPECT_EQ(damaged.code, 1) << command[0];
        for (const char *words : {"is damaged", "missing from index", ".recover", "korvane-manager backup"}) {
            EXPECT_NE(damaged.err.find(words), std::string::npos) << command[0] << ": " << words << "\n" << damaged.err;
        }
        EXPECT_EQ(damaged.err.find("listening on"), std::string::npos);
    }
}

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
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(RunProgram({"check", "--db", copy}).code, 0);
    std::string error;
    auto store = Store::Open(copy, &error);
    ASSERT_NE(store, nullptr) << error;
    std::vector<NameKey> names;
    ASSERT_EQ(store->ListUsers(&names), StoreResult::Ok);
    EXPECT_EQ(names, std::vector<NameKey>{Key(u"alice")});
}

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
    unsetenv("KORVANE_PASSWORD_KEY");
    for (const Case &c : cases) {
        setenv("KORVANE_PASSWORD_KEY_FILE", c.path.c_str(), 1);
        // A FIFO without a writer would hang a blocking read: the program
        // must end on its own (RunProgram waits 30 s at most).
        const Result result = RunProgram({"serve", "--db", db, "--listen", FreeAddress().text()});
        EXPECT_EQ(result.code, 2) << c.path;
        EXPECT_NE(result.err.find(c.kind), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("must be a regular file"), std::string::npos) << result.err;
    }
}

TEST_F(ManagerProgram, VersionIsPrinted) {
    const Result version = RunProgram({"--version"});
    EXPECT_EQ(version.code, 0) << version.err;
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
