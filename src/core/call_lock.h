// Each of the library's exported functions holds the calls' lock for its
// whole run, so that calls from several threads that overlap behave as some
// serial order: the request buffer, the reply and the lists are never shared
// by two calls at once. The last error stays process-wide, so a thread reads
// it before its next call, and a list must still not be walked while another
// thread fetches the same kind.
#pragma once

#include "platform/platform.h"

class CallLock {
public:
    CallLock() { PlatformLockCalls(); }
    ~CallLock() { PlatformUnlockCalls(); }
    CallLock(const CallLock &) = delete;
    CallLock &operator=(const CallLock &) = delete;
};
