// The calls' lock: a slim reader/writer lock, initialised at load, taken
// exclusively. It needs no clean-up, so unloading the library leaves nothing.
#include <windows.h>

#include "platform/platform.h"

namespace {
SRWLOCK callLock = SRWLOCK_INIT;
}  // namespace

void PlatformLockCalls() { AcquireSRWLockExclusive(&callLock); }

void PlatformUnlockCalls() { ReleaseSRWLockExclusive(&callLock); }
