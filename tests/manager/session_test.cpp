// The library against a real korvane-manager: every operation end to end,
// the manager's refusals as the library reports them, persistence across a
// restart, and changes committed before they are acknowledged.
#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "korvane/korvane.h"
#include "manager_harness.h"

namespace {

using namespace mgr;
using namespace std::chrono_literals;

// The fetch must come first, because it gives the count and the walk then reads the list from its
// head. Each name is copied into its own string, so the result stays valid after later library
// calls.
std::vector<std::u16string> UserNames() {
    std::vector<std::u16string> names;
    const int32_t count = GetMatrixUserList();
    EXPECT_GE(count, 0) << "last error " << MatrixGetLastError();
    void *cursor = GetMatrixListHead(LIST_USERS);
    // The bound ends the walk even if the list never yields null. The size check below then fails
    // the test instead of leaving it hanging.
    while (names.size() < 400) {
        auto *record = static_cast<UserRecord *>(GetMatrixListNext(LIST_USERS, &cursor));
        if (record == nullptr) break;
        names.emplace_back(record->name);
    }
    // A failed fetch returns a negative count, which is compared as 0 here. So after a fetch of -1
    // the walk must find no records, and the cast never turns -1 into a huge size.
    EXPECT_EQ(names.size(), static_cast<size_t>(count < 0 ? 0 : count));
    return names;
}

// Works like UserNames, but copies whole records, so callers can read the name and both values
// after the library's list has moved on.
std::vector<ServerRecord> Servers() {
    std::vector<ServerRecord> servers;
    const int32_t count = GetMatrixServerList();
    EXPECT_GE(count, 0) << "last error " << MatrixGetLastError();
    void *cursor = GetMatrixListHead(LIST_SERVERS);
    while (servers.size() < 2000) {
        auto *record = static_cast<ServerRecord *>(GetMatrixListNext(LIST_SERVERS, &cursor));
        if (record == nullptr) break;
        servers.push_back(*record);
    }
    EXPECT_EQ(servers.size(), static_cast<size_t>(count < 0 ? 0 : count));
    return servers;
}

// Unlike the two walks above, this one does not compare the count with the number of entries
// walked, so callers check the size themselves. A refused fetch shows up as a failure of the count
// check.
std::vector<RightsEntry> Rights(const char16_t *user) {
    std::vector<RightsEntry> rights;
    const int32_t count = GetMatrixUserRights(user);
    EXPECT_GE(count, 0) << "last error " << MatrixGetLastError();
    void *cursor = GetMatrixListHead(LIST_RIGHTS);
    while (rights.size() < 2000) {
        auto *entry = static_cast<RightsEntry *>(GetMatrixListNext(LIST_RIGHTS, &cursor));
        if (entry == nullptr) break;
        rights.push_back(*entry);
    }
    return rights;
}

// True when the store's hash of the user's password matches password.
bool StoredPasswordIs(Store &store, const std::u16string &user, const std::u16string &password) {
    std::string hash;
    // Any result but Ok, such as a user that does not exist, counts as a mismatch, so a caller
    // expecting true also learns that the user is there.
    if (store.UserPasswordHash(Key(user), &hash) != StoreResult::Ok) return false;
    const std::vector<uint8_t> bytes = PasswordBytes(password);
    return VerifyPassword(hash, bytes.data(), bytes.size());
}

// Each test gets its own store file and its own running manager. A fatal failure in SetUp keeps
// the test body from running, so tests may use store and manager without checking them again.
class ManagerSession : public ::testing::Test {
protected:
    void SetUp() override {
        UseTestKey();
        std::string error;
        store = Store::Create(path, HashOf(kAdminPassword), &error);
        ASSERT_NE(store, nullptr) << error;
        ASSERT_TRUE(manager.Start(*store, TestConfig()));
    }

    // An ASSERT only returns from this helper, not from the test that calls it. Callers therefore
    // wrap the call in ASSERT_NO_FATAL_FAILURE to stop when the login fails.
    void Login() {
        ASSERT_EQ(LoginAdministrator(manager.ip(), kAdminPassword, 0x01020304), 1) << MatrixGetLastError();
        ASSERT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    }

    // The order of these members matters. path is built from dir, so dir must come first, and
    // destruction runs backwards: the manager goes before the store it was started on, and the
    // store before the directory that holds its file.
    TempDir dir;
    std::string path = dir.File("store.db");
    std::unique_ptr<Store> store;
    RunningManager manager;
};

TEST_F(ManagerSession, EveryOperationEndToEnd) {
    // The row goes straight into the store after the manager has started, so the list fetched
    // later must reflect the store as it is now. The four bytes of the second value all differ, so
    // a swapped byte order would show.
    ServerRow server{Key(u"matrix-a"), {1, 0, 0, 0}, {0x78, 0x56, 0x34, 0x12}};
    ASSERT_EQ(store->AddServer(server, 1024), StoreResult::Ok);
    ASSERT_NO_FATAL_FAILURE(Login());

    char16_t version[32] = {};
    // The capacity passed is the number of char16_t elements, 32, not the 64 bytes they take up.
    uint32_t capacity = 32;
    ASSERT_EQ(GetMgrVersion(version, &capacity), 1);
    EXPECT_EQ(std::u16string(version), u"6.1.0.0");

    // An empty list is a success: the fetch gives 0 rather than a negative count, and the first
    // step of the walk gives null.
    EXPECT_EQ(UserNames(), std::vector<std::u16string>{});
    ASSERT_EQ(AddMatrixUser(u"alice", u"secret12"), 1);
    ASSERT_EQ(AddMatrixUser(u"bob", u""), 1);  // the empty password is a password
    // Both strings are exactly 15 units long, so a limit that is off by one would cut or refuse
    // the name or the password.
    ASSERT_EQ(AddMatrixUser(u"fifteen-units-x", u"fifteen-units-p"), 1);
    EXPECT_EQ(UserNames(), (std::vector<std::u16string>{u"alice", u"bob", u"fifteen-units-x"}));
    // The manager recovered each password from its block and kept only a hash.
    EXPECT_TRUE(StoredPasswordIs(*store, u"alice", u"secret12"));
    EXPECT_TRUE(StoredPasswordIs(*store, u"bob", u""));
    EXPECT_TRUE(StoredPasswordIs(*store, u"fifteen-units-x", u"fifteen-units-p"));
    std::string hash;
    ASSERT_EQ(store->UserPasswordHash(Key(u"alice"), &hash), StoreResult::Ok);
    EXPECT_EQ(hash.find("secret12"), std::string::npos);

    // A null argument leaves that part of the user alone: this call changes only the name, the
    // next one only the password.
    ASSERT_EQ(UpdateMatrixUser(u"alice", u"alicia", nullptr), 1);
    // The é lies outside ASCII, so this also shows that such a unit reaches the stored hash
    // unchanged.
    ASSERT_EQ(UpdateMatrixUser(u"bob", nullptr, u"n\u00e9wpass"), 1);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    EXPECT_EQ(UserNames(), (std::vector<std::u16string>{u"alicia", u"bob", u"fifteen-units-x"}));
    EXPECT_TRUE(StoredPasswordIs(*store, u"alicia", u"secret12"));  // a rename keeps the password
    EXPECT_TRUE(StoredPasswordIs(*store, u"bob", u"n\u00e9wpass"));

    // The targets are deliberately out of order: sorted by bytes, the second entry would come
    // first. The loop below thus proves that rights come back in the order in which they were
    // assigned.
    RightsEntry entries[3] = {{{1, 2, 3, 4, 5, 6, 7, 8}, 0, 0x7F},
                              {{0, 0, 0, 0, 0, 0, 0, 9}, 2, 0},
                              {{0xFF, 0, 0, 0, 0, 0, 0, 0}, 1, 0}};
    ASSERT_EQ(AssignMatrixUserPermissions(u"alicia", entries, 3), 1);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    const std::vector<RightsEntry> got = Rights(u"alicia");
    ASSERT_EQ(got.size(), 3u);
    // Only the target and the level are compared. The last field, 0x7F in the first entry, is not
    // expected to come back.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(std::memcmp(got[i].target, entries[i].target, 8), 0) << i;
        EXPECT_EQ(got[i].level, entries[i].level) << i;
    }
    RightsEntry replacement = {{7, 7, 7, 7, 7, 7, 7, 7}, 1, 0};
    ASSERT_EQ(AssignMatrixUserPermissions(u"alicia", &replacement, 1), 1);
    ASSERT_EQ(Rights(u"alicia").size(), 1u);  // replaced, not appended
    ASSERT_EQ(ClearMatrixUserRights(u"alicia"), 1);
    // A user without rights gives 0 with a success code, whereas a user that does not exist gives
    // -1, as the refusal table below checks.
    EXPECT_EQ(GetMatrixUserRights(u"alicia"), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);

    const std::vector<ServerRecord> servers = Servers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(std::u16string(servers[0].name), u"matrix-a");
    // The values are read through byte pointers, so the comparison is with their order in memory
    // and does not depend on how the host orders an integer's bytes.
    const uint8_t *value1 = reinterpret_cast<const uint8_t *>(&servers[0].value1);
    const uint8_t *value2 = reinterpret_cast<const uint8_t *>(&servers[0].value2);
    EXPECT_EQ(std::vector<uint8_t>(value1, value1 + 4), (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(value2, value2 + 4), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));

    ASSERT_EQ(DeleteMatrixUser(u"bob"), 1);
    EXPECT_EQ(UserNames(), (std::vector<std::u16string>{u"alicia", u"fifteen-units-x"}));

    ASSERT_EQ(LogoutAdministrator(), 1);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
}

// Refusals of a logged-in administrator's requests, with the manager's codes.
struct Refusal {
    const char *what;
    // A plain function pointer without arguments lets one loop run every case, so each call with
    // its fixed names is wrapped in a small function below.
    int32_t (*operation)();
    // Calls that change something report a refusal as 0. Reading rights reports it as -1, since 0
    // there is a valid count of entries.
    int32_t result;
    int32_t status;
};

// The password differs from the one alice was given, so a refused add that still overwrote her
// hash would be caught by the password check at the end of the test.
int32_t AddExisting() { return AddMatrixUser(u"alice", u"another1"); }
int32_t DeleteMissing() { return DeleteMatrixUser(u"nobody"); }
int32_t RenameMissing() { return UpdateMatrixUser(u"nobody", u"somebody", nullptr); }
int32_t RepasswordMissing() { return UpdateMatrixUser(u"nobody", nullptr, u"secret12"); }
// Needs both alice and bob in the store; without bob the rename would succeed.
int32_t RenameOntoExisting() { return UpdateMatrixUser(u"alice", u"bob", nullptr); }
int32_t AssignMissing() {
    RightsEntry entry = {{1, 1, 1, 1, 1, 1, 1, 1}, 1, 0};
    return AssignMatrixUserPermissions(u"nobody", &entry, 1);
}
int32_t GetRightsMissing() { return GetMatrixUserRights(u"nobody"); }
int32_t ClearMissing() { return ClearMatrixUserRights(u"nobody"); }

// The cases run in this order in one session and share one store, so each relies on the refusals
// before it having changed nothing.
const Refusal REFUSALS[] = {
    {"add of an existing user", AddExisting, 0, MANAGER_STATUS_USER_EXISTS},
    {"delete of no such user", DeleteMissing, 0, MANAGER_STATUS_NO_SUCH_USER},
    {"rename of no such user", RenameMissing, 0, MANAGER_STATUS_NO_SUCH_USER},
    {"new password of no such user", RepasswordMissing, 0, MANAGER_STATUS_NO_SUCH_USER},
    {"rename onto an existing name", RenameOntoExisting, 0, MANAGER_STATUS_USER_EXISTS},
    {"rights of no such user", AssignMissing, 0, MANAGER_STATUS_NO_SUCH_USER},
    {"reading rights of no such user", GetRightsMissing, -1, MANAGER_STATUS_NO_SUCH_USER},
    {"clearing rights of no such user", ClearMissing, 0, MANAGER_STATUS_NO_SUCH_USER},
};

TEST_F(ManagerSession, RefusalsCarryTheManagersCodes) {
    ASSERT_NO_FATAL_FAILURE(Login());
    ASSERT_EQ(AddMatrixUser(u"alice", u"secret12"), 1);
    ASSERT_EQ(AddMatrixUser(u"bob", u"secret34"), 1);
    for (const Refusal &refusal : REFUSALS) {
        EXPECT_EQ(refusal.operation(), refusal.result) << refusal.what;
        // The code is read straight after the operation, before another library call can replace
        // it.
        EXPECT_EQ(MatrixGetLastError(), refusal.status) << refusal.what;
    }
    // Nothing refused changed the store.
    EXPECT_EQ(UserNames(), (std::vector<std::u16string>{u"alice", u"bob"}));
    EXPECT_TRUE(StoredPasswordIs(*store, u"alice", u"secret12"));
}

TEST_F(ManagerSession, WrongPasswordIsRefusedAndLeavesNoSession) {
    EXPECT_EQ(LoginAdministrator(manager.ip(), u"adminpw2", 0), 0);
    EXPECT_EQ(MatrixGetLastError(), MANAGER_STATUS_LOGIN_REFUSED);
    // The library holds networking started after a refused login and sends
    // its requests with no client address the manager gave out.
    EXPECT_EQ(AddMatrixUser(u"alice", u"secret12"), 0);
    EXPECT_EQ(MatrixGetLastError(), MANAGER_STATUS_NOT_LOGGED_IN);
    EXPECT_EQ(GetMatrixUserList(), -1);
    EXPECT_EQ(MatrixGetLastError(), MANAGER_STATUS_NOT_LOGGED_IN);
    EXPECT_EQ(GetMatrixUserRights(u"alice"), -1);
    EXPECT_EQ(MatrixGetLastError(), MANAGER_STATUS_NOT_LOGGED_IN);
    EXPECT_EQ(LogoutAdministrator(), 0);
    EXPECT_EQ(MatrixGetLastError(), MANAGER_STATUS_NOT_LOGGED_IN);
    // Without a session the library cannot list users, so the store itself is asked whether the
    // refused add left anything behind.
    std::vector<NameKey> names;
    ASSERT_EQ(store->ListUsers(&names), StoreResult::Ok);
    EXPECT_TRUE(names.empty());
}

TEST_F(ManagerSession, VersionAndRuleOfTheProbeDecideTheLogin) {
    struct Case {
        uint8_t rule;
        std::array<uint8_t, 4> version;
        int32_t result;
        int32_t error;
    };
    const Case cases[] = {
        {1, {6, 0, 0, 5}, 1, ERR_SUCCESS},
        {1, {6, 0, 0, 4}, 0, ERR_MANAGER_TOO_OLD},
        {0, {3, 0, 0, 0}, 1, ERR_SUCCESS},
        {0, {2, 255, 255, 255}, 0, ERR_MANAGER_TOO_OLD},
    };
    for (const Case &c : cases) {
        ManagerConfig config = TestConfig();
        config.versionRule = c.rule;
        config.version = c.version;
        // The address is copied before the stop and handed to the next start, so every case is
        // served at the same place with only the configuration changed.
        const std::array<uint8_t, 4> at = manager.address();
        manager.Stop();
        ASSERT_TRUE(manager.Start(*store, config, {}, &at));
        EXPECT_EQ(LoginAdministrator(manager.ip(), kAdminPassword, 0), c.result) << int{c.version[0]};
        EXPECT_EQ(MatrixGetLastError(), c.error) << int{c.version[0]};
    }
}

TEST_F(ManagerSession, EverythingSurvivesARestartButTheSession) {
    ASSERT_NO_FATAL_FAILURE(Login());
    ASSERT_EQ(AddMatrixUser(u"alice", u"secret12"), 1);
    ASSERT_EQ(AddMatrixUser(u"bob", u"secret34"), 1);
    RightsEntry entry = {{9, 8, 7, 6, 5, 4, 3, 2}, 2, 0};
    ASSERT_EQ(AssignMatrixUserPermissions(u"bob", &entry, 1), 1);
    ASSERT_EQ(store->AddServer({Key(u"srv"), {1, 2, 3, 4}, {5, 6, 7, 8}}, 1024), StoreResult::Ok);

    const std::array<uint8_t, 4> at = manager.address();
    EXPECT_EQ(manager.Stop(), 0);
    // The manager is stopped before the store it uses is dropped. Opening the file again through a
    // new object means that whatever is found below came from disk.
    store.reset();
    std::string error;
    store = Store::Open(path, &error);
    ASSERT_NE(store, nullptr) << error;
    // Starting at the old address lets the library, which still holds its earlier login, reach the
    // new manager and be told that the session is gone.
    ASSERT_TRUE(manager.Start(*store, TestConfig(), {}, &at));

    // The old session ended with the process that gave it out.
    EXPECT_EQ(GetMatrixUserList(), -1);
    EXPECT_EQ(MatrixGetLastError(), MANAGER_STATUS_NOT_LOGGED_IN);
    ASSERT_NO_FATAL_FAILURE(Login());
    EXPECT_EQ(UserNames(), (std::vector<std::u16string>{u"alice", u"bob"}));
    const std::vector<RightsEntry> rights = Rights(u"bob");
    ASSERT_EQ(rights.size(), 1u);
    EXPECT_EQ(std::memcmp(rights[0].target, entry.target, 8), 0);
    EXPECT_EQ(rights[0].level, 2);
    EXPECT_EQ(Servers().size(), 1u);
    EXPECT_TRUE(StoredPasswordIs(*store, u"bob", u"secret34"));
}

TEST_F(ManagerSession, ChangesAreCommittedBeforeTheyAreAcknowledged) {
    ASSERT_NO_FATAL_FAILURE(Login());
    // The store's files, copied as soon as the library has the
    // acknowledgement in hand, hold each change. (No second connection can
    // read them: the store is the manager's alone.)
    TempDir copies;
    int copied = 0;
    auto onDisk = [&] {
        const std::string copy = copies.File("copy" + std::to_string(copied++) + ".db");
        std::filesystem::copy_file(path, copy);
        if (std::filesystem::exists(path + "-wal")) {
            std::filesystem::copy_file(path + "-wal", copy + "-wal");
        }
        std::string error;
        std::unique_ptr<Store> reader = Store::Open(copy, &error);
        EXPECT_NE(reader, nullptr) << error;
        return reader;
    };
    auto names = [&] {
        std::vector<NameKey> keys;
        const std::unique_ptr<Store> reader = onDisk();
        EXPECT_TRUE(reader != nullptr && reader->ListUsers(&keys) == StoreResult::Ok);
        return keys;
    };
    auto rights = [&](std::vector<RightsRow> *rows) {
        const std::unique_ptr<Store> reader = onDisk();
        return reader == nullptr ? StoreResult::Failure : reader->GetRights(Key(u"carol"), rows);
    };
    ASSERT_EQ(AddMatrixUser(u"alice", u"secret12"), 1);
    EXPECT_EQ(names(), std::vector<NameKey>{Key(u"alice")});
    ASSERT_EQ(UpdateMatrixUser(u"alice", u"carol", nullptr), 1);
    EXPECT_EQ(names(), std::vector<NameKey>{Key(u"carol")});
    RightsEntry entry = {{1, 0, 0, 0, 0, 0, 0, 0}, 1, 0};
    ASSERT_EQ(AssignMatrixUserPermissions(u"carol", &entry, 1), 1);
    std::vector<RightsRow> rows;
    ASSERT_EQ(rights(&rows), StoreResult::Ok);
    EXPECT_EQ(rows.size(), 1u);
    ASSERT_EQ(ClearMatrixUserRights(u"carol"), 1);
    ASSERT_EQ(rights(&rows), StoreResult::Ok);
    EXPECT_TRUE(rows.empty());
    ASSERT_EQ(DeleteMatrixUser(u"carol"), 1);
    EXPECT_TRUE(names().empty());
}

TEST_F(ManagerSession, ServesOthersWhileAClientStalls) {
    // A silent and a half-sent request hold their read deadline (20 s here)
    // while the library's requests on their own connections are answered.
    ServerOptions options;
    options.readTimeout = 20s;
    const std::array<uint8_t, 4> at = manager.address();
    manager.Stop();
    ASSERT_TRUE(manager.Start(*store, TestConfig(), options, &at));
    // Both stalled clients connect before the library does and stay in scope to the end of the
    // test, so they are still open while its requests are served.
    RawClient silent(manager.address());
    ASSERT_TRUE(silent.connected());
    RawClient half(manager.address());
    ASSERT_TRUE(half.connected());
    ASSERT_TRUE(half.Send({0x00, 0x00, 0x13, 0x80, 0, 0}));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(Login());
    ASSERT_EQ(AddMatrixUser(u"alice", u"secret12"), 1);
    // The limit sits below the 20 s read deadline. A manager that served one connection at a time
    // would wait out the silent client first, and the login alone would take longer than 15 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

}  // namespace
