// A whole administrator session through Korvane.dll, as a Windows program
// links it, against a Linux korvane-manager on the host's loopback: login,
// add, rename, re-password, rights set and read back, the lists, delete,
// logout and a refusal with its status. After every call the process holds
// as many handles as before (each exchange closes its socket) and exactly the
// heap blocks of the lists that the library keeps. Four threads calling at
// once behave as some serial order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "korvane/korvane.h"
#include "process_counts.h"
#include "common/status.h"  // the reference manager's status bytes

namespace {

// The manager's address and administrator password, from the test's
// fixture (tests/windows/CMakeLists.txt): the address in the file that
// KORVANE_TEST_MANAGER_FILE names.
bool ManagerAddress(uint8_t *address) {
    const char *path = std::getenv("KORVANE_TEST_MANAGER_FILE");
    std::FILE *file = path != nullptr ? std::fopen(path, "r") : nullptr;
    unsigned parts[4];
    const bool read =
        file != nullptr && std::fscanf(file, "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]) == 4;
    if (file != nullptr) {
        std::fclose(file);
    }
    if (!read) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        address[i] = static_cast<uint8_t>(parts[i]);
    }
    return true;
}

std::u16string AdminPassword() {
    const char *text = std::getenv("KORVANE_TEST_ADMIN_PASSWORD");
    return text == nullptr ? std::u16string() : std::u16string(text, text + std::strlen(text));
}

struct Held {
    size_t handles;
    size_t blocks;
};

Held Now() { return {win_counts::Handles(), win_counts::HeapBlocks()}; }

// Checks what a call left behind: no handle, and moreBlocks heap blocks (the
// nodes of a list it fetched, less those of the list it replaced).
void ExpectBalanced(const Held &before, long moreBlocks, const char *what) {
    const Held after = Now();
    EXPECT_EQ(after.handles, before.handles) << what << ": handles";
    EXPECT_EQ(static_cast<long>(after.blocks) - static_cast<long>(before.blocks), moreBlocks)
        << what << ": heap blocks";
}

std::vector<std::u16string> UserNames() {
    std::vector<std::u16string> names;
    void *cursor = GetMatrixListHead(LIST_USERS);
    for (int guard = 0; guard < 1000; ++guard) {
        auto *user = static_cast<UserRecord *>(GetMatrixListNext(LIST_USERS, &cursor));
        if (user == nullptr) {
            break;
        }
        names.emplace_back(user->name);
    }
    return names;
}

bool Has(const std::vector<std::u16string> &names, const std::u16string &name) {
    for (const auto &n : names) {
        if (n == name) return true;
    }
    return false;
}

TEST(EndToEnd, AWholeSessionThroughTheDll) {
    const std::u16string admin = AdminPassword();
    ASSERT_GE(admin.size(), 6u) << "KORVANE_TEST_ADMIN_PASSWORD is not set";
    uint8_t manager[4];
    ASSERT_TRUE(ManagerAddress(manager)) << "KORVANE_TEST_MANAGER_FILE names no file with an IPv4 address";

    // The counters see a socket: without that the balance checks would prove nothing.
    ASSERT_EQ(LoginAdministrator(manager, admin.c_str(), 7), 1) << MatrixGetLastError();
    ASSERT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    {
        const size_t before = win_counts::Handles();
        const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(probe, INVALID_SOCKET);
        EXPECT_GT(win_counts::Handles(), before);
        ::closesocket(probe);
        EXPECT_EQ(win_counts::Handles(), before);
    }

    char16_t version[32];
    uint32_t capacity = 32;
    Held held = Now();
    ASSERT_EQ(GetMgrVersion(version, &capacity), 1);
    EXPECT_EQ(std::u16string(version), u"6.1.0.0");
    ExpectBalanced(held, 0, "GetMgrVersion");

    held = Now();
    ASSERT_EQ(AddMatrixUser(u"ivy", u"ivy-pass-1"), 1) << MatrixGetLastError();
    ExpectBalanced(held, 0, "AddMatrixUser");

    // A refusal: the name is taken; the manager's status is the last error.
    held = Now();
    EXPECT_EQ(AddMatrixUser(u"ivy", u"other-pass"), 0);
    EXPECT_EQ(MatrixGetLastError(), MANAGER_STATUS_USER_EXISTS);
    ExpectBalanced(held, 0, "AddMatrixUser refused");

    held = Now();
    ASSERT_EQ(UpdateMatrixUser(u"ivy", u"ivo", nullptr), 1) << MatrixGetLastError();
    ExpectBalanced(held, 0, "rename");
    held = Now();
    ASSERT_EQ(UpdateMatrixUser(u"ivo", nullptr, u"ivo-new-pass"), 1) << MatrixGetLastError();
    ExpectBalanced(held, 0, "re-password");

    RightsEntry entries[2] = {};
    for (int i = 0; i < 8; ++i) {
        entries[0].target[i] = static_cast<uint8_t>(0x10 + i);
        entries[1].target[i] = static_cast<uint8_t>(0xA0 + i);
    }
    entries[0].level = 1;
    entries[1].level = 2;
    held = Now();
    ASSERT_EQ(AssignMatrixUserPermissions(u"ivo", entries, 2), 1) << MatrixGetLastError();
    ExpectBalanced(held, 0, "AssignMatrixUserPermissions");

    held = Now();
    ASSERT_EQ(GetMatrixUserRights(u"ivo"), 2) << MatrixGetLastError();
    ExpectBalanced(held, 2, "GetMatrixUserRights");
    void *cursor = GetMatrixListHead(LIST_RIGHTS);
    for (const RightsEntry &sent : entries) {
        auto *read = static_cast<RightsEntry *>(GetMatrixListNext(LIST_RIGHTS, &cursor));
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(std::memcmp(read->target, sent.target, sizeof sent.target), 0);
        EXPECT_EQ(read->level, sent.level);
    }
    EXPECT_EQ(GetMatrixListNext(LIST_RIGHTS, &cursor), nullptr);

    held = Now();
    const int32_t users = GetMatrixUserList();
    ASSERT_GE(users, 1) << MatrixGetLastError();
    ExpectBalanced(held, users, "GetMatrixUserList");
    EXPECT_TRUE(Has(UserNames(), u"ivo"));
    EXPECT_FALSE(Has(UserNames(), u"ivy"));
    // A second fetch replaces the list: as many blocks as before.
    held = Now();
    EXPECT_EQ(GetMatrixUserList(), users);
    ExpectBalanced(held, 0, "GetMatrixUserList again");

    held = Now();
    ASSERT_EQ(GetMatrixServerList(), 1) << MatrixGetLastError();
    ExpectBalanced(held, 1, "GetMatrixServerList");
    void *servers = GetMatrixListHead(LIST_SERVERS);
    auto *server = static_cast<ServerRecord *>(GetMatrixListNext(LIST_SERVERS, &servers));
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(std::u16string(server->name), u"north");
    EXPECT_EQ(server->value1, 7u);
    EXPECT_EQ(server->value2, 8u);

    held = Now();
    ASSERT_EQ(ClearMatrixUserRights(u"ivo"), 1) << MatrixGetLastError();
    EXPECT_EQ(GetMatrixUserRights(u"ivo"), 0);
    ExpectBalanced(held, -2, "ClearMatrixUserRights and read back");

    held = Now();
    ASSERT_EQ(DeleteMatrixUser(u"ivo"), 1) << MatrixGetLastError();
    EXPECT_EQ(DeleteMatrixUser(u"ivo"), 0);
    EXPECT_EQ(MatrixGetLastError(), MANAGER_STATUS_NO_SUCH_USER);
    ExpectBalanced(held, 0, "DeleteMatrixUser");

    // Logout frees the lists that the library held.
    held = Now();
    ASSERT_EQ(LogoutAdministrator(), 1) << MatrixGetLastError();
    EXPECT_EQ(GetMatrixListHead(LIST_USERS), nullptr);
    const Held after = Now();
    EXPECT_EQ(after.handles, held.handles);
    EXPECT_EQ(static_cast<long>(held.blocks) - static_cast<long>(after.blocks), users + 1)
        << "logout frees the user and server lists";

    // A wrong administrator password: the manager's refusal with its status.
    EXPECT_EQ(LoginAdministrator(manager, u"wrong-password", 7), 0);
    EXPECT_EQ(MatrixGetLastError(), MANAGER_STATUS_LOGIN_REFUSED);
}

// Four threads call the DLL at once: two change accounts of their own names,
// one walks the user list and one reads back the rights it assigns to its
// own user. Every call behaves as in some serial order.
TEST(EndToEnd, FourThreadsAtOnce) {
    const std::u16string admin = AdminPassword();
    ASSERT_GE(admin.size(), 6u) << "KORVANE_TEST_ADMIN_PASSWORD is not set";
    uint8_t manager[4];
    ASSERT_TRUE(ManagerAddress(manager));
    ASSERT_EQ(LoginAdministrator(manager, admin.c_str(), 7), 1) << MatrixGetLastError();
    ASSERT_EQ(AddMatrixUser(u"wt-rights", u"wt-rights-pw"), 1) << MatrixGetLastError();

    constexpr int kRounds = 10;
    std::vector<std::string> failures[4];
    auto check = [&failures](int thread, bool ok, const std::string &what) {
        if (!ok && failures[thread].size() < 10) failures[thread].push_back(what);
    };
    auto accounts = [&check](int thread) {
        for (int round = 0; round < kRounds; ++round) {
            const std::string tag = std::to_string(thread) + "-" + std::to_string(round);
            const std::u16string name = std::u16string(u"wt") + std::u16string(tag.begin(), tag.end());
            const std::u16string renamed = name + u"r";
            check(thread, AddMatrixUser(name.c_str(), u"wt-pass-1") == 1, "add " + tag);
            check(thread, UpdateMatrixUser(name.c_str(), renamed.c_str(), nullptr) == 1, "rename " + tag);
            check(thread, DeleteMatrixUser(renamed.c_str()) == 1, "delete " + tag);
        }
    };
    auto users = [&check] {
        for (int round = 0; round < kRounds; ++round) {
            const int32_t count = GetMatrixUserList();
            const std::vector<std::u16string> names = UserNames();
            check(2, count >= 1 && names.size() == static_cast<size_t>(count),
                  "fetched " + std::to_string(count) + ", walked " + std::to_string(names.size()));
            check(2, Has(names, u"wt-rights"), "the rights user is listed");
        }
    };
    auto rights = [&check] {
        for (int round = 0; round < kRounds; ++round) {
            RightsEntry entries[3] = {};
            const int32_t count = 1 + round % 3;
            for (int32_t i = 0; i < count; ++i) {
                entries[i].target[0] = 0x57;
                entries[i].target[1] = static_cast<uint8_t>(round);
                entries[i].target[7] = static_cast<uint8_t>(i + 1);
                entries[i].level = static_cast<uint8_t>(i);
            }
            check(3, AssignMatrixUserPermissions(u"wt-rights", entries, count) == 1, "assign");
            check(3, GetMatrixUserRights(u"wt-rights") == count, "read back");
            void *cursor = GetMatrixListHead(LIST_RIGHTS);
            for (int32_t i = 0; i < count; ++i) {
                const auto *read = static_cast<const RightsEntry *>(GetMatrixListNext(LIST_RIGHTS, &cursor));
                check(3, read != nullptr && std::memcmp(read->target, entries[i].target, 8) == 0 &&
                             read->level == entries[i].level,
                      "entry " + std::to_string(i) + " of round " + std::to_string(round));
            }
        }
    };
    std::thread threads[] = {std::thread(accounts, 0), std::thread(accounts, 1), std::thread(users),
                             std::thread(rights)};
    for (std::thread &thread : threads) thread.join();
    for (int i = 0; i < 4; ++i) {
        for (const std::string &line : failures[i]) ADD_FAILURE() << "thread " << i << ": " << line;
    }
    EXPECT_EQ(DeleteMatrixUser(u"wt-rights"), 1) << MatrixGetLastError();
    EXPECT_EQ(LogoutAdministrator(), 1) << MatrixGetLastError();
}

}  // namespace
