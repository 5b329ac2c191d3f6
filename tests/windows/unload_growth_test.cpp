// Korvane.dll loaded, called and unloaded again and again in one process, as
// a host that loads its plug-ins on demand does. Three runs of 1000 cycles
// each, after a first few: the median run leaves the process's committed
// private memory (heaps, the runtime's blocks and the thread-local storage
// of each load among them) less than 64 KB larger, and no run leaves a
// handle a cycle. The library's own part is freed at every unload; the
// shipped DLL is built with the win32-threads runtime, since the static
// posix-threads runtime (winpthreads) leaves an event and a thread handle and
// about 0.4-0.6 KB at each unload (docs/performance.md). Without the
// emergency exception pool given back at unload each load left about 19 KB,
// 19 MB in all. Each cycle makes a login whose probe finds no manager (the
// password block, the cipher context and Winsock start up and are given back
// at unload), a list fetch that finds no manager and a version read.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "korvane/korvane.h"
#include "loaded_dll.h"

namespace {

// Nothing listens there: a login's probe is refused.
constexpr uint8_t kNoManager[4] = {127, 0, 9, 41};
constexpr int kWarmUpCycles = 50;
constexpr int kCycles = 1000;
constexpr int kRuns = 3;
constexpr size_t kGrowthLimit = 64 * 1024;
// A handle a cycle would leave kCycles; a few may come and go with the
// system's own state (the loader's, the socket layer's).
constexpr size_t kHandleGrowthLimit = 8;
// Handle values are multiples of 4 from 4 up; a process of this test holds
// far fewer than this many.
constexpr uintptr_t kHighestHandle = 0x20000;

using GetApiVersionCall = int32_t(KORVANE_CALL *)(char16_t *, uint32_t *);
using LoginCall = int32_t(KORVANE_CALL *)(const uint8_t *, const char16_t *, uint32_t);
using ListCall = int32_t(KORVANE_CALL *)(void);
using LastErrorCall = int32_t(KORVANE_CALL *)(void);


// The committed private pages of the process: every region VirtualQuery
// reports as MEM_COMMIT and MEM_PRIVATE (what Windows counts as private
// bytes; the heaps and the thread-local blocks live there).
size_t CommittedPrivateBytes() {
    size_t total = 0;
    const auto *address = static_cast<const uint8_t *>(nullptr);
    MEMORY_BASIC_INFORMATION region;
    // Bounded: a 32-bit address space holds far fewer regions.
    for (int guard = 0; guard < 1000000 && ::VirtualQuery(address, &region, sizeof region) == sizeof region; ++guard) {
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

// The handles the process holds, of any kind: each handle value that
// GetHandleInformation accepts (GetProcessHandleCount answers 0 under Wine).
size_t OpenHandles() {
    size_t count = 0;
    for (uintptr_t value = 4; value <= kHighestHandle; value += 4) {
        DWORD flags = 0;
        if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
        }
    }
    return count;
}

// How much one run of kCycles cycles grew the process.
struct RunGrowth {
    size_t bytes = 0;
    size_t handles = 0;
};

size_t Growth(size_t before, size_t after) {
    return after > before ? after - before : 0;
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

TEST(DllUnloading, ThousandLoadCallUnloadCyclesLeaveNoMemoryAndNoHandles) {
    ASSERT_TRUE(::SetEnvironmentVariableA("KORVANE_PASSWORD_KEY", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123"));
    ASSERT_TRUE(::SetEnvironmentVariableA("KORVANE_PASSWORD_KEY_FILE", nullptr));
    const std::wstring path = LibraryPath();
    // The system DLLs that Korvane.dll imports stay loaded, as in a host
    // that uses the network itself: otherwise each unload takes them out
    // too, and Wine's loader keeps about 130 bytes of each load of them,
    // which is the system's (docs/performance.md), not the library's.
    for (const wchar_t *system : {L"ws2_32.dll", L"advapi32.dll", L"version.dll"}) {
        ASSERT_NE(::LoadLibraryW(system), nullptr) << "a system DLL does not load: " << ::GetLastError();
    }
    // The first cycles fill what the system keeps for a library it loaded
    // once (its loader records, the socket layer's and cipher's own state).
    for (int cycle = 0; cycle < kWarmUpCycles; ++cycle) {
        ASSERT_TRUE(Cycle(path)) << "warm-up cycle " << cycle;
    }
    std::array<RunGrowth, kRuns> runs{};
    for (int run = 0; run < kRuns; ++run) {
        const size_t bytesBefore = CommittedPrivateBytes();
        const size_t handlesBefore = OpenHandles();
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            ASSERT_TRUE(Cycle(path)) << "run " << run << ", cycle " << cycle;
        }
        runs[run].bytes = Growth(bytesBefore, CommittedPrivateBytes());
        runs[run].handles = Growth(handlesBefore, OpenHandles());
        std::printf("run %d: %d cycles grew committed private bytes by %zu and handles by %zu (%zu held)\n", run,
                    kCycles, runs[run].bytes, runs[run].handles, handlesBefore + runs[run].handles);
    }
    std::array<size_t, kRuns> bytes{};
    std::transform(runs.begin(), runs.end(), bytes.begin(), [](const RunGrowth &run) { return run.bytes; });
    std::sort(bytes.begin(), bytes.end());
    const size_t median = bytes[kRuns / 2];
    EXPECT_LT(median, kGrowthLimit) << "median growth per cycle about " << median / kCycles << " bytes";
    for (int run = 0; run < kRuns; ++run) {
        EXPECT_LE(runs[run].handles, kHandleGrowthLimit) << "run " << run << " left handles behind";
    }
}

}  // namespace
