// Korvane.dll loaded and unloaded at run time, as a host program may do it:
// two load and unload cycles in one process, each unload shutting the
// library's sockets down once, and copies, renamed or in any folder, that
// read their own version resource, not the one of this program (which says
// 9.8(7)).
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

#include "korvane/korvane.h"

namespace {

// Nothing listens there: a login's probe is refused.
constexpr uint8_t kNoManager[4] = {127, 0, 9, 2};

using GetApiVersionCall = int32_t(KORVANE_CALL *)(char16_t *, uint32_t *);
using LoginCall = int32_t(KORVANE_CALL *)(const uint8_t *, const char16_t *, uint32_t);
using LastErrorCall = int32_t(KORVANE_CALL *)(void);

template <typename Call>
Call Find(HMODULE module, const char *name) {
    return reinterpret_cast<Call>(reinterpret_cast<void *>(::GetProcAddress(module, name)));
}

std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring text(path, length);
    return text.substr(0, text.find_last_of(L"\\/") + 1);
}

std::u16string ApiVersion(HMODULE module) {
    const auto call = Find<GetApiVersionCall>(module, "GetApiVersion");
    if (call == nullptr) {
        return u"(no GetApiVersion)";
    }
    char16_t buffer[16] = {};
    uint32_t capacity = 16;
    return call(buffer, &capacity) == 1 ? std::u16string(buffer) : u"(failed)";
}

TEST(DllLoading, TwoLoadAndUnloadCyclesInOneProcess) {
    ASSERT_TRUE(::SetEnvironmentVariableA("KORVANE_PASSWORD_KEY", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123"));
    // A start-up of this program's own, to watch the library's shut-downs.
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        HMODULE module = ::LoadLibraryW((ProgramFolder() + L"Korvane.dll").c_str());
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(ApiVersion(module), u"1.0.0.5");
        // A login whose probe finds no manager leaves networking started.
        const auto login = Find<LoginCall>(module, "LoginAdministrator");
        const auto lastError = Find<LastErrorCall>(module, "MatrixGetLastError");
        ASSERT_NE(login, nullptr);
        ASSERT_NE(lastError, nullptr);
        EXPECT_EQ(login(kNoManager, u"admin-pass", 0), 0);
        EXPECT_EQ(lastError(), ERR_NO_REPLY);
        ASSERT_TRUE(::FreeLibrary(module));
        EXPECT_EQ(::GetModuleHandleW(L"Korvane.dll"), nullptr) << "the library is unloaded";
    }
    // Each unload shut down the start-up of its login, once: only this
    // program's own is left.
    EXPECT_EQ(::WSACleanup(), 0);
    EXPECT_EQ(::WSACleanup(), SOCKET_ERROR);
    ::SetEnvironmentVariableA("KORVANE_PASSWORD_KEY", nullptr);
}

// The busy blocks of the process heap, where the system keeps what a
// CryptoAPI context holds (the walk is bounded).
size_t BusyHeapBlocks() {
    const HANDLE heap = ::GetProcessHeap();
    size_t busy = 0;
    if (!::HeapLock(heap)) return 0;
    PROCESS_HEAP_ENTRY entry{};
    for (size_t guard = 0; guard < 10000000 && ::HeapWalk(heap, &entry); ++guard) {
        if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) ++busy;
    }
    (void)::HeapUnlock(heap);
    return busy;
}

// What the library keeps from one call to the next (its CryptoAPI context,
// acquired by the first password block) goes with each unload.
TEST(DllLoading, AnUnloadGivesBackWhatTheLibraryKept) {
    ASSERT_TRUE(::SetEnvironmentVariableA("KORVANE_PASSWORD_KEY", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123"));
    size_t before = 0;
    size_t after = 0;
    for (int cycle = 0; cycle < 4; ++cycle) {
        HMODULE module = ::LoadLibraryW((ProgramFolder() + L"Korvane.dll").c_str());
        ASSERT_NE(module, nullptr);
        const auto login = Find<LoginCall>(module, "LoginAdministrator");
        ASSERT_NE(login, nullptr);
        for (int call = 0; call < 3; ++call) EXPECT_EQ(login(kNoManager, u"admin-pass", 0), 0);
        ASSERT_TRUE(::FreeLibrary(module));
        // The first cycle may leave what the system loads once per process.
        (cycle == 0 ? before : after) = BusyHeapBlocks();
    }
    EXPECT_EQ(after, before) << "heap blocks left by three load, login and unload cycles";
    ::SetEnvironmentVariableA("KORVANE_PASSWORD_KEY", nullptr);
}

TEST(DllLoading, ARenamedCopyReadsItsOwnVersionResource) {
    const std::wstring copy = ProgramFolder() + L"KorvaneRenamed.dll";
    ASSERT_TRUE(::CopyFileW((ProgramFolder() + L"Korvane.dll").c_str(), copy.c_str(), FALSE));
    ASSERT_EQ(::GetModuleHandleW(L"Korvane.dll"), nullptr);
    HMODULE module = ::LoadLibraryW(copy.c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(ApiVersion(module), u"1.0.0.5");
    ASSERT_TRUE(::FreeLibrary(module));
    ::DeleteFileW(copy.c_str());
}

// A copy in a folder whose name the ANSI code page cannot spell, and one
// under a path longer than MAX_PATH, read their version like any other.
TEST(DllLoading, ACopyInAnyFolderReadsItsVersion) {
    std::wstring deep = ProgramFolder() + L"Korvane \u03A9 \u6E2C\u8A66";
    const std::wstring unicodeFolder = deep;
    std::vector<std::wstring> folders = {deep};
    while (deep.size() <= 300) {
        deep += L"\\" + std::wstring(40, L'd');
        folders.push_back(deep);
    }
    for (const std::wstring &folder : folders) {
        ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
    }
    for (const std::wstring &folder : {unicodeFolder, deep}) {
        SCOPED_TRACE(std::to_string(folder.size()) + " characters");
        const std::wstring copy = folder + L"\\Korvane.dll";
        ASSERT_TRUE(::CopyFileW((ProgramFolder() + L"Korvane.dll").c_str(), copy.c_str(), FALSE));
        HMODULE module = ::LoadLibraryW(copy.c_str());
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(ApiVersion(module), u"1.0.0.5");
        ASSERT_TRUE(::FreeLibrary(module));
        ::DeleteFileW(copy.c_str());
    }
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        ::RemoveDirectoryW(folder->c_str());
    }
}

}  // namespace
