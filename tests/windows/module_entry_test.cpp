// DllMain, called as the loader calls it, over the fault-injecting start-up
// group, which counts the shut-downs: success for the four notifications,
// failure for any other code, the sockets shut down once at process detach
// by FreeLibrary, and not at all while the process is ending.
#include <gtest/gtest.h>

#include <windows.h>

#include "core/state.h"
#include "support/fake_platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

namespace {

class ModuleEntryPoint : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLibraryState();
        fake_platform::Reset();
    }
};

TEST_F(ModuleEntryPoint, TheFourNotificationsSucceedAndOtherCodesFail) {
    for (DWORD reason : {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH}) {
        EXPECT_EQ(DllMain(nullptr, reason, nullptr), TRUE) << reason;
    }
    for (DWORD reason : {DWORD{4}, DWORD{5}, DWORD{99}, DWORD{0xFFFFFFFF}}) {
        EXPECT_EQ(DllMain(nullptr, reason, nullptr), FALSE) << reason;
    }
    EXPECT_EQ(fake_platform::CleanupCalls(), 0u);
    EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr), TRUE);
    EXPECT_EQ(fake_platform::CleanupCalls(), 1u);
}

TEST_F(ModuleEntryPoint, DetachShutsSocketsDownOnceOnlyWhenUnloaded) {
    gState.SessionActive = 1;
    // FreeLibrary: reserved is null; the result of the shut-down is ignored.
    fake_platform::FailCleanup(true);
    EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr), TRUE);
    EXPECT_EQ(fake_platform::CleanupCalls(), 1u);
    EXPECT_EQ(gState.SessionActive, 1) << "unloading changes no field";

    // Process exit: reserved is not null, and nothing is called under the
    // loader lock.
    EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_DETACH, reinterpret_cast<LPVOID>(1)), TRUE);
    EXPECT_EQ(fake_platform::CleanupCalls(), 1u);
    EXPECT_EQ(gState.SessionActive, 1);
}

}  // namespace
