// The version texts: the FileVersion text turned into X.Y.0.Z, the hand-over
// to the caller's buffer under the capacity rules (in UTF-16 units), a buffer
// that cannot be written, and the probed manager's version.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "admin/live_session.h"
#include "session/guard_page.h"
#include "support/fake_platform.h"
#include "support/test_os.h"
#include "version/version.h"

namespace {

// A nonzero unit that occurs in no expected text, so a unit still holding it was not written and
// cannot pass for a terminator.
constexpr char16_t kFill = 0xBEEF;

std::vector<char16_t> Filled(size_t n) { return std::vector<char16_t>(n, kFill); }

// Copies each char into one UTF-16 unit, which is right for plain ASCII texts such as the rows
// below.
std::u16string Widened(const std::string &text) { return std::u16string(text.begin(), text.end()); }

TEST(FormatFileVersion, TurnsXYZIntoXY0Z) {
    struct Row {
        const char *fileVersion;
        const char *text;
    };
    const std::vector<Row> rows = {
        {"1.0(5)", "1.0.0.5"},
        {"3.1(12)", "3.1.0.12"},
        {"3.1(12", "3.1.0.12"},              // no closing parenthesis
        {"3.1(12)beta", "3.1.0.12"},         // whatever follows Z
        {" 3. 1( 12)", "3.1.0.12"},          // white space before each number
        {"-1.2(-3)", "-1.2.0.-3"},           // signed numbers
        {"2147483647.0(1)", "2147483647.0.0.1"},
        {"2.5.1.7", "2.5.1.7"},              // not of the X.Y(Z) form: unchanged
        {"3.1", "3.1"},
        {"3.1()", "3.1()"},
        {"3.1 (12)", "3.1 (12)"},            // a blank before the parenthesis does not match it
        {"v1.0(5)", "v1.0(5)"},
        {"", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fileVersion);
        char out[64];
        // Leaves no NUL in the array, so the terminator that the string comparison stops at has to
        // come from the call, also for the empty text.
        std::memset(out, 'x', sizeof out);
        ASSERT_TRUE(FormatFileVersion(row.fileVersion, out, sizeof out));
        EXPECT_STREQ(out, row.text);
    }
}

TEST(FormatFileVersion, RefusesTextThatDoesNotFit) {
    char out[8];
    EXPECT_TRUE(FormatFileVersion("1.0(5)", out, 8));  // 7 characters and the NUL
    EXPECT_STREQ(out, "1.0.0.5");
    EXPECT_FALSE(FormatFileVersion("1.0(5)", out, 7));
    // The limit holds for text copied unchanged too: nine characters and the NUL need 10 bytes.
    EXPECT_FALSE(FormatFileVersion("2.5.1.7.9", out, 8));
}

class ApiVersion : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLibraryState();
        fake_platform::Reset();
    }
    void TearDown() override { fake_platform::Reset(); }
};

TEST_F(ApiVersion, CapacityInUnitsTerminatorIncluded) {
    struct Row {
        uint32_t capacity;
        int32_t result;
        int32_t error;
        uint32_t after;
    };
    const std::vector<Row> rows = {
        {0, 0, ERR_INVALID_ARGUMENT, 8},   {1, 0, ERR_INVALID_ARGUMENT, 8},
        {7, 0, ERR_INVALID_ARGUMENT, 8},   {8, 1, ERR_SUCCESS, 8},
        {9, 1, ERR_SUCCESS, 9},            {100, 1, ERR_SUCCESS, 100},
        {UINT32_MAX, 1, ERR_SUCCESS, UINT32_MAX},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.capacity);
        std::vector<char16_t> buffer = Filled(16);
        uint32_t capacity = row.capacity;
        RecordError(99);
        EXPECT_EQ(GetApiVersion(buffer.data(), &capacity), row.result);
        EXPECT_EQ(MatrixGetLastError(), row.error);
        EXPECT_EQ(capacity, row.after);
        if (row.result == 1) {
            EXPECT_EQ(std::u16string(buffer.data()), u"1.0.0.5");
            EXPECT_EQ(buffer[8], kFill) << "nothing written past the terminator";
        } else {
            EXPECT_EQ(buffer, Filled(16)) << "nothing written when the buffer is too small";
        }
    }
}

TEST_F(ApiVersion, NullPointersAreRefused) {
    char16_t buffer[16];
    uint32_t capacity = 16;
    EXPECT_EQ(GetApiVersion(nullptr, &capacity), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_INVALID_ARGUMENT);
    // A null buffer leaves the capacity alone, unlike a buffer that is too small, so this refusal
    // does not tell the caller the needed size.
    EXPECT_EQ(capacity, 16u);
    EXPECT_EQ(GetApiVersion(buffer, nullptr), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_INVALID_ARGUMENT);
}

TEST_F(ApiVersion, FileVersionTextsGoThroughTheSameFormatting) {
    struct Row {
        const char *fileVersion;
        const char *text;
    };
    // The last row is the longest text that passes: with its terminator it takes 31 of the 40
    // units offered.
    const std::vector<Row> rows = {
        {"3.1(12)", "3.1.0.12"},
        {"3.1(12", "3.1.0.12"},
        {"2.5.1.7", "2.5.1.7"},
        {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwxyz0123"},  // 30 characters
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fileVersion);
        fake_platform::SetFileVersion(row.fileVersion);
        std::vector<char16_t> buffer = Filled(40);
        uint32_t capacity = 40;
        EXPECT_EQ(GetApiVersion(buffer.data(), &capacity), 1);
        EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
        EXPECT_EQ(std::u16string(buffer.data()), Widened(row.text));
        EXPECT_EQ(capacity, 40u);
    }
}

TEST_F(ApiVersion, UnreadableVersionRecordsNone) {
    struct Row {
        const char *what;
        bool fail;
        const char *fileVersion;
    };
    const std::vector<Row> rows = {
        {"resource missing", true, "1.0(5)"},
        // More than 30 characters cannot be widened.
        {"text of 31 characters", false, "abcdefghijklmnopqrstuvwxyz01234"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        fake_platform::FailVersionResource(row.fail);
        fake_platform::SetFileVersion(row.fileVersion);
        std::vector<char16_t> buffer = Filled(64);
        uint32_t capacity = 64;
        RecordError(99);
        EXPECT_EQ(GetApiVersion(buffer.data(), &capacity), 0);
        EXPECT_EQ(MatrixGetLastError(), ERR_NONE);
        EXPECT_EQ(capacity, 64u);
        EXPECT_EQ(buffer, Filled(64));
    }
}

// A page that may be read but not written, and a buffer that runs into a
// guard page: the write is reported, never a crash.
TEST_F(ApiVersion, UnwritableBufferIsReportedWithTheNeededCapacity) {
    const size_t page = test_os::PageSize();
    void *readOnly = test_os::MapPages(page);
    ASSERT_NE(readOnly, nullptr);
    ASSERT_TRUE(test_os::ProtectPages(readOnly, page, test_os::Access::ReadOnly));
    // Large enough to pass the capacity test, so the call gets as far as the write and it is the
    // write that fails.
    uint32_t capacity = 100;
    EXPECT_EQ(GetApiVersion(static_cast<char16_t *>(readOnly), &capacity), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_INVALID_ARGUMENT);
    // The result, the error and the capacity are the same as for a buffer that is too small, so a
    // caller cannot tell the two cases apart.
    EXPECT_EQ(capacity, 8u);
    test_os::UnmapPages(readOnly, page);

    // Room for four units before the guard page, though the capacity claims 8.
    GuardedBytes partial(8);
    // Exactly the needed count, so the capacity test passes, but the text takes 16 bytes and only
    // 8 lie before the guard page.
    capacity = 8;
    EXPECT_EQ(GetApiVersion(partial.units(), &capacity), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(capacity, 8u);

    // A bad address that is no mapping at all.
    capacity = 100;
    // The address is not null, so the null check lets it through and the fault shows up only when
    // the text is written.
    EXPECT_EQ(GetApiVersion(reinterpret_cast<char16_t *>(uintptr_t{16}), &capacity), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(capacity, 8u);
}

TEST_F(ApiVersion, NeedsNoSession) {
    // In this state GetMgrVersion refuses with ERR_NO_SESSION; the library's own version does not
    // depend on a login.
    ASSERT_EQ(gState.SessionActive, 0);
    char16_t buffer[8];
    uint32_t capacity = 8;
    EXPECT_EQ(GetApiVersion(buffer, &capacity), 1);
    EXPECT_EQ(std::u16string(buffer), u"1.0.0.5");
}

// ------------------------------------------------------- manager version

class MgrVersion : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLibraryState();
        fake_platform::Reset();
        ops::UseTestKey();
    }
    // Tests here can end with a session still active, through a login or by setting gState
    // directly, so the state is cleared again for whichever test runs next.
    void TearDown() override {
        ops::DropLists();
        ResetLibraryState();
    }
    // Probe answered with version; a login reply follows for a version that
    // the library accepts.
    int32_t LoginTo(std::array<uint8_t, 4> version, bool accepted = true) {
        // The replies are queued before the call because LoginAdministrator makes both exchanges,
        // probe and then login, before it returns. The accepted flag must match the library's own
        // verdict on the version, since it decides whether the second exchange has an answer.
        manager.Script({fake::Reply(fake::ManagerInfo(1, version))});
        if (accepted) {
            manager.Script({fake::Reply(fake::LoginReply(ops::kManagerAddress, ops::kClientAddress, 1))});
        }
        return LoginAdministrator(manager.address(), u"adminpw1", 0);
    }
    std::u16string Read(uint32_t room = 32) {
        std::vector<char16_t> buffer = Filled(room + 1);
        uint32_t capacity = room;
        EXPECT_EQ(GetMgrVersion(buffer.data(), &capacity), 1);
        EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
        EXPECT_EQ(capacity, room);
        return std::u16string(buffer.data());
    }

    // GoogleTest builds a new fixture object for each test, so scripted replies do not pass from
    // one test to another.
    fake::FakeManager manager;
};

// No login comes first, so the null cases would fail the session test as well;
// ERR_INVALID_ARGUMENT shows that the pointers are looked at before the session.
TEST_F(MgrVersion, RefusalsComeInOrderNullThenSession) {
    char16_t buffer[4];
    uint32_t capacity = 1;
    EXPECT_EQ(GetMgrVersion(buffer, nullptr), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(GetMgrVersion(nullptr, &capacity), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_INVALID_ARGUMENT);
    // The session is tested before the capacity, which stays as it was.
    capacity = 0;
    EXPECT_EQ(GetMgrVersion(buffer, &capacity), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_NO_SESSION);
    EXPECT_EQ(capacity, 0u);
}

TEST_F(MgrVersion, BeforeAnyProbeTheTextIsEmpty) {
    // Set by hand because a real login would probe the manager and fill in the version text.
    gState.SessionActive = 1;
    char16_t buffer[2] = {kFill, kFill};
    // An empty text still needs one unit for its terminator, so 1 is enough, while the 0 tried
    // below is refused and raised to 1.
    uint32_t capacity = 1;
    EXPECT_EQ(GetMgrVersion(buffer, &capacity), 1);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], kFill);
    capacity = 0;
    EXPECT_EQ(GetMgrVersion(buffer, &capacity), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(capacity, 1u);
}

TEST_F(MgrVersion, ReturnsTheProbedVersionAlsoWhenTooOld) {
    // The login fails, yet the version can be read afterwards: the probe's answer is enough to
    // store the text and to satisfy the session test in GetMgrVersion.
    ASSERT_EQ(LoginTo({5, 255, 255, 255}, false), 0);
    ASSERT_EQ(MatrixGetLastError(), ERR_MANAGER_TOO_OLD);
    EXPECT_EQ(Read(), u"5.255.255.255");

    // The longest text: 15 characters, a capacity of 16.
    ASSERT_EQ(LoginTo({255, 255, 255, 255}), 1);
    EXPECT_EQ(Read(16), u"255.255.255.255");
    std::vector<char16_t> buffer = Filled(16);
    // Room for the 15 characters but not the terminator; nothing is written, not even a shortened
    // text, and the capacity is raised to 16.
    uint32_t capacity = 15;
    EXPECT_EQ(GetMgrVersion(buffer.data(), &capacity), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(capacity, 16u);
    EXPECT_EQ(buffer, Filled(16));
}

TEST_F(MgrVersion, LogoutEndsIt) {
    ASSERT_EQ(LoginTo({6, 0, 0, 5}), 1);
    EXPECT_EQ(Read(), u"6.0.0.5");
    // LogoutAdministrator is an exchange with the manager too, so its acknowledgement has to be
    // queued before the call.
    manager.Script({fake::Reply(fake::Ack(MSG_ADMIN_ACK, ADMIN_ACK_OP_LOGOUT, 1))});
    ASSERT_EQ(LogoutAdministrator(), 1);
    char16_t buffer[16];
    uint32_t capacity = 16;
    EXPECT_EQ(GetMgrVersion(buffer, &capacity), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_NO_SESSION);
    // The text is kept for the next session's reading until a probe replaces it.
    EXPECT_STREQ(gState.ManagerVersionText, "6.0.0.5");
}

TEST_F(MgrVersion, UnwritableBufferIsReported) {
    ASSERT_EQ(LoginTo({6, 0, 1, 0}), 1);
    GuardedBytes partial(4);  // two units of room
    uint32_t capacity = 8;
    EXPECT_EQ(GetMgrVersion(partial.units(), &capacity), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(capacity, 8u);
}

}  // namespace
