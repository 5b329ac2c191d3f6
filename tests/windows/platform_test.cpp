// The Windows platform layer itself: Winsock start-up and its counting, the
// guarded write against the three kinds of unwritable page, the ANSI code
// page widening and a key file whose path is not ASCII.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "wire/name_field.h"
#include "wire/password_block.h"
#include "core/password_key.h"
#include "platform/platform.h"
#include "support/test_os.h"

namespace {

TEST(Win32Startup, GrantsTheVersionAskedForAndCountsStartups) {
    uint16_t granted = 0;
    ASSERT_EQ(PlatformStartup(0x0101, &granted), 0);
    EXPECT_EQ(granted, 0x0101) << "Winsock grants 1.1 when 1.1 is asked for";
    ASSERT_EQ(PlatformStartup(PLATFORM_SOCKET_VERSION, &granted), 0);
    EXPECT_EQ(granted, PLATFORM_SOCKET_VERSION);
    EXPECT_EQ(PlatformCleanup(), 0);
    EXPECT_EQ(PlatformCleanup(), 0);
    EXPECT_EQ(PlatformCleanup(), PLATFORM_SOCKET_ERROR) << "no start-up is left";
}

TEST(Win32Sockets, AreNotInherited) {
    uint16_t granted = 0;
    ASSERT_EQ(PlatformStartup(PLATFORM_SOCKET_VERSION, &granted), 0);
    const PlatformSocket socket = PlatformOpenStream();
    ASSERT_NE(socket, PLATFORM_INVALID_SOCKET);
    DWORD flags = HANDLE_FLAG_INHERIT;
    ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    PlatformClose(socket);
    EXPECT_EQ(PlatformCleanup(), 0);
}

// Three pages in a row, each made unwritable in its own way, between two
// writable ones.
class UnwritablePages : public ::testing::Test {
protected:
    void SetUp() override {
        page_ = test_os::PageSize();
        base_ = static_cast<uint8_t *>(::VirtualAlloc(nullptr, 5 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        ASSERT_NE(base_, nullptr);
        std::memset(base_, 0x5A, 5 * page_);
        DWORD previous = 0;
        ASSERT_TRUE(::VirtualProtect(Page(1), page_, PAGE_NOACCESS, &previous));
        ASSERT_TRUE(::VirtualProtect(Page(2), page_, PAGE_READONLY, &previous));
        ASSERT_TRUE(::VirtualProtect(Page(3), page_, PAGE_READWRITE | PAGE_GUARD, &previous));
    }
    void TearDown() override { (void)::VirtualFree(base_, 0, MEM_RELEASE); }
    uint8_t *Page(size_t i) { return base_ + i * page_; }
    DWORD Protection(size_t i) {
        MEMORY_BASIC_INFORMATION region{};
        EXPECT_EQ(::VirtualQuery(Page(i), &region, sizeof region), sizeof region);
        return region.Protect;
    }
    size_t page_ = 0;
    uint8_t *base_ = nullptr;
};

TEST_F(UnwritablePages, AreReportedAndNeverWrittenOrTouched) {
    const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (size_t i = 1; i <= 3; ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        // Inside the page, and running into it from the page before.
        EXPECT_FALSE(PlatformWriteGuarded(Page(i) + 100, bytes, sizeof bytes));
        EXPECT_FALSE(PlatformWriteGuarded(Page(i) - 8, bytes, sizeof bytes));
    }
    // From the guard page into the writable page after it.
    EXPECT_FALSE(PlatformWriteGuarded(Page(4) - 8, bytes, sizeof bytes));
    EXPECT_EQ(Page(1)[-8], 0x5A) << "nothing is written before an unwritable part";
    EXPECT_EQ(Page(2)[100], 0x5A) << "the read-only page is unchanged";
    EXPECT_EQ(Page(2)[page_ - 8], 0x5A);
    EXPECT_EQ(Page(4)[0], 0x5A);
    EXPECT_EQ(Protection(2), static_cast<DWORD>(PAGE_READONLY));
    EXPECT_NE(Protection(3) & PAGE_GUARD, 0u) << "the guard is still armed";
    // The writable pages around them take the copy.
    EXPECT_TRUE(PlatformWriteGuarded(Page(4) + 100, bytes, sizeof bytes));
    EXPECT_EQ(std::memcmp(Page(4) + 100, bytes, sizeof bytes), 0);
    EXPECT_TRUE(PlatformWriteGuarded(Page(0), bytes, 0));
}

TEST(Win32Text, WidensFromTheAnsiCodePage) {
    char16_t units[30] = {};  // the longest text widened
    EXPECT_EQ(WidenAnsiText("admin", units), 5);
    EXPECT_EQ(std::u16string(units, 5), u"admin");
    // A byte above 0x7F becomes the character of the process's code page,
    // in composite form (a base character and its combining marks).
    const char high[] = {'x', static_cast<char>(0xE9), 0};
    wchar_t expected[8] = {};
    const int count = ::MultiByteToWideChar(CP_ACP, MB_COMPOSITE, high, 2, expected, 8);
    ASSERT_GE(count, 2);
    ASSERT_EQ(WidenAnsiText(high, units), count);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(units[i], static_cast<char16_t>(expected[i])) << i;
    }
}

// The key file path holds characters outside every ANSI code page: it is
// opened with the wide calls.
TEST(Win32Settings, KeyFileWithAUnicodePath) {
    constexpr char kKeyText[] = "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123";
    const std::wstring folder = std::wstring(L"korvane-\u03A9-\u6F22-") + std::to_wstring(::GetCurrentProcessId());
    wchar_t temp[MAX_PATH];
    ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring path = std::wstring(temp) + folder + L".key";
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                      nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(file, kKeyText, sizeof kKeyText - 1, &written, nullptr));
    ::CloseHandle(file);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"KORVANE_PASSWORD_KEY", nullptr) ||
                ::GetLastError() == ERROR_ENVVAR_NOT_FOUND);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"KORVANE_PASSWORD_KEY_FILE", path.c_str()));

    PasswordKey key{};
    EXPECT_TRUE(LoadPasswordKey(&key));
    PasswordKey expected{};
    ASSERT_TRUE(ParsePasswordKey(kKeyText, sizeof kKeyText - 1, &expected));
    EXPECT_EQ(std::memcmp(key.bytes, expected.bytes, sizeof key.bytes), 0);

    ::SetEnvironmentVariableW(L"KORVANE_PASSWORD_KEY_FILE", nullptr);
    ::DeleteFileW(path.c_str());
}

}  // namespace
