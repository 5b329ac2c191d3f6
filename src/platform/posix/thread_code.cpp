// Each thread's code: a thread_local of trivial type. It has no destructor,
// so the runtime registers nothing at thread exit that would keep the
// library from being unloaded (dlclose), and a thread's copy goes with its
// thread.
#include "platform/platform.h"

namespace {

struct ThreadCode {
    int32_t code;
    bool held;
};

thread_local ThreadCode threadCode = {0, false};

}  // namespace

void PlatformSetThreadCode(int32_t code) {
    threadCode = {code, true};
}

bool PlatformGetThreadCode(int32_t *code) {
    if (!threadCode.held) {
        return false;
    }
    *code = threadCode.code;
    return true;
}

void PlatformForgetThreadCode() {
    threadCode = {0, false};
}

void PlatformHoldThreadCodes() {}

void PlatformReleaseThreadCodes() {}
