// korvane-manager under attack from one host: each attacker on a loopback
// source address of its own, and the real administrator on another, who
// must still be served. Also the store's faults as an operator meets them.
#include <sqlite3.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "korvane/korvane.h"
#include "manager_harness.h"

namespace {

using namespace mgr;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Ip = std::array<uint8_t, 4>;

constexpr Ip kAdminSource = {127, 0, 0, 1};

int LoginStatus(const Bytes &reply) {
    return reply.size() == LOGIN_REPLY_MIN_SIZE ? reply[LOGIN_REPLY_STATUS] : -1;
}

Address SessionOf(const Bytes &loginReply) {
    Address session{};
    if (loginReply.size() == LOGIN_REPLY_MIN_SIZE) {
        std::memcpy(session.data(), loginReply.data() + FRAME_RECEIVER, ADDRESS_SIZE);
    }
    return session;
}

// A list without entries carries a status byte; one with entries was served.
int ListStatus(const Bytes &reply) {
    if (reply.size() == LIST_STATUS + 1) {
        return reply[LIST_STATUS];
    }
    return reply.size() > LIST_ENTRIES ? MANAGER_STATUS_OK : -1;
}

// The real administrator from its own address: logs in and lists the users,
// each reply within the client's wait. True when both were served.
bool AdministratorServed(const Ip &manager, int waitSeconds, const Ip &source = kAdminSource) {
    RawClient login(manager, &source, waitSeconds);
    const Bytes reply = login.Exchange(LoginRequest(TestKey(), kAdminPassword));
    if (LoginStatus(reply) != MANAGER_STATUS_OK) {
        return false;
    }
    RawClient list(manager, &source, waitSeconds);
    return ListStatus(list.Exchange(UserListRequest(SessionOf(reply)))) == MANAGER_STATUS_OK;
}

// Raises the soft descriptor limit to the hard one, for the floods.
void AllowDescriptors(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

class ManagerAttack : public ::testing::Test {
protected:
    void SetUp() override {
        UseTestKey();
        std::string error;
        store = Store::CreateInMemory(HashOf(kAdminPassword), &error);
        ASSERT_NE(store, nullptr) << error;
        config = TestConfig();
    }

    void Start(ServerOptions options = {}) { ASSERT_TRUE(manager.Start(*store, config, options)); }

    std::unique_ptr<Store> store;
    ManagerConfig config;
    RunningManager manager;
};

TEST_F(ManagerAttack, SilentConnectionFloodLeavesOthersServed) {
    // One host holds far more silent connections than the manager takes and
    // keeps opening more; each new one pushes out its own oldest, never the
    // connection of another peer address.
    constexpr int kSilent = 1500;
    AllowDescriptors(kSilent + 512);
    ASSERT_NO_FATAL_FAILURE(Start());
    const Ip attacker = {127, 0, 0, 9};
    std::atomic<bool> done{false};
    std::atomic<int> opened{0};
    std::thread flood([&] {
        std::vector<std::unique_ptr<RawClient>> held;
        while (!done.load() && opened.load() < kSilent) {
            held.push_back(std::make_unique<RawClient>(manager.address(), &attacker));
            opened.fetch_add(1);
        }
        // Hold the connections until the administrator is done.
        for (int i = 0; i < 3000 && !done.load(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
    });
    for (int i = 0; i < 200 && opened.load() < 400; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    int served = 0;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        served += AdministratorServed(manager.address(), 5) ? 1 : 0;
        const Ip other = {127, 0, 0, 10};
        RawClient probe(manager.address(), &other);
        served += probe.Exchange(ProbeRequest()).size() == PROBE_REPLY_MIN_SIZE ? 1 : 0;
    }
    done.store(true);
    flood.join();
    EXPECT_GT(opened.load(), 400);
    EXPECT_EQ(served, 2 * kRounds);
}

TEST_F(ManagerAttack, LimitsCloseTheOldestConnectionOfTheBusiestPeer) {
    ServerOptions options;
    options.maxPendingPerPeer = 3;
    options.maxConnections = 5;
    options.readTimeout = 20s;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    const Ip a = {127, 0, 0, 21};
    const Ip b = {127, 0, 0, 22};
    const Ip c = {127, 0, 0, 23};
    std::vector<std::unique_ptr<RawClient>> fromA;
    const auto open = [&](const Ip &source) {
        auto client = std::make_unique<RawClient>(manager.address(), &source);
        EXPECT_TRUE(client->connected());
        std::this_thread::sleep_for(50ms);  // in the reading loop before the next
        return client;
    };
    for (int i = 0; i < 3; ++i) {
        fromA.push_back(open(a));
    }
    // The fourth of A pushes out A's first: the per-peer limit.
    fromA.push_back(open(a));
    EXPECT_TRUE(fromA[0]->ClosedWithin(2000));
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_FALSE(fromA[i]->ClosedWithin(0)) << i;
    }
    // Open: A 3, B 1, C 1. The next connection is over the limit of 5 and
    // pushes out the oldest of A, the peer with the most.
    auto fromB = open(b);
    auto firstC = open(c);
    auto secondC = open(c);
    EXPECT_TRUE(fromA[1]->ClosedWithin(2000));
    EXPECT_FALSE(fromA[2]->ClosedWithin(0));
    EXPECT_FALSE(fromB->ClosedWithin(0));
    EXPECT_FALSE(firstC->ClosedWithin(0));
    EXPECT_FALSE(secondC->ClosedWithin(0));
    // What stays is served once its request comes.
    EXPECT_EQ(fromB->Exchange(ProbeRequest()).size(), PROBE_REPLY_MIN_SIZE);
}

TEST_F(ManagerAttack, ReplayedLoginsDoNotLockTheAdministratorOut) {
    // A captured login frame logs in again at every replay: the replaying
    // address keeps at most its own share of sessions, and the table always
    // has room for another peer address.
    ASSERT_NO_FATAL_FAILURE(Start());
    const Ip replayer = {127, 0, 0, 11};
    const Bytes captured = LoginRequest(TestKey(), kAdminPassword);
    int accepted = 0;
    for (int i = 0; i < 1100; ++i) {
        RawClient client(manager.address(), &replayer);
        accepted += LoginStatus(client.Exchange(captured)) == MANAGER_STATUS_OK ? 1 : 0;
    }
    EXPECT_EQ(accepted, 1100);
    EXPECT_TRUE(AdministratorServed(manager.address(), 5));
    ASSERT_EQ(LoginAdministrator(manager.ip(), kAdminPassword, 0), 1) << MatrixGetLastError();
    EXPECT_EQ(AddMatrixUser(u"alice", u"secret12"), 1) << MatrixGetLastError();
    EXPECT_EQ(GetMatrixUserList(), 1) << MatrixGetLastError();
    EXPECT_EQ(LogoutAdministrator(), 1);
}

TEST_F(ManagerAttack, GuessingFromOneAddressDelaysOnlyThatAddress) {
    config.loginFailures = 5;
    config.loginDelayMax = 60s;
    ServerOptions options;
    options.hashThreads = 2;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    const Ip guesser = {127, 0, 0, 12};
    const Bytes guess = LoginRequest(TestKey(), u"guess-pw");
    // 32 senders guess for 4 s: failures at about 0, 1 and 3 s, and a delay
    // of 4 s from the last.
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> senders;
    const auto end = std::chrono::steady_clock::now() + 4s;
    for (int s = 0; s < 32; ++s) {
        senders.emplace_back([&] {
            for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < end; ++i) {
                RawClient client(manager.address(), &guesser);
                const int status = LoginStatus(client.Exchange(guess));
                answered.fetch_add(status > 0 ? 1 : 0);
                wrong.fetch_add(status == MANAGER_STATUS_LOGIN_REFUSED ? 1 : 0);
            }
        });
    }
    std::this_thread::sleep_for(1500ms);
    // The administrator, from another address, is served within 3 s.
    const bool administrator = AdministratorServed(manager.address(), 3);
    for (std::thread &sender : senders) {
        sender.join();
    }
    EXPECT_TRUE(administrator);
    EXPECT_GT(wrong.load(), 32);
    // Even the right password is refused from the guessing address while
    // its delay lasts.
    RawClient right(manager.address(), &guesser);
    EXPECT_EQ(LoginStatus(right.Exchange(LoginRequest(TestKey(), kAdminPassword))), MANAGER_STATUS_LOGIN_REFUSED);
    EXPECT_TRUE(AdministratorServed(manager.address(), 3));
}

TEST_F(ManagerAttack, LoginsBeyondTheHashQueueAreAnsweredBusy) {
    // A slow hash and one hash thread: of many logins at once, those that
    // find the queue full get "busy" at once; every one gets an answer.
    std::string error;
    const std::vector<uint8_t> password = PasswordBytes(kAdminPassword);
    store = Store::CreateInMemory(HashPassword(password.data(), password.size(), 400000), &error);
    ASSERT_NE(store, nullptr) << error;
    ServerOptions options;
    options.hashThreads = 1;
    options.workers = 4;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    constexpr int kLogins = 24;
    std::atomic<int> ok{0};
    std::atomic<int> busy{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kLogins; ++i) {
        clients.emplace_back([&, i] {
            const Ip source = {127, 0, 1, static_cast<uint8_t>(1 + i)};
            RawClient client(manager.address(), &source, 60);
            const int status = LoginStatus(client.Exchange(LoginRequest(TestKey(), kAdminPassword)));
            ok.fetch_add(status == MANAGER_STATUS_OK ? 1 : 0);
            busy.fetch_add(status == MANAGER_STATUS_BUSY ? 1 : 0);
        });
    }
    for (std::thread &client : clients) {
        client.join();
    }
    EXPECT_EQ(ok.load() + busy.load(), kLogins);
    EXPECT_GE(ok.load(), 1);
    EXPECT_GE(busy.load(), 1);
}

TEST_F(ManagerAttack, SessionAddressFromAnotherPeerIsNotLoggedIn) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const Ip owner = {127, 0, 0, 13};
    const Ip thief = {127, 0, 0, 14};
    RawClient login(manager.address(), &owner);
    const Bytes reply = login.Exchange(LoginRequest(TestKey(), kAdminPassword));
    ASSERT_EQ(LoginStatus(reply), MANAGER_STATUS_OK);
    const Bytes list = UserListRequest(SessionOf(reply));
    RawClient stolen(manager.address(), &thief);
    EXPECT_EQ(ListStatus(stolen.Exchange(list)), MANAGER_STATUS_NOT_LOGGED_IN);
    RawClient own(manager.address(), &owner);
    EXPECT_EQ(ListStatus(own.Exchange(list)), MANAGER_STATUS_OK);
}

class ManagerStoreFaults : public ::testing::Test {
protected:
    void SetUp() override {
        UseTestKey();
        std::filesystem::create_directory(folder);
        std::string error;
        store = Store::Create(db, HashOf(kAdminPassword), &error);
        ASSERT_NE(store, nullptr) << error;
        ASSERT_TRUE(manager.Start(*store, TestConfig()));
        ASSERT_EQ(LoginAdministrator(manager.ip(), kAdminPassword, 0), 1) << MatrixGetLastError();
    }
    void TearDown() override { LogoutAdministrator(); }

    TempDir dir;
    std::string folder = dir.File("store");
    std::string db = folder + "/store.db";
    std::unique_ptr<Store> store;
    RunningManager manager;
};

TEST_F(ManagerStoreFaults, ChangesAfterTheFolderIsRemovedAreRefused) {
    ASSERT_EQ(AddMatrixUser(u"alice", u"secret12"), 1);
    ::testing::internal::CaptureStderr();
    std::filesystem::remove_all(folder);
    // A commit now would land in files nobody can open again.
    EXPECT_EQ(AddMatrixUser(u"bob", u"secret34"), 0);
    EXPECT_EQ(MatrixGetLastError(), MANAGER_STATUS_STORE_FAILURE);
    EXPECT_EQ(DeleteMatrixUser(u"alice"), 0);
    EXPECT_EQ(MatrixGetLastError(), MANAGER_STATUS_STORE_FAILURE);
    // The same holds when another file takes the path.
    std::filesystem::create_directory(folder);
    std::string error;
    ASSERT_NE(Store::Create(db, HashOf(kAdminPassword), &error), nullptr) << error;
    EXPECT_EQ(AddMatrixUser(u"carol", u"secret56"), 0);
    EXPECT_EQ(MatrixGetLastError(), MANAGER_STATUS_STORE_FAILURE);
    LogoutAdministrator();
    manager.Stop();  // writes the log out
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("store: adding a user failed: " + db + " no longer names the store opened: the store "
                       "file was removed"),
              std::string::npos)
        << log;
}

TEST_F(ManagerStoreFaults, HeldWriteLockDelaysOnlyWrites) {
    ASSERT_EQ(AddMatrixUser(u"alice", u"secret12"), 1);
    LogoutAdministrator();
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Logins and lists read: they are served within 3 s while the lock is
    // held (a write would wait for it up to the store's busy time-out).
    EXPECT_TRUE(AdministratorServed(manager.address(), 3));
    ASSERT_EQ(LoginAdministrator(manager.ip(), kAdminPassword, 0), 1) << MatrixGetLastError();
    EXPECT_EQ(GetMatrixUserList(), 1) << MatrixGetLastError();
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    // A write waits for the lock and goes through once it is let go.
    EXPECT_EQ(AddMatrixUser(u"bob", u"secret34"), 1) << MatrixGetLastError();
    release.join();
    sqlite3_close(other);
}

}  // namespace
