// Each thread's own last error in Korvane.dll as a host loads it on demand:
// at each of 1000 loads two threads read their own outcomes. Each unload
// gives the library's TLS slot back. A process has 1088 slots, and the
// statically linked posix-threads runtime leaves one behind at each load
// (10 loads take 10 slots whether the library takes its own or not), so
// 1000 loads use 1000 of them; a slot of the library's left behind as well
// would run them out near the 540th load, and a load without a slot falls
// back to the process's last outcome, which the other thread's success then
// replaces.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>

#include "korvane/korvane.h"
#include "loaded_dll.h"

namespace {

constexpr int kCycles = 1000;

using GetApiVersionCall = int32_t(KORVANE_CALL *)(char16_t *, uint32_t *);
using LastErrorCall = int32_t(KORVANE_CALL *)(void);


// One load: this thread fails a version read (no room), another thread then
// reads the version whole; each reads its own outcome. One unload.
::testing::AssertionResult Cycle(const std::wstring &path) {
    HMODULE module = ::LoadLibraryW(path.c_str());
    if (module == nullptr) {
        return ::testing::AssertionFailure() << "LoadLibrary failed: " << ::GetLastError();
    }
    const auto version = Find<GetApiVersionCall>(module, "GetApiVersion");
    const auto lastError = Find<LastErrorCall>(module, "MatrixGetLastError");
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    if (version == nullptr || lastError == nullptr) {
        result = ::testing::AssertionFailure() << "an export is missing";
    } else {
        char16_t text[32];
        uint32_t capacity = 1;
        const int32_t failed = version(text, &capacity);
        int32_t otherResult = -1;
        int32_t otherError = -1;
        std::thread other([&] {
            uint32_t room = 32;
            char16_t own[32];
            otherResult = version(own, &room);
            otherError = lastError();
        });
        other.join();
        const int32_t ownError = lastError();
        if (failed != 0 || ownError != ERR_INVALID_ARGUMENT || otherResult != 1 || otherError != ERR_SUCCESS) {
            result = ::testing::AssertionFailure() << "this thread read " << ownError << ", the other " << otherError;
        }
    }
    if (!::FreeLibrary(module)) {
        return ::testing::AssertionFailure() << "FreeLibrary failed: " << ::GetLastError();
    }
    return result;
}

TEST(ThreadCodes, EveryLoadKeepsEachThreadsOwnOutcome) {
    const std::wstring path = LibraryPath();
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        const ::testing::AssertionResult result = Cycle(path);
        ASSERT_TRUE(result) << "cycle " << cycle;
    }
}

}  // namespace
