// Changes that arrive together are committed together: one transaction and
// one sync for the changes waiting when the writer is free, each answered
// only once that sync is done, each with its own result. A group whose sync
// fails answers every change in it with a failure and keeps none of them;
// a manager killed between a commit and its answers loses nothing it
// answered. Reads are answered while the writer waits for the disk.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/text.h"
#include "failing_vfs.h"
#include "korvane/korvane.h"
#include "manager_harness.h"
#include "program_harness.h"

namespace {

using namespace mgr;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Every wait of these tests is bounded by this; none is expected to last.
constexpr auto kBound = 20s;

std::atomic<bool> gSyncsFail{false};

// Opens a store whose connection goes through the failing VFS, which fails
// its syncs while gSyncsFail is set.
std::unique_ptr<Store> StoreOverFailingSyncs(const std::string &path) {
    static std::once_flag installed;
    std::call_once(installed, [] { failing_vfs::Install({nullptr, [] { return gSyncsFail.load(); }}, false); });
    failing_vfs::MakeDefault();
    std::string error;
    std::unique_ptr<Store> store = Store::Create(path, HashOf(kAdminPassword), &error);
    failing_vfs::RestoreDefault();
    EXPECT_NE(store, nullptr) << error;
    return store;
}

// Holds the writer in its next commit until Release, and tells the size of
// each group it commits; onGroup, when given, sees each group's size first.
class HeldWriter {
public:
    explicit HeldWriter(Store &store, std::function<void(size_t)> onGroup = {}) {
        store.SetCommitHooks({[this, onGroup](size_t changes) {
                                  if (onGroup) onGroup(changes);
                                  std::unique_lock lock(mutex_);
                                  groups_.push_back(changes);
                                  if (!holding_) return;
                                  held_ = true;
                                  changed_.notify_all();
                                  changed_.wait(lock, [&] { return !holding_; });
                              },
                              {}});
    }
    bool WaitUntilHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return held_; });
    }
    void Release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    std::vector<size_t> Groups() {
        std::lock_guard lock(mutex_);
        return groups_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = true;
    bool held_ = false;
    std::vector<size_t> groups_;
};

// Waits until count changes wait for the writer.
bool ChangesQueue(Store &store, size_t count) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (store.ChangesWaiting() < count && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    return store.ChangesWaiting() >= count;
}

std::vector<NameKey> UsersOf(Store &store) {
    std::vector<NameKey> names;
    EXPECT_EQ(store.ListUsers(&names), StoreResult::Ok);
    return names;
}

// The changes that arrive while the writer commits are one group after it;
// each keeps its own result, and a refused one takes nothing from the others.
TEST(GroupCommit, ChangesWaitingTogetherCommitTogetherEachWithItsResult) {
    TempDir dir;
    std::string error;
    std::unique_ptr<Store> store = Store::Create(dir.File("store.db"), HashOf(kAdminPassword), &error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_EQ(store->AddUser(Key(u"ann"), "h", 10), StoreResult::Ok);
    HeldWriter writer(*store);
    std::thread first([&] { EXPECT_EQ(store->AddUser(Key(u"bob"), "h", 10), StoreResult::Ok); });
    ASSERT_TRUE(writer.WaitUntilHeld());
    struct Case {
        const char *what;
        std::function<StoreResult()> change;
        StoreResult expected;
    };
    const std::vector<Case> cases = {
        {"a new user", [&] { return store->AddUser(Key(u"cat"), "h", 10); }, StoreResult::Ok},
        {"a name taken", [&] { return store->AddUser(Key(u"ann"), "h", 10); }, StoreResult::Exists},
        {"rights of a user",
         [&] {
             return store->ReplaceRights(Key(u"ann"), {RightsRow{{1}, 2}});
         },
         StoreResult::Ok},
        {"rights of nobody",
         [&] {
             return store->ReplaceRights(Key(u"zed"), {RightsRow{{1}, 2}});
         },
         StoreResult::NoSuchEntry},
        {"a server",
         [&] {
             return store->AddServer({Key(u"s"), {1, 2, 3, 4}, {5, 6, 7, 8}}, 10);
         },
         StoreResult::Ok},
    };
    std::vector<StoreResult> results(cases.size(), StoreResult::Failure);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < cases.size(); ++i) {
        clients.emplace_back([&, i] { results[i] = cases[i].change(); });
        // One at a time: the group's order is theirs.
        ASSERT_TRUE(ChangesQueue(*store, i + 1));
    }
    writer.Release();
    first.join();
    for (std::thread &client : clients) client.join();
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(results[i], cases[i].expected) << cases[i].what;
    }
    EXPECT_EQ(writer.Groups(), (std::vector<size_t>{1, cases.size()}));
    EXPECT_EQ(UsersOf(*store), (std::vector<NameKey>{Key(u"ann"), Key(u"bob"), Key(u"cat")}));
    const std::string path = dir.File("store.db");
    store.reset();
    // The file holds what was answered.
    store = Store::Open(path, &error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(UsersOf(*store), (std::vector<NameKey>{Key(u"ann"), Key(u"bob"), Key(u"cat")}));
    std::vector<RightsRow> rows;
    ASSERT_EQ(store->GetRights(Key(u"ann"), &rows), StoreResult::Ok);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].level, 2);
    std::vector<ServerRow> servers;
    ASSERT_EQ(store->ListServers(&servers), StoreResult::Ok);
    EXPECT_EQ(servers.size(), 1u);
}

// The sync that makes a group durable fails: every change of the group
// answers a failure, the store shows none of them, now or when opened
// again, and the changes after are made.
TEST(GroupCommit, AGroupWhoseSyncFailsAnswersEveryChangeFailedAndKeepsNone) {
    TempDir dir;
    const std::string path = dir.File("store.db");
    std::unique_ptr<Store> store = StoreOverFailingSyncs(path);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(store->AddUser(Key(u"ann"), "h", 10), StoreResult::Ok);
    const std::u16string names[] = {u"cat", u"dan", u"eve"};
    // bob's commit is on disk before the syncs fail; the group after it is not.
    HeldWriter writer(*store, [&](size_t changes) { gSyncsFail = changes == std::size(names); });
    std::thread first([&] { EXPECT_EQ(store->AddUser(Key(u"bob"), "h", 10), StoreResult::Ok); });
    ASSERT_TRUE(writer.WaitUntilHeld());
    std::vector<StoreResult> results(std::size(names), StoreResult::Ok);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < std::size(names); ++i) {
        clients.emplace_back([&, i] { results[i] = store->AddUser(Key(names[i]), "h", 10); });
    }
    ASSERT_TRUE(ChangesQueue(*store, std::size(names)));
    ::testing::internal::CaptureStderr();
    writer.Release();
    first.join();
    for (std::thread &client : clients) client.join();
    gSyncsFail = false;
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(writer.Groups(), (std::vector<size_t>{1, std::size(names)}));
    for (size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(results[i], StoreResult::Failure) << i;
    }
    EXPECT_NE(log.find("store: adding a user failed: disk I/O error"), std::string::npos) << log;
    EXPECT_EQ(UsersOf(*store), (std::vector<NameKey>{Key(u"ann"), Key(u"bob")}));
    ASSERT_EQ(store->AddUser(Key(u"fay"), "h", 10), StoreResult::Ok);
    store.reset();
    std::string error;
    store = Store::Open(path, &error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(UsersOf(*store), (std::vector<NameKey>{Key(u"ann"), Key(u"bob"), Key(u"fay")}));
}

// While the writer waits in a commit, every read is answered, from what is
// committed: the change being committed is not shown until it is answered.
TEST(GroupCommit, ReadsAreAnsweredWhileTheWriterIsHeld) {
    TempDir dir;
    std::string error;
    std::unique_ptr<Store> store = Store::Create(dir.File("store.db"), HashOf(kAdminPassword), &error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_EQ(store->AddUser(Key(u"ann"), "h", 10), StoreResult::Ok);
    ASSERT_EQ(store->ReplaceRights(Key(u"ann"), {RightsRow{{7}, 1}}), StoreResult::Ok);
    ASSERT_EQ(store->RecordTrustedPeer(0x0100007F, 1000), StoreResult::Ok);
    HeldWriter writer(*store);
    std::thread change([&] { EXPECT_EQ(store->AddUser(Key(u"bob"), "h", 10), StoreResult::Ok); });
    ASSERT_TRUE(writer.WaitUntilHeld());
    auto reads = std::async(std::launch::async, [&] {
        std::vector<NameKey> names;
        std::vector<RightsRow> rows;
        std::vector<ServerRow> servers;
        std::vector<std::pair<uint32_t, int64_t>> peers;
        std::string hash;
        const bool answered =
            store->ListUsers(&names) == StoreResult::Ok && store->GetRights(Key(u"ann"), &rows) == StoreResult::Ok &&
            store->ListServers(&servers) == StoreResult::Ok && store->TrustedPeers(0, 10, &peers) == StoreResult::Ok &&
            store->AdminPasswordHash(&hash) == StoreResult::Ok;
        return answered && names == std::vector<NameKey>{Key(u"ann")} && rows.size() == 1 && rows[0].level == 1 &&
               servers.empty() && peers.size() == 1 && !hash.empty();
    });
    const bool done = reads.wait_for(kBound) == std::future_status::ready;
    writer.Release();
    change.join();
    ASSERT_TRUE(done) << "the reads waited for the writer";
    EXPECT_TRUE(reads.get());
    EXPECT_EQ(UsersOf(*store), (std::vector<NameKey>{Key(u"ann"), Key(u"bob")}));
}

// What the reads show after many changes is what the file holds.
TEST(GroupCommit, ReadsShowWhatTheFileHolds) {
    TempDir dir;
    const std::string path = dir.File("store.db");
    std::string error;
    std::unique_ptr<Store> store = Store::Create(path, HashOf(kAdminPassword), &error);
    ASSERT_NE(store, nullptr) << error;
    for (int i = 0; i < 12; ++i) {
        const std::u16string name = u"user" + std::u16string(1, static_cast<char16_t>(u'a' + i));
        ASSERT_EQ(store->AddUser(Key(name), "h" + std::to_string(i), 10), i < 10 ? StoreResult::Ok : StoreResult::Full);
    }
    ASSERT_EQ(store->DeleteUser(Key(u"userj")), StoreResult::Ok);  // the last id, taken again below
    ASSERT_EQ(store->DeleteUser(Key(u"userc")), StoreResult::Ok);
    ASSERT_EQ(store->AddUser(Key(u"late"), "h", 10), StoreResult::Ok);
    ASSERT_EQ(store->RenameUser(Key(u"usera"), Key(u"first")), StoreResult::Ok);
    ASSERT_EQ(store->SetUserPassword(Key(u"userb"), "changed"), StoreResult::Ok);
    ASSERT_EQ(store->ReplaceRights(Key(u"first"), {RightsRow{{1, 2}, 0}, RightsRow{{3}, 2}}), StoreResult::Ok);
    ASSERT_EQ(store->ReplaceRights(Key(u"userd"), {RightsRow{{9}, 1}}), StoreResult::Ok);
    ASSERT_EQ(store->ClearRights(Key(u"userd")), StoreResult::Ok);
    ASSERT_EQ(store->AddServer({Key(u"s1"), {1, 0, 0, 0}, {2, 0, 0, 0}}, 10), StoreResult::Ok);
    ASSERT_EQ(store->AddServer({Key(u"s2"), {3, 0, 0, 0}, {4, 0, 0, 0}}, 10), StoreResult::Ok);
    ASSERT_EQ(store->RemoveServer(Key(u"s1")), StoreResult::Ok);
    ASSERT_EQ(store->SetAdminPasswordHash("admin"), StoreResult::Ok);
    for (uint32_t peer = 1; peer <= 6; ++peer) {
        ASSERT_EQ(store->RecordTrustedPeer(peer, 100 + (peer % 3)), StoreResult::Ok);
    }
    ASSERT_EQ(store->RecordTrustedPeer(2, 50), StoreResult::Ok);
    ASSERT_EQ(store->PruneTrustedPeers(100, 3), StoreResult::Ok);

    struct Reads {
        std::vector<NameKey> users;
        std::vector<std::string> hashes;
        std::vector<std::vector<RightsRow>> rights;
        std::vector<ServerRow> servers;
        std::vector<std::pair<uint32_t, int64_t>> peers;
        std::string admin;
    };
    auto read = [](Store &from) {
        Reads reads;
        EXPECT_EQ(from.ListUsers(&reads.users), StoreResult::Ok);
        for (const NameKey &name : reads.users) {
            std::string hash;
            std::vector<RightsRow> rows;
            EXPECT_EQ(from.UserPasswordHash(name, &hash), StoreResult::Ok);
            EXPECT_EQ(from.GetRights(name, &rows), StoreResult::Ok);
            reads.hashes.push_back(hash);
            reads.rights.push_back(rows);
        }
        EXPECT_EQ(from.ListServers(&reads.servers), StoreResult::Ok);
        EXPECT_EQ(from.TrustedPeers(0, 100, &reads.peers), StoreResult::Ok);
        EXPECT_EQ(from.AdminPasswordHash(&reads.admin), StoreResult::Ok);
        return reads;
    };
    const Reads live = read(*store);
    store.reset();
    store = Store::Open(path, &error);
    ASSERT_NE(store, nullptr) << error;
    const Reads stored = read(*store);
    EXPECT_EQ(live.users, stored.users);
    EXPECT_EQ(live.hashes, stored.hashes);
    ASSERT_EQ(live.rights.size(), stored.rights.size());
    for (size_t i = 0; i < live.rights.size(); ++i) {
        ASSERT_EQ(live.rights[i].size(), stored.rights[i].size()) << i;
        for (size_t j = 0; j < live.rights[i].size(); ++j) {
            EXPECT_EQ(live.rights[i][j].target, stored.rights[i][j].target);
            EXPECT_EQ(live.rights[i][j].level, stored.rights[i][j].level);
        }
    }
    ASSERT_EQ(live.servers.size(), stored.servers.size());
    for (size_t i = 0; i < live.servers.size(); ++i) {
        EXPECT_EQ(live.servers[i].name, stored.servers[i].name);
        EXPECT_EQ(live.servers[i].value1, stored.servers[i].value1);
        EXPECT_EQ(live.servers[i].value2, stored.servers[i].value2);
    }
    EXPECT_EQ(live.peers, stored.peers);
    EXPECT_EQ(live.admin, stored.admin);
    EXPECT_EQ(stored.users.size(), 9u);
    EXPECT_EQ(stored.users.back(), Key(u"late"));
    EXPECT_EQ(stored.peers.size(), 3u);
}

int LoginStatus(const Bytes &reply) {
    return reply.size() == LOGIN_REPLY_MIN_SIZE ? reply[LOGIN_REPLY_STATUS] : -1;
}

// The manager's workers are not held by a change waiting for the disk: a
// login and a list from a trusted address are answered meanwhile.
TEST(GroupCommit, TheManagerAnswersALoginAndAListWhileAChangeWaitsForTheDisk) {
    UseTestKey();
    TempDir dir;
    std::string error;
    std::unique_ptr<Store> store = Store::Create(dir.File("store.db"), HashOf(kAdminPassword), &error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_EQ(store->AddUser(Key(u"ann"), "h", 10), StoreResult::Ok);
    RunningManager manager;
    ServerOptions options;
    options.workers = 1;
    ASSERT_TRUE(manager.Start(*store, TestConfig(), options));
    ASSERT_EQ(LoginAdministrator(manager.ip(), kAdminPassword, 0), 1) << MatrixGetLastError();
    // The login's record of its address is written before the writer is held.
    std::vector<std::pair<uint32_t, int64_t>> peers;
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (store->TrustedPeers(0, 10, &peers) == StoreResult::Ok && peers.empty() &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    ASSERT_EQ(peers.size(), 1u);
    HeldWriter writer(*store);
    std::thread change([] { EXPECT_EQ(DeleteMatrixUser(u"ann"), 1) << MatrixGetLastError(); });
    ASSERT_TRUE(writer.WaitUntilHeld());
    RawClient login(manager.address(), nullptr, 10);
    const Bytes reply = login.Exchange(LoginRequest(TestKey(), kAdminPassword));
    EXPECT_EQ(LoginStatus(reply), MANAGER_STATUS_OK);
    Address session{};
    if (reply.size() == LOGIN_REPLY_MIN_SIZE) {
        std::memcpy(session.data(), reply.data() + FRAME_RECEIVER, ADDRESS_SIZE);
    }
    RawClient list(manager.address(), nullptr, 10);
    const Bytes users = list.Exchange(UserListRequest(session));
    writer.Release();
    change.join();
    // ann is listed: her deletion was not answered yet.
    ASSERT_EQ(users.size(), LIST_ENTRIES + USER_ENTRY_SIZE);
    NameKey listed;
    ASSERT_TRUE(NameKeyFromField(users.data() + LIST_ENTRIES, &listed));
    EXPECT_EQ(listed, Key(u"ann"));
    LogoutAdministrator();
    manager.Stop();
    EXPECT_TRUE(UsersOf(*store).empty());
}

std::u16string UserName(int i) {
    const std::string text = "user" + std::to_string(i);
    return std::u16string(text.begin(), text.end());
}

// The manager dies once a commit is on disk and before it is answered: the
// store holds every change answered, and the one committed but unanswered.
TEST(GroupCommit, AManagerKilledBetweenACommitAndItsAnswerLosesNothingAnswered) {
    UseTestKey();
    TempDir dir;
    const std::string db = dir.File("store.db");
    const std::string trigger = dir.File("trigger");
    std::string error;
    ASSERT_NE(Store::Create(db, HashOf(kAdminPassword), &error), nullptr) << error;
    const test_net::Lease lease = FreeAddress();
    const std::array<uint8_t, 4> &ip = lease.ip();
    Program serve({db, IpText(ip), trigger}, "", KORVANE_FULL_DISK_SERVER_PATH);
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
    ASSERT_EQ(LoginAdministrator(ip.data(), kAdminPassword, 0), 1) << MatrixGetLastError();
    std::vector<NameKey> answered;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(AddMatrixUser(UserName(i).c_str(), u"secret12"), 1) << MatrixGetLastError();
        answered.push_back(Key(UserName(i)));
    }
    std::ofstream(trigger) << "kill\n";
    EXPECT_EQ(AddMatrixUser(UserName(3).c_str(), u"secret12"), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_NO_REPLY);
    EXPECT_EQ(serve.Wait(), -1);  // killed
    LogoutAdministrator();
    std::unique_ptr<Store> store = Store::Open(db, &error);
    ASSERT_NE(store, nullptr) << error;
    std::string report;
    EXPECT_TRUE(store->CheckIntegrity(&report)) << report;
    answered.push_back(Key(UserName(3)));  // committed, though never answered
    EXPECT_EQ(UsersOf(*store), answered);
}

}  // namespace
