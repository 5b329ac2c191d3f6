// Long runs of the library against the reference manager in a child process:
// a fixed cycle of account, rights and list operations, each one exchange on
// its own connection, with a logout and a login now and then. Descriptors
// (/proc/self/fd) and heap in use are measured between two logouts, where
// the library holds no list, so anything left behind by an exchange shows as
// growth. KORVANE_SOAK_EXCHANGES sets the number of exchanges (the memcheck
// run uses a short one).
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "korvane/korvane.h"
#include "manager_process.h"
#include "support/random_key.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps its own count; mallinfo2 does not see it.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

constexpr size_t DEFAULT_EXCHANGES = 100000;
constexpr size_t EXCHANGES_PER_LOGIN = 1000;
const char ADMIN_PASSWORD[] = "soak-admin-pw";
const char16_t ADMIN_PASSWORD_UNITS[] = u"soak-admin-pw";

size_t OpenDescriptors() {
    DIR *folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        return 0;
    }
    size_t count = 0;
    while (::readdir(folder) != nullptr) {
        ++count;
    }
    ::closedir(folder);
    return count;
}

size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

size_t ExchangesWanted() {
    const char *text = std::getenv("KORVANE_SOAK_EXCHANGES");
    if (text == nullptr) {
        return DEFAULT_EXCHANGES;
    }
    const long value = std::strtol(text, nullptr, 10);
    return value > 0 ? static_cast<size_t>(value) : DEFAULT_EXCHANGES;
}

// Walks a list to its end (bounded by the largest list there can be) and
// returns the number of records.
size_t Walk(int32_t kind) {
    void *cursor = GetMatrixListHead(kind);
    size_t count = 0;
    while (count <= 1024 && GetMatrixListNext(kind, &cursor) != nullptr) {
        ++count;
    }
    return count;
}

// The operations of one cycle; each runs one exchange and tells whether the
// manager's answer was the one a well-behaved manager gives.
class Cycle {
public:
    explicit Cycle(const uint8_t *manager) : manager_(manager) {}

    // Runs operations until exchanges exchanges have been made; returns the
    // number of unexpected outcomes.
    size_t Run(size_t exchanges) {
        size_t failures = 0;
        size_t made = 0;
        while (made < exchanges) {
            if (made % EXCHANGES_PER_LOGIN == 0 && made > 0) {
                failures += LogoutAdministrator() == 1 ? 0 : 1;
                failures += LoginAdministrator(manager_, ADMIN_PASSWORD_UNITS, 0) == 1 ? 0 : 1;
                made += 3;  // logout; probe and login
                // The version texts go through the guarded copy into the
                // caller's buffer; they make no exchange.
                char16_t text[32];
                uint32_t capacity = 32;
                failures += GetMgrVersion(text, &capacity) == 1 && text[0] != 0 ? 0 : 1;
                failures += GetApiVersion(text, &capacity) == 1 && text[0] != 0 ? 0 : 1;
                continue;
            }
            failures += Step(step_++ % STEPS) ? 0 : 1;
            ++made;
        }
        return failures;
    }

private:
    static constexpr size_t STEPS = 10;

    bool Step(size_t step) {
        switch (step) {
        case 0:
            return AddMatrixUser(u"soak-user", u"first-pass") == 1;
        case 1: {
            RightsEntry entries[3] = {
                {{1, 0, 0, 0, 0, 0, 0, 1}, 0, 0}, {{2, 0, 0, 0, 0, 0, 0, 2}, 1, 0}, {{3, 0, 0, 0, 0, 0, 0, 3}, 2, 0}};
            return AssignMatrixUserPermissions(u"soak-user", entries, 3) == 1;
        }
        case 2:
            return GetMatrixUserRights(u"soak-user") == 3 && Walk(LIST_RIGHTS) == 3;
        case 3: {
            const int32_t users = GetMatrixUserList();
            return users >= 1 && Walk(LIST_USERS) == static_cast<size_t>(users);
        }
        case 4:
            return GetMatrixServerList() == 1 && Walk(LIST_SERVERS) == 1;
        case 5:
            return UpdateMatrixUser(u"soak-user", nullptr, u"second-pass") == 1;
        case 6:
            return UpdateMatrixUser(u"soak-user", u"soak-renamed", nullptr) == 1;
        case 7:
            return ClearMatrixUserRights(u"soak-renamed") == 1;
        case 8:
            return DeleteMatrixUser(u"soak-renamed") == 1;
        default:
            // The user is gone: the manager refuses, and says why.
            return DeleteMatrixUser(u"soak-renamed") == 0 && MatrixGetLastError() != ERR_NO_REPLY &&
                   MatrixGetLastError() != ERR_SUCCESS;
        }
    }

    const uint8_t *manager_;
    size_t step_ = 0;
};

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
        test_key::SetRandomPasswordKey();
        manager_ = std::make_unique<ManagerProcess>(KORVANE_MANAGER_BINARY, ADMIN_PASSWORD);
        ASSERT_TRUE(manager_->started()) << manager_->error();
    }
    void TearDown() override { manager_.reset(); }

    std::unique_ptr<ManagerProcess> manager_;
};

TEST_F(Soak, ExchangesLeaveNoDescriptorOrHeapBehind) {
    const size_t exchanges = ExchangesWanted();
    Cycle cycle(manager_->address());

    // A warm-up cycle, so that whatever is made once per process (the
    // cipher's tables, stdio) is made before the first measurement.
    ASSERT_EQ(LoginAdministrator(manager_->address(), ADMIN_PASSWORD_UNITS, 0), 1) << MatrixGetLastError();
    ASSERT_EQ(cycle.Run(50), 0u);
    ASSERT_EQ(LogoutAdministrator(), 1);
    const size_t descriptorsBefore = OpenDescriptors();
    const size_t heapBefore = HeapInUse();

    const int32_t loggedIn = LoginAdministrator(manager_->address(), ADMIN_PASSWORD_UNITS, 0);
    const size_t failures = cycle.Run(exchanges);
    const int32_t loggedOut = LogoutAdministrator();

    const size_t descriptorsAfter = OpenDescriptors();
    const size_t heapAfter = HeapInUse();
    EXPECT_EQ(loggedIn, 1);
    EXPECT_EQ(loggedOut, 1);
    EXPECT_EQ(failures, 0u) << "operations with an unexpected outcome";
    EXPECT_EQ(descriptorsAfter, descriptorsBefore) << "descriptors open after " << exchanges << " exchanges";
    // Any block kept per exchange would add up to hundreds of kilobytes;
    // the allowance covers only the allocator's own bookkeeping.
    EXPECT_LE(heapAfter, heapBefore + 4096)
        << "heap in use grew from " << heapBefore << " to " << heapAfter << " bytes over " << exchanges << " exchanges";
    std::printf("soak: %zu exchanges, descriptors %zu -> %zu, heap in use %zu -> %zu bytes\n", exchanges,
                descriptorsBefore, descriptorsAfter, heapBefore, heapAfter);
}

}  // namespace
