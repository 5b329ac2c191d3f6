// Korvane.dll loaded, called and unloaded again and again in one process, as
// a host that loads its plug-ins on demand does: 1000 cycles leave the
// process's committed private memory (heaps, the runtime's blocks and the
// thread-local storage of each load among them) less than 1 MB larger than
// after a first few cycles. The library's own part is freed at every unload;
// what stays, about 0.4-0.6 KB a load, is the static posix-threads runtime's
// (docs/performance.md). Without the emergency exception pool given back at
// unload each load left about 19 KB, 19 MB in all. Each cycle makes a login whose probe finds no
// manager (the password block, the cipher context and Winsock start up and
// are given back at unload), a list fetch that finds no manager and a version
// read.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "korvane/korvane.h"

namespace {

// Nothing listens there: a login's probe is refused.
constexpr uint8_t kNoManager[4] = {127, 0, 9, 41};
constexpr int kWarmUpCycles = 50;
constexpr int kCycles = 1000;
constexpr size_t kGrowthLimit = 1024 * 1024;

using GetApiVersionCall = int32_t(KORVANE_CALL *)(char16_t *, uint32_t *);
using LoginCall = int32_t(KORVANE_CALL *)(const uint8_t *, const char16_t *, uint32_t);
using ListCall = int32_t(KORVANE_CALL *)(void);
using LastErrorCall = int32_t(KORVANE_CALL *)(void);

template <typename Call>
Call Find(HMODULE module, const char *name) {
    return reinterpret_cast<Call>(reinterpret_cast<void *>(::GetProcAddress(module, name)));
}

std::wstring LibraryPath() {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring text(path, length);
    return text.substr(0, text.find_last_of(L"\\/") + 1) + L"Korvane.dll";
}

// The committed private pages of the process: every region VirtualQuery
// reports as MEM_COMMIT and MEM_PRIVATE (what Windows counts as private
// bytes; the heaps and the thread-local blocks live there).
size_t CommittedPrivateBytes() {
    size_t total = 0;
    const auto *address = static_cast<const uint8_t *>(nullptr);
    MEMORY_BASIC_INFORMATION region;
    // Bounded: a 32-bit address space holds far fewer regions.
    for (int guard = 0; guard < 1000000 && ::VirtualQuery(address, &region, sizeof region) == sizeof region;
         ++guard) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
            total += region.RegionSize;
        }
        const auto *next = static_cast<const uint8_t *>(region.BaseAddress) + region.RegionSize;
        if (next <= address) {
            break;
        }
        address = next;
    }
    return total;
}

// One load, the three calls, one unload; false with the reason on a fault.
::testing::AssertionResult Cycle(const std::wstring &path) {
    HMODULE module = ::LoadLibraryW(path.c_str());
    if (module == nullptr) {
        return ::testing::AssertionFailure() << "LoadLibrary failed: " << ::GetLastError();
    }
    const auto login = Find<LoginCall>(module, "LoginAdministrator");
    const auto list = Find<ListCall>(module, "GetMatrixUserList");
    const auto version = Find<GetApiVersionCall>(module, "GetApiVersion");
    const auto lastError = Find<LastErrorCall>(module, "MatrixGetLastError");
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    if (login == nullptr || list == nullptr || version == nullptr || lastError == nullptr) {
        result = ::testing::AssertionFailure() << "an export is missing";
    } else {
        char16_t text[16] = {};
        uint32_t capacity = 16;
        if (login(kNoManager, u"no-manager-pw", 7) != 0 || lastError() != ERR_NO_REPLY) {
            result = ::testing::AssertionFailure() << "login without a manager: last error " << lastError();
        } else if (list() != -1) {
            result = ::testing::AssertionFailure() << "list without a manager: last error " << lastError();
        } else if (version(text, &capacity) != 1) {
            result = ::testing::AssertionFailure() << "GetApiVersion failed";
        }
    }
    if (!::FreeLibrary(module)) {
        return ::testing::AssertionFailure() << "FreeLibrary failed: " << ::GetLastError();
    }
    return result;
}

TEST(DllUnloading, ThousandLoadCallUnloadCyclesKeepPrivateMemoryFlat) {
    ASSERT_TRUE(::SetEnvironmentVariableA("KORVANE_PASSWORD_KEY", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123"));
    ASSERT_TRUE(::SetEnvironmentVariableA("KORVANE_PASSWORD_KEY_FILE", nullptr));
    const std::wstring path = LibraryPath();
    // The first cycles fill what the system keeps for a library it loaded
    // once (its loader records, the socket layer's and cipher's own state).
    for (int cycle = 0; cycle < kWarmUpCycles; ++cycle) {
        ASSERT_TRUE(Cycle(path)) << "warm-up cycle " << cycle;
    }
    const size_t before = CommittedPrivateBytes();
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        ASSERT_TRUE(Cycle(path)) << "cycle " << cycle;
    }
    const size_t after = CommittedPrivateBytes();
    const size_t growth = after > before ? after - before : 0;
    std::printf("committed private bytes: %zu before, %zu after %d cycles (+%zu)\n", before, after, kCycles,
                growth);
    EXPECT_LT(growth, kGrowthLimit) << "growth per cycle about " << growth / kCycles << " bytes";
}

}  // namespace
