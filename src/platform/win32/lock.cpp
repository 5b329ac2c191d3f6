// The library's locks: slim reader/writer locks, initialised at load, taken
// exclusively. They need no clean-up, so unloading the library leaves
// nothing.
#include <windows.h>

#include "platform/platform.h"

namespace {
SRWLOCK locks[PLATFORM_LOCK_COUNT] = {SRWLOCK_INIT, SRWLOCK_INIT, SRWLOCK_INIT, SRWLOCK_INIT, SRWLOCK_INIT};
static_assert(PLATFORM_LOCK_COUNT == 5, "one initialiser per lock");
}  // namespace

void PlatformLock(size_t lock) {
    AcquireSRWLockExclusive(&locks[lock]);
}

void PlatformUnlock(size_t lock) {
    ReleaseSRWLockExclusive(&locks[lock]);
}
