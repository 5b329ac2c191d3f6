// The library's locks, each guarding one thing, so that a call waits only
// for what it touches:
//   Exchange: the exchange with the manager and everything it uses: the
//     request buffer, the reply, the socket, the session's addresses and
//     time-out, and the start and end of the session. Every operation that
//     talks to the manager holds it for its whole run, so such calls from
//     several threads behave as some serial order.
//   UserList, ServerList, RightsList: one list's head, tail and node set
//     (lists/storage.cpp), held only while its nodes are linked, swapped out
//     or stepped, never across an exchange.
//   ManagerVersion: the manager's version text, held only while it is copied.
// The last error takes none (core/state.h), and the library's own version
// reads no shared state. A thread that holds the exchange lock may take a
// list lock or the version lock; no lock is taken while another of these
// list and version locks is held.
#pragma once

#include <cstddef>

#include "platform/platform.h"

enum class Guard : size_t {
    Exchange,
    UserList,
    ServerList,
    RightsList,
    ManagerVersion,
};
static_assert(static_cast<size_t>(Guard::ManagerVersion) + 1 == PLATFORM_LOCK_COUNT, "one platform lock per guard");

// Holds one lock for its scope.
class Held {
public:
    explicit Held(Guard guard) : lock_(static_cast<size_t>(guard)) { PlatformLock(lock_); }
    ~Held() { PlatformUnlock(lock_); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

private:
    size_t lock_;
};
