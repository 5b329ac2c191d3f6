// No acknowledged change is lost: the store's files are removed, moved or
// replaced under a running manager, its disk fills up or fails to sync, or
// its file-size limit is reached; the manager answers the changes it cannot
// make durable with 27 and says why; then it is killed with SIGKILL, and the
// store it leaves holds every acknowledged change and nothing else.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "korvane/korvane.h"
#include "program_harness.h"

namespace {

using namespace mgr;

// Where a case's store lives, and the files it plays with.
struct Paths {
    std::string folder;   // the store's folder
    std::string db;       // the store
    std::string trigger;  // while it exists, the full-disk server's writes (or syncs) fail
    std::string spare;    // a folder beside, for the replacement store
};

struct Case {
    const char *what;
    bool fullDiskServer;   // the server over the VFS that fills up or fails to sync on demand
    rlim_t fileSizeLimit;  // 0: none
    std::function<void(const Paths &)> fault;
    // The store that holds the acknowledged changes after the kill.
    std::function<std::string(const Paths &)> afterwards;
    const char *reason;  // in the manager's log line
};

std::u16string UserName(int i) {
    const std::string text = "user" + std::to_string(i);
    return std::u16string(text.begin(), text.end());
}

std::vector<NameKey> UsersIn(const std::string &path) {
    std::string error;
    auto store = Store::Open(path, &error);
    EXPECT_NE(store, nullptr) << path << ": " << error;
    std::vector<NameKey> names;
    if (store != nullptr) {
        std::string report;
        EXPECT_TRUE(store->CheckIntegrity(&report)) << report;
        EXPECT_EQ(store->ListUsers(&names), StoreResult::Ok);
    }
    return names;
}

const Case kCases[] = {
    {"the write-ahead log removed", false, 0, [](const Paths &p) { ASSERT_EQ(::unlink((p.db + "-wal").c_str()), 0); },
     [](const Paths &p) { return p.db; }, "store.db-wal no longer names the store's write-ahead log opened"},
    {"the folder moved away", false, 0, [](const Paths &p) { std::filesystem::rename(p.folder, p.folder + ".moved"); },
     [](const Paths &p) { return p.folder + ".moved/store.db"; }, "its path no longer names a file"},
    {"the main file replaced", false, 0,
     [](const Paths &p) {
         // The old file keeps a second name; another store takes the path.
         ASSERT_EQ(::link(p.db.c_str(), (p.db + ".old").c_str()), 0);
         const std::string other = p.spare + "/other.db";
         std::string error;
         ASSERT_NE(Store::Create(other, HashOf(kAdminPassword), &error), nullptr) << error;
         std::filesystem::rename(other, p.db);
     },
     [](const Paths &p) { return p.db + ".old"; }, "its path names another file now"},
    {"the disk full", true, 0, [](const Paths &p) { std::ofstream(p.trigger) << "full\n"; },
     [](const Paths &p) { return p.db; }, "database or disk is full"},
    {"the log's sync failing", true, 0, [](const Paths &p) { std::ofstream(p.trigger) << "sync\n"; },
     [](const Paths &p) { return p.db; }, "disk I/O error"},
    {"the file-size limit", false, 48 * 1024, [](const Paths &) {}, [](const Paths &p) { return p.db; },
     "store: adding a user failed: "},
};

class ManagerDurability : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override {
        UseTestKey();
        std::filesystem::create_directory(paths.folder);
        std::filesystem::create_directory(paths.spare);
        std::string error;
        ASSERT_NE(Store::Create(paths.db, HashOf(kAdminPassword), &error), nullptr) << error;
    }

    TempDir dir;
    Paths paths{dir.File("store"), dir.File("store") + "/store.db", dir.File("full"), dir.File("spare")};
};

TEST_P(ManagerDurability, EveryAcknowledgedChangeSurvivesAndNothingElse) {
    const Case &c = kCases[GetParam()];
    const test_net::Lease lease = FreeAddress();
    const std::array<uint8_t, 4> &ip = lease.ip();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    if (c.fileSizeLimit != 0) {
        const rlimit small{c.fileSizeLimit, saved.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);  // for the child only
    }
    Program serve = c.fullDiskServer
                        ? Program({paths.db, IpText(ip), paths.trigger}, "", KORVANE_FULL_DISK_SERVER_PATH)
                        : Program({"serve", "--db", paths.db, "--listen", IpText(ip), "--hash-iterations", "1000"});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_TRUE(serve.WaitForError("listening on")) << serve.err();
    ASSERT_EQ(LoginAdministrator(ip.data(), kAdminPassword, 0), 1) << MatrixGetLastError();
    std::vector<NameKey> acknowledged;
    int next = 0;
    for (; next < 3; ++next) {
        ASSERT_EQ(AddMatrixUser(UserName(next).c_str(), u"secret12"), 1) << MatrixGetLastError();
        acknowledged.push_back(Key(UserName(next)));
    }
    ASSERT_NO_FATAL_FAILURE(c.fault(paths));
    // Adds until five in a row are refused (at most 290 in all).
    int refused = 0;
    int acknowledgedAfter = 0;
    for (; next < 290 && refused < 5; ++next) {
        if (AddMatrixUser(UserName(next).c_str(), u"secret12") == 1) {
            acknowledged.push_back(Key(UserName(next)));
            ++acknowledgedAfter;
            refused = 0;
        } else {
            EXPECT_EQ(MatrixGetLastError(), MANAGER_STATUS_STORE_FAILURE) << c.what;
            ++refused;
        }
    }
    EXPECT_EQ(refused, 5) << c.what;
    if (c.fileSizeLimit == 0) {
        EXPECT_EQ(acknowledgedAfter, 0) << c.what;  // the fault is seen at the first change
    }
    EXPECT_TRUE(serve.WaitForError(c.reason)) << c.what << "\n" << serve.err();
    serve.Signal(SIGKILL);
    EXPECT_EQ(serve.Wait(), -1);
    LogoutAdministrator();
    EXPECT_EQ(UsersIn(c.afterwards(paths)), acknowledged) << c.what;
    if (std::string(c.what) == "the main file replaced") {
        EXPECT_TRUE(UsersIn(paths.db).empty());  // the replacement gained nothing
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ManagerDurability, ::testing::Range(size_t{0}, std::size(kCases)),
                         [](const ::testing::TestParamInfo<size_t> &param) {
                             std::string name = kCases[param.param].what;
                             for (char &ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

}  // namespace
