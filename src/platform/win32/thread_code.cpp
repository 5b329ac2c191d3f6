// Each thread's code in a TLS slot. The slot's value is the code itself,
// shifted up one bit with the low bit set (0, the value of every thread
// before its first set, is "none"), so no thread's code needs a heap block
// and a thread that ends leaves nothing behind. The slot is taken as the
// library is loaded: static initialisation runs in the DLL's process attach
// (and at start-up of a program linked with the library's objects). The
// unload step gives it back, so loading and unloading the DLL any number of
// times never runs the process out of slots.
#include <windows.h>

#include "platform/platform.h"

namespace {

// Written only at load and unload, when no call of the library runs.
DWORD slot = TLS_OUT_OF_INDEXES;

constexpr uintptr_t HELD = 1;

[[maybe_unused]] const bool taken = (PlatformHoldThreadCodes(), true);

}  // namespace

void PlatformHoldThreadCodes() {
    if (slot == TLS_OUT_OF_INDEXES) {
        slot = TlsAlloc();
    }
}

void PlatformReleaseThreadCodes() {
    if (slot != TLS_OUT_OF_INDEXES) {
        (void)TlsFree(slot);
        slot = TLS_OUT_OF_INDEXES;
    }
}

void PlatformSetThreadCode(int32_t code) {
    if (slot == TLS_OUT_OF_INDEXES) {
        return;
    }
    const uintptr_t value = (static_cast<uintptr_t>(static_cast<uint32_t>(code)) << 1) | HELD;
    (void)TlsSetValue(slot, reinterpret_cast<void *>(value));
}

bool PlatformGetThreadCode(int32_t *code) {
    if (slot == TLS_OUT_OF_INDEXES) {
        return false;
    }
    // TlsGetValue clears the thread's system error code when it succeeds;
    // the caller's code is kept.
    const DWORD systemError = GetLastError();
    const auto value = reinterpret_cast<uintptr_t>(TlsGetValue(slot));
    SetLastError(systemError);
    if ((value & HELD) == 0) {
        return false;
    }
    // The shift back is arithmetic: a negative code comes back negative.
    *code = static_cast<int32_t>(static_cast<uint32_t>(value)) >> 1;
    return true;
}

void PlatformForgetThreadCode() {
    if (slot != TLS_OUT_OF_INDEXES) {
        (void)TlsSetValue(slot, nullptr);
    }
}
