// Eight threads of one program call the library at once, against a real
// korvane-manager: accounts, the user and server lists, a user's rights and
// the version and error functions. Every call must behave as in some serial
// order: each request reaches the manager whole and with its own thread's
// names, and each walk of a list gives exactly what its fetch returned.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "korvane/korvane.h"
#include "manager_harness.h"

namespace {

using namespace mgr;

constexpr int kRounds = 20;
constexpr size_t kServers = 3;

std::string Narrow(const std::u16string &text) { return std::string(text.begin(), text.end()); }

std::u16string Widen(const std::string &text) { return std::u16string(text.begin(), text.end()); }

// A thread's failures, gathered and reported by the test's own thread.
struct Failures {
    std::vector<std::string> lines;
    void Check(bool ok, const std::string &what) {
        if (!ok && lines.size() < 20) lines.push_back(what);
    }
};

// Adds, renames, re-passwords and deletes users of the thread's own names.
void Accounts(int thread, Failures *failures) {
    for (int round = 0; round < kRounds; ++round) {
        const std::string tag = std::to_string(thread) + "-" + std::to_string(round);
        const std::u16string name = Widen("acct" + tag);
        const std::u16string renamed = Widen("moved" + tag);
        const std::u16string password = Widen("pass-" + tag);
        failures->Check(AddMatrixUser(name.c_str(), password.c_str()) == 1, "add " + Narrow(name));
        failures->Check(UpdateMatrixUser(name.c_str(), renamed.c_str(), nullptr) == 1, "rename " + Narrow(name));
        failures->Check(UpdateMatrixUser(renamed.c_str(), nullptr, u"other-pass") == 1,
                        "new password " + Narrow(renamed));
        failures->Check(DeleteMatrixUser(renamed.c_str()) == 1, "delete " + Narrow(renamed));
    }
}

// Fetches and walks the user list: every record is a whole name of this
// test's users, and the walk holds as many as the fetch counted.
void WalkUsers(Failures *failures) {
    for (int round = 0; round < kRounds; ++round) {
        const int32_t count = GetMatrixUserList();
        failures->Check(count >= 1, "user list fetch gave " + std::to_string(count));
        int32_t walked = 0;
        void *cursor = GetMatrixListHead(LIST_USERS);
        while (walked < 400) {
            const auto *record = static_cast<const UserRecord *>(GetMatrixListNext(LIST_USERS, &cursor));
            if (record == nullptr) break;
            ++walked;
            const std::u16string name(record->name, CountUnits(record->name, 16));
            const bool known = name == u"rights-user" || name.rfind(u"acct", 0) == 0 || name.rfind(u"moved", 0) == 0;
            failures->Check(name.size() <= 15 && known, "user list holds '" + Narrow(name) + "'");
        }
        failures->Check(walked == count, "walked " + std::to_string(walked) + " users of " + std::to_string(count));
    }
}

// Fetches and walks the server list, which no thread changes.
void WalkServers(Failures *failures) {
    for (int round = 0; round < kRounds; ++round) {
        const int32_t count = GetMatrixServerList();
        failures->Check(count == static_cast<int32_t>(kServers), "server list fetch gave " + std::to_string(count));
        size_t walked = 0;
        void *cursor = GetMatrixListHead(LIST_SERVERS);
        while (walked < 2 * kServers) {
            const auto *record = static_cast<const ServerRecord *>(GetMatrixListNext(LIST_SERVERS, &cursor));
            if (record == nullptr) break;
            const std::u16string expected = Widen("matrix-" + std::to_string(walked));
            uint8_t value2[4];
            std::memcpy(value2, &record->value2, sizeof value2);
            failures->Check(std::u16string(record->name) == expected && value2[0] == walked + 1,
                            "server " + std::to_string(walked) + " is '" + Narrow(record->name) + "'");
            ++walked;
        }
        failures->Check(walked == kServers, "walked " + std::to_string(walked) + " servers");
    }
}

// Replaces and reads back the rights of the thread's own user: each read
// gives exactly the entries of the assignment before it.
void RoundTripRights(Failures *failures) {
    for (int round = 0; round < kRounds; ++round) {
        std::vector<RightsEntry> entries(1 + round % 5);
        for (size_t i = 0; i < entries.size(); ++i) {
            entries[i] = {{0x52, static_cast<uint8_t>(round), 0, 0, 0, 0, 0, static_cast<uint8_t>(i + 1)},
                          static_cast<uint8_t>(i % 3), 0};
        }
        failures->Check(AssignMatrixUserPermissions(u"rights-user", entries.data(),
                                                    static_cast<int32_t>(entries.size())) == 1,
                        "assign round " + std::to_string(round));
        const int32_t count = GetMatrixUserRights(u"rights-user");
        failures->Check(count == static_cast<int32_t>(entries.size()), "rights read gave " + std::to_string(count));
        size_t walked = 0;
        void *cursor = GetMatrixListHead(LIST_RIGHTS);
        while (walked < entries.size() + 1) {
            const auto *entry = static_cast<const RightsEntry *>(GetMatrixListNext(LIST_RIGHTS, &cursor));
            if (entry == nullptr) break;
            failures->Check(walked < entries.size() && std::memcmp(entry->target, entries[walked].target, 8) == 0 &&
                                entry->level == entries[walked].level,
                            "rights entry " + std::to_string(walked) + " of round " + std::to_string(round));
            ++walked;
        }
        failures->Check(walked == entries.size(), "walked " + std::to_string(walked) + " rights entries");
    }
}

// The version functions and the last error: every other thread's calls
// succeed, so the last error that any of them leaves is success.
void Versions(const std::u16string &apiVersion, Failures *failures) {
    for (int round = 0; round < 5 * kRounds; ++round) {
        char16_t text[32] = {};
        uint32_t capacity = 32;
        failures->Check(GetApiVersion(text, &capacity) == 1 && std::u16string(text) == apiVersion, "GetApiVersion");
        capacity = 32;
        failures->Check(GetMgrVersion(text, &capacity) == 1 && std::u16string(text) == u"6.1.0.0", "GetMgrVersion");
        const int32_t last = MatrixGetLastError();
        failures->Check(last == ERR_SUCCESS, "last error " + std::to_string(last));
    }
}

class ManagerThreads : public ::testing::Test {
protected:
    void SetUp() override {
        UseTestKey();
        std::string error;
        store = Store::Create(dir.File("store.db"), HashOf(kAdminPassword), &error);
        ASSERT_NE(store, nullptr) << error;
        for (size_t i = 0; i < kServers; ++i) {
            const ServerRow server{Key(Widen("matrix-" + std::to_string(i))), {1, 0, 0, 0},
                                   {static_cast<uint8_t>(i + 1), 0, 0, 0}};
            ASSERT_EQ(store->AddServer(server, 1024), StoreResult::Ok);
        }
        ASSERT_TRUE(manager.Start(*store, TestConfig()));
        ASSERT_EQ(LoginAdministrator(manager.ip(), kAdminPassword, 7), 1) << MatrixGetLastError();
        ASSERT_EQ(AddMatrixUser(u"rights-user", u"rights-pw"), 1) << MatrixGetLastError();
    }
    void TearDown() override { (void)LogoutAdministrator(); }

    TempDir dir;
    std::unique_ptr<Store> store;
    RunningManager manager;
};

TEST_F(ManagerThreads, OverlappingCallsBehaveAsSomeSerialOrder) {
    char16_t text[32] = {};
    uint32_t capacity = 32;
    ASSERT_EQ(GetApiVersion(text, &capacity), 1);
    const std::u16string apiVersion(text);

    std::vector<Failures> failures(8);
    std::vector<std::thread> threads;
    threads.emplace_back(Accounts, 0, &failures[0]);
    threads.emplace_back(Accounts, 1, &failures[1]);
    threads.emplace_back(WalkUsers, &failures[2]);
    threads.emplace_back(WalkServers, &failures[3]);
    threads.emplace_back(RoundTripRights, &failures[4]);
    for (size_t i = 5; i < 8; ++i) threads.emplace_back(Versions, apiVersion, &failures[i]);
    for (std::thread &thread : threads) thread.join();

    for (size_t i = 0; i < failures.size(); ++i) {
        for (const std::string &line : failures[i].lines) ADD_FAILURE() << "thread " << i << ": " << line;
    }
    // The manager holds exactly what the serial calls left: the rights user
    // and none of the accounts, each deleted by its own thread.
    std::vector<NameKey> users;
    ASSERT_EQ(store->ListUsers(&users), StoreResult::Ok);
    EXPECT_EQ(users, std::vector<NameKey>{Key(u"rights-user")});
}

}  // namespace
