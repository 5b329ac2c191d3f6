// korvane-manager as systemd runs it: the password key from a credential,
// readiness and the stop told over a notification socket, the log in a file
// that SIGHUP reopens behind logrotate, and start-up failures that name the
// file and what to do, with the manager run as a user of its own.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "korvane/korvane.h"
#include "program_harness.h"

namespace {

using namespace mgr;

constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr uid_t kNobody = 65534;
constexpr uid_t kStranger = 12345;  // owns nothing of the manager's
constexpr int kWaitMs = 20000;

// The test's own environment without the variables named in drop, with
// those of add (NAME=value) in their place.
std::vector<std::string> EnvironmentWith(const std::vector<std::string> &drop, const std::vector<std::string> &add) {
    std::vector<std::string> names = drop;
    for (const std::string &entry : add) names.push_back(entry.substr(0, entry.find('=')));
    std::vector<std::string> environment;
    for (const std::string &entry : test_process::CurrentEnvironment()) {
        if (std::find(names.begin(), names.end(), entry.substr(0, entry.find('='))) == names.end()) {
            environment.push_back(entry);
        }
    }
    environment.insert(environment.end(), add.begin(), add.end());
    return environment;
}

// The manager's environment as its unit gives it: the key from the
// credential in credentials, the notification socket at notify.
std::vector<std::string> UnitEnvironment(const std::string &credentials, const std::string &notify) {
    return EnvironmentWith({"KORVANE_PASSWORD_KEY", "KORVANE_PASSWORD_KEY_FILE"},
                           {"CREDENTIALS_DIRECTORY=" + credentials, "NOTIFY_SOCKET=" + notify});
}

// A datagram socket in the place of the service manager's: a path, or an
// abstract name starting with '@'.
class NotifySocket {
public:
    explicit NotifySocket(std::string name) : name_(std::move(name)) {
        socket_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name_.data(), std::min(name_.size(), sizeof address.sun_path - 1));
        const bool abstract = name_[0] == '@';
        if (abstract) address.sun_path[0] = '\0';
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (abstract ? 0 : 1));
        bound_ = socket_.valid() && ::bind(socket_.get(), reinterpret_cast<sockaddr *>(&address), length) == 0;
        // Another user may send to it, as to systemd's.
        if (bound_ && !abstract) ::chmod(name_.c_str(), 0777);
    }

    bool bound() const { return bound_; }
    const std::string &name() const { return name_; }

    // The next datagram within waitMs; empty when none came.
    std::string Next(int waitMs) {
        pollfd ready{socket_.get(), POLLIN, 0};
        if (::poll(&ready, 1, waitMs) <= 0) return "";
        char datagram[512];
        const ssize_t got = ::recv(socket_.get(), datagram, sizeof datagram, MSG_DONTWAIT);
        return got > 0 ? std::string(datagram, static_cast<size_t>(got)) : "";
    }

private:
    std::string name_;
    Descriptor socket_;
    bool bound_ = false;
};

std::string FileText(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Waits (at most 20 s) for the file at path to hold text.
bool WaitForFileText(const std::string &path, const std::string &text) {
    for (int slice = 0; slice < 200 && FileText(path).find(text) == std::string::npos; ++slice) {
        ::poll(nullptr, 0, 100);
    }
    return FileText(path).find(text) != std::string::npos;
}

size_t Count(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A TCP connection to the manager's port at ip: true when it is taken.
bool Connects(const std::array<uint8_t, 4> &ip) {
    Descriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(MANAGER_PORT);
    std::memcpy(&address.sin_addr, ip.data(), 4);
    return client.valid() && ::connect(client.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

// A session of the administrator through ip, begun and ended.
bool AdministratorSession(const std::array<uint8_t, 4> &ip) {
    UseTestKey();
    return LoginAdministrator(ip.data(), kAdminPassword, 0) == 1 && LogoutAdministrator() == 1;
}

void WriteFile(const std::string &path, const std::string &text, mode_t mode) {
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

class ManagerService : public ::testing::Test {
protected:
    void SetUp() override {
        UseTestKey();
        ASSERT_FALSE(dir.path().empty());
        for (const std::string &folder : {state, logs, credentials}) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
        }
        ASSERT_NO_FATAL_FAILURE(WriteFile(dir.File("admin-password"), "adminpw1\n", 0600));
        const Result init = RunProgram(
            {"init", "--db", db, "--admin-password-file", dir.File("admin-password"), "--hash-iterations", "1000"});
        ASSERT_EQ(init.code, 0) << init.err;
        // As systemd hands a credential to the service: for its user's eyes only.
        ASSERT_NO_FATAL_FAILURE(WriteFile(credentials + "/password-key", std::string(kKeyText) + "\n", 0400));
    }

    // serve as the unit starts it, with the log in the log folder.
    std::vector<std::string> UnitCommand(const std::string &address) const {
        return {"serve", "--db", db, "--log", log, "--listen", address, "--hash-iterations", "1000"};
    }

    TempDir dir;
    std::string state = dir.File("state");
    std::string logs = dir.File("logs");
    std::string credentials = dir.File("credentials");
    std::string db = state + "/store.db";
    std::string log = logs + "/manager.log";
};

TEST_F(ManagerService, RunsAsItsUnitStartsIt) {
    NotifySocket notify(dir.File("notify"));
    ASSERT_TRUE(notify.bound());
    const test_net::Lease lease = FreeAddress();
    Program serve(UnitCommand(lease.text()), "", KORVANE_MANAGER_PATH, UnitEnvironment(credentials, notify.name()));

    // Ready means connections are taken, with the key of the credential.
    ASSERT_EQ(notify.Next(kWaitMs), "READY=1") << serve.err();
    EXPECT_TRUE(Connects(lease.ip()));
    ASSERT_TRUE(AdministratorSession(lease.ip())) << MatrixGetLastError();
    ASSERT_TRUE(WaitForFileText(log, "command=logout status=1")) << FileText(log);
    struct stat made {};
    ASSERT_EQ(::stat(log.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0640u);

    // logrotate renames the file away and sends SIGHUP: a new file takes the
    // next lines, the renamed one keeps what it held.
    const std::string rotated = log + ".1";
    ASSERT_EQ(::rename(log.c_str(), rotated.c_str()), 0);
    serve.Signal(SIGHUP);
    ASSERT_TRUE(WaitForFileText(log, "reopened the log file " + log)) << FileText(rotated);
    ASSERT_TRUE(AdministratorSession(lease.ip())) << MatrixGetLastError();
    ASSERT_TRUE(WaitForFileText(log, "command=logout status=1")) << FileText(log);
    EXPECT_EQ(::stat(log.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0640u);

    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.err();
    EXPECT_EQ(notify.Next(kWaitMs), "STOPPING=1");
    EXPECT_EQ(notify.Next(0), "");  // each state once

    const std::string before = FileText(rotated);
    const std::string after = FileText(log);
    EXPECT_NE(before.find("listening on " + lease.text()), std::string::npos) << before;
    EXPECT_EQ(Count(before, "command=login status=1"), 1u) << before;
    EXPECT_EQ(before.find("reopened"), std::string::npos) << before;
    EXPECT_EQ(Count(after, "command=login status=1"), 1u) << after;
    EXPECT_NE(after.find("finishing the requests in flight"), std::string::npos) << after;
    EXPECT_NE(after.find("stopped"), std::string::npos) << after;
    // The log went to the file alone.
    EXPECT_EQ(serve.err().find("command="), std::string::npos) << serve.err();
}

TEST_F(ManagerService, ReopenThatFailsKeepsTheFileOpenedBefore) {
    const test_net::Lease lease = FreeAddress();
    Program serve(UnitCommand(lease.text()));
    ASSERT_TRUE(WaitForFileText(log, "listening on")) << serve.err();
    // The folder goes away with the file in it: the path leads nowhere.
    const std::string moved = dir.File("logs-moved");
    ASSERT_EQ(::rename(logs.c_str(), moved.c_str()), 0);
    serve.Signal(SIGHUP);
    const std::string kept = moved + "/manager.log";
    ASSERT_TRUE(WaitForFileText(kept, "cannot open the log file " + log)) << FileText(kept);
    EXPECT_NE(FileText(kept).find("the log goes on in the file opened before"), std::string::npos) << FileText(kept);
    ASSERT_TRUE(AdministratorSession(lease.ip())) << MatrixGetLastError();
    EXPECT_TRUE(WaitForFileText(kept, "command=logout status=1")) << FileText(kept);
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.err();
    EXPECT_FALSE(std::filesystem::exists(log));
}

// Readiness is told once the listener is bound, over a socket path or an
// abstract socket, and never by a manager that cannot bind.
TEST_F(ManagerService, ReadinessOnlyOnceTheListenerIsBound) {
    const std::string abstract = "@korvane-test-notify-" + std::to_string(::getpid());
    for (const std::string &name : {dir.File("notify"), abstract}) {
        NotifySocket notify(name);
        ASSERT_TRUE(notify.bound()) << name;
        const test_net::Lease lease = FreeAddress();
        {
            // The port is taken already: the bind fails and the start ends.
            Descriptor holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(MANAGER_PORT);
            std::memcpy(&address.sin_addr, lease.ip().data(), 4);
            ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            ASSERT_EQ(::listen(holder.get(), 4), 0);
            const Result refused = [&] {
                Program serve(UnitCommand(lease.text()), "", KORVANE_MANAGER_PATH, UnitEnvironment(credentials, name));
                const int code = serve.Wait();
                return Result{code, serve.out(), serve.err()};
            }();
            EXPECT_EQ(refused.code, 1) << name;
            EXPECT_NE(refused.err.find("cannot listen on " + lease.text()), std::string::npos) << refused.err;
            EXPECT_EQ(notify.Next(0), "") << name;
        }
        Program serve(UnitCommand(lease.text()), "", KORVANE_MANAGER_PATH, UnitEnvironment(credentials, name));
        ASSERT_EQ(notify.Next(kWaitMs), "READY=1") << name << serve.err();
        EXPECT_TRUE(Connects(lease.ip())) << name;
        serve.Signal(SIGTERM);
        EXPECT_EQ(serve.Wait(), 0) << serve.err();
        EXPECT_EQ(notify.Next(kWaitMs), "STOPPING=1") << name;
    }
}

TEST_F(ManagerService, NotifySocketThatIsNoSocketNameIsWarnedOfAndServingGoesOn) {
    const test_net::Lease lease = FreeAddress();
    Program serve(UnitCommand(lease.text()), "", KORVANE_MANAGER_PATH, UnitEnvironment(credentials, "relative/notify"));
    ASSERT_TRUE(serve.WaitForError("NOTIFY_SOCKET is 'relative/notify'")) << serve.err();
    ASSERT_TRUE(WaitForFileText(log, "listening on")) << serve.err();
    EXPECT_TRUE(AdministratorSession(lease.ip())) << MatrixGetLastError();
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.err();
}

// Without --log the log stays on stderr, and SIGHUP stops nothing.
TEST_F(ManagerService, HangUpWithoutALogFileIsLoggedAndServingGoesOn) {
    const test_net::Lease lease = FreeAddress();
    Program serve({"serve", "--db", db, "--listen", lease.text(), "--hash-iterations", "1000"});
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
    serve.Signal(SIGHUP);
    ASSERT_TRUE(serve.WaitForError("there is no log file to reopen")) << serve.err();
    EXPECT_TRUE(AdministratorSession(lease.ip())) << MatrixGetLastError();
    ASSERT_TRUE(serve.WaitForError("command=logout status=1")) << serve.err();
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.err();
    EXPECT_NE(serve.err().find("finishing the requests in flight"), std::string::npos) << serve.err();
}

// The proxy's records file is reopened on SIGHUP as the manager's log is.
TEST_F(ManagerService, ProxyReopensItsRecordsOnHangUp) {
    const test_net::Lease upstream = FreeAddress();
    const test_net::Lease front = FreeAddress();
    Program serve({"serve", "--db", db, "--listen", upstream.text(), "--hash-iterations", "1000"});
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
    const std::string records = logs + "/proxy.jsonl";
    NotifySocket notify(dir.File("notify"));
    ASSERT_TRUE(notify.bound());
    Program proxy({"proxy", "--listen", front.text(), "--upstream", upstream.text(), "--log", records}, "",
                  KORVANE_MANAGER_PATH, EnvironmentWith({}, {"NOTIFY_SOCKET=" + notify.name()}));
    ASSERT_EQ(notify.Next(kWaitMs), "READY=1") << proxy.err();
    ASSERT_TRUE(AdministratorSession(front.ip())) << MatrixGetLastError();
    ASSERT_TRUE(WaitForFileText(records, "MSG_ADMIN_ACK")) << FileText(records);

    const std::string rotated = records + ".1";
    ASSERT_EQ(::rename(records.c_str(), rotated.c_str()), 0);
    proxy.Signal(SIGHUP);
    ASSERT_TRUE(proxy.WaitForError("reopened the log file " + records)) << proxy.err();
    ASSERT_TRUE(AdministratorSession(front.ip())) << MatrixGetLastError();
    ASSERT_TRUE(WaitForFileText(records, "MSG_ADMIN_ACK")) << FileText(records);
    struct stat made {};
    ASSERT_EQ(::stat(records.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0600u);

    proxy.Signal(SIGTERM);
    EXPECT_EQ(proxy.Wait(), 0) << proxy.err();
    EXPECT_EQ(notify.Next(kWaitMs), "STOPPING=1");
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.err();
    // One session in each file: the records of the first stayed behind.
    EXPECT_EQ(Count(FileText(rotated), "MSG_LOGOUT"), Count(FileText(records), "MSG_LOGOUT"));
    EXPECT_GT(Count(FileText(rotated), "MSG_LOGOUT"), 0u);
}

// Start-up failures of a manager run as its own user: each ends the start
// before readiness, naming the file and the command that mends it.
class ManagerServiceUser : public ManagerService {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
        if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << kSetpriv << " is missing";
        ASSERT_NO_FATAL_FAILURE(ManagerService::SetUp());
        // The manager's user reaches the temporary folder, and owns what its
        // unit gives it: the state, the log folder and the credential.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        for (const std::string &path : {state, db, logs, credentials, credentials + "/password-key"}) {
            ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
        }
        ASSERT_EQ(::mkdir(dir.File("notify-folder").c_str(), 0755), 0);
    }

    // serve run as nobody, as the unit starts it; the notification socket
    // is read for what came before the end.
    Result RunAsNobody(const std::vector<std::string> &environment, NotifySocket &notify, std::string *told) {
        std::vector<std::string> arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", KORVANE_MANAGER_PATH};
        const std::vector<std::string> command = UnitCommand(FreeAddress().text());
        arguments.insert(arguments.end(), command.begin(), command.end());
        Program serve(arguments, "", kSetpriv, environment);
        const int code = serve.Wait();
        *told = notify.Next(0);
        return {code, serve.out(), serve.err()};
    }

    std::string notifyPath = dir.File("notify-folder/notify");
};

TEST_F(ManagerServiceUser, StartsWhenItsUserOwnsWhatItNeeds) {
    NotifySocket notify(notifyPath);
    ASSERT_TRUE(notify.bound());
    const test_net::Lease lease = FreeAddress();
    std::vector<std::string> arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", KORVANE_MANAGER_PATH};
    const std::vector<std::string> command = UnitCommand(lease.text());
    arguments.insert(arguments.end(), command.begin(), command.end());
    Program serve(arguments, "", kSetpriv, UnitEnvironment(credentials, notify.name()));
    ASSERT_EQ(notify.Next(kWaitMs), "READY=1") << serve.err();
    EXPECT_TRUE(AdministratorSession(lease.ip())) << MatrixGetLastError();
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.err();
    struct stat made {};
    ASSERT_EQ(::stat(log.c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, kNobody);
}

TEST_F(ManagerServiceUser, StartUpFailuresNameTheFileAndTheMend) {
    const std::string nobody = std::to_string(kNobody);
    const std::string key = credentials + "/password-key";
    struct Case {
        const char *what;
        std::function<void()> arrange;
        int code;
        std::vector<std::string> words;
    };
    const auto own = [](const std::string &path, uid_t uid) { ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path; };
    const std::vector<Case> cases = {
        {"the store is root's",
         [&] { own(db, 0); },
         1,
         {"the store " + db + " is owned by root (uid 0)", "uid " + nobody, "chown " + nobody + " " + db}},
        {"the store's folder is another user's",
         [&] { own(state, kStranger); },
         1,
         {"the folder " + state + " of the store", "uid " + std::to_string(kStranger),
          "chown " + nobody + " " + state}},
        {"the store cannot be read",
         [&] { ASSERT_EQ(::chmod(db.c_str(), 0200), 0); },
         1,
         {"cannot read the store " + db, "chmod 600 " + db}},
        {"there is no store",
         [&] { ASSERT_EQ(::unlink(db.c_str()), 0); },
         1,
         {"there is no store at " + db, "korvane-manager init --db " + db}},
        {"the log folder is root's",
         [&] { own(logs, 0); },
         1,
         {"cannot open the log file " + log, "may not make files in the folder " + logs,
          "chown " + nobody + " " + logs}},
        {"the log file is root's",
         [&] { ASSERT_NO_FATAL_FAILURE(WriteFile(log, "", 0644)); },
         1,
         {"cannot open the log file " + log, "owned by root (uid 0)", "chown " + nobody + " " + log}},
        {"the log folder is missing",
         [&] { ASSERT_EQ(::rmdir(logs.c_str()), 0); },
         1,
         {"the folder " + logs + " does not exist", "install -d -o " + nobody + " " + logs}},
        {"no key anywhere",
         [&] { ASSERT_EQ(::unlink(key.c_str()), 0); },
         2,
         {"KORVANE_PASSWORD_KEY ", "KORVANE_PASSWORD_KEY_FILE",
          "LoadCredential=password-key:", "$CREDENTIALS_DIRECTORY/password-key", "korvane key new"}},
        {"the credential others can read",
         [&] { ASSERT_EQ(::chmod(key.c_str(), 0644), 0); },
         2,
         {"the key file " + key + " (the credential password-key)", "chmod 600 " + key}},
        {"the credential cannot be reached",
         [&] { own(credentials, 0); },
         2,
         {"cannot read the key file " + key + " (the credential password-key): Permission denied"}},
        {"the credential holds no key",
         [&] {
             ASSERT_NO_FATAL_FAILURE(WriteFile(key, "no key\n", 0400));
             own(key, kNobody);
         },
         2,
         {"the key file " + key + " (the credential password-key) holds no usable password key"}},
    };
    const std::string original = dir.File("store-original.db");
    std::filesystem::copy_file(db, original);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the layout that starts (the test above).
        std::error_code ignored;
        std::filesystem::remove_all(state, ignored);
        std::filesystem::remove_all(logs, ignored);
        ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
        std::filesystem::copy_file(original, db);
        ASSERT_NO_FATAL_FAILURE(WriteFile(key, std::string(kKeyText) + "\n", 0400));
        for (const std::string &path : {state, db, logs, credentials, key}) own(path, kNobody);
        ASSERT_NO_FATAL_FAILURE(c.arrange());

        std::filesystem::remove(notifyPath, ignored);
        NotifySocket notify(notifyPath);
        ASSERT_TRUE(notify.bound());
        std::string told;
        const Result result = RunAsNobody(UnitEnvironment(credentials, notify.name()), notify, &told);
        EXPECT_EQ(result.code, c.code) << result.err;
        for (const std::string &word : c.words) {
            EXPECT_NE(result.err.find(word), std::string::npos) << word << "\n" << result.err;
        }
        EXPECT_EQ(told, "");  // the start ended before readiness
        EXPECT_EQ(result.err.find(kKeyText), std::string::npos);
    }
}

}  // namespace
