// The calls' lock: a mutex initialised at load, before any thread can call.
#include <pthread.h>

#include "platform/platform.h"

namespace {
pthread_mutex_t callLock = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

void PlatformLockCalls() { (void)pthread_mutex_lock(&callLock); }

void PlatformUnlockCalls() { (void)pthread_mutex_unlock(&callLock); }
