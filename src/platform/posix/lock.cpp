// The library's locks: mutexes initialised at load, before any thread can
// call.
#include <pthread.h>

#include "platform/platform.h"

namespace {
pthread_mutex_t locks[PLATFORM_LOCK_COUNT] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                              PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                              PTHREAD_MUTEX_INITIALIZER};
static_assert(PLATFORM_LOCK_COUNT == 5, "one initialiser per lock");
}  // namespace

void PlatformLock(size_t lock) {
    (void)pthread_mutex_lock(&locks[lock]);
}

void PlatformUnlock(size_t lock) {
    (void)pthread_mutex_unlock(&locks[lock]);
}
