// The process-wide state of the library: one record, each field guarded by
// the lock that core/locks.h names for it. The session flag and the
// process's last outcome are read without a lock, as atomics (the accessors
// below); a test that sets them plainly runs on one thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "korvane/korvane.h"
#include "platform/platform.h"
#include "wire/frame.h"

inline constexpr size_t MANAGER_VERSION_TEXT_SIZE = 20;

// The node sets of the lists (lists/storage.cpp): open-addressed tables of
// the nodes each list holds, a power of two at least twice the list's
// limit, so that a probe always meets an empty slot.
inline constexpr size_t USER_NODE_SLOTS = 1024;
inline constexpr size_t SERVER_NODE_SLOTS = 2048;
inline constexpr size_t RIGHTS_NODE_SLOTS = 2048;
static_assert(USER_NODE_SLOTS >= 2 * USER_LIST_MAX && SERVER_NODE_SLOTS >= 2 * SERVER_LIST_MAX &&
              RIGHTS_NODE_SLOTS >= 2 * RIGHTS_FETCH_MAX);

struct LibraryState {
    // Written under the exchange lock, read anywhere (SessionOpen).
    int32_t SessionActive;
    PlatformEndpoint ManagerEndpoint;
    uint8_t ManagerAddress[ADDRESS_SIZE];
    uint8_t ClientAddress[ADDRESS_SIZE];
    PlatformSocket ExchangeSocket;
    // The time-out of each exchange of the running operation, in
    // milliseconds (0: none), read from the setting when the operation starts.
    uint32_t ExchangeTimeoutMs;
    uint8_t *ReplyFrame;
    size_t ReplyLength;  // bytes held by ReplyFrame: its declared total
    // Guarded by the version lock.
    char ManagerVersionText[MANAGER_VERSION_TEXT_SIZE];
    // Each list's fields are guarded by its list lock.
    UserNode *UserListHead;
    ServerNode *ServerListHead;
    RightsNode *RightsListHead;
    // The last node of each list, so that appending keeps reply order without
    // walking the list; meaningful only while its head is not null.
    UserNode *UserListTail;
    ServerNode *ServerListTail;
    RightsNode *RightsListTail;
    size_t UserNodeCount;
    size_t ServerNodeCount;
    size_t RightsNodeCount;
    UserNode *UserNodeSlots[USER_NODE_SLOTS];
    ServerNode *ServerNodeSlots[SERVER_NODE_SLOTS];
    RightsNode *RightsNodeSlots[RIGHTS_NODE_SLOTS];
    // The process's last outcome: what a thread that has made no call reads.
    int32_t LastError;
    alignas(64) uint8_t RequestBuffer[REQUEST_BUFFER_SIZE];
};

extern LibraryState gState;

// Sets every field to its value at load, and forgets the calling thread's
// last outcome. Loading does this; so do tests that need a fresh library in
// one process.
void ResetLibraryState();

// Records the outcome of the running call: the calling thread's own last
// outcome, and the process's. Neither waits for a lock.
inline void RecordError(int32_t code) {
    std::atomic_ref<int32_t>(gState.LastError).store(code, std::memory_order_relaxed);
    PlatformSetThreadCode(code);
}

inline bool SessionOpen() {
    return std::atomic_ref<int32_t>(gState.SessionActive).load(std::memory_order_acquire) != 0;
}

// Called under the exchange lock.
inline void SetSessionOpen(bool open) {
    std::atomic_ref<int32_t>(gState.SessionActive).store(open ? 1 : 0, std::memory_order_release);
}

// Fills the first total bytes of RequestBuffer with zero and writes the header
// of a short-form frame of total bytes with the session's addresses (the
// probe and the login carry a zero sender). Bytes past total are never sent
// and are left as they are.
uint8_t *BeginRequest(uint8_t command, size_t total, bool withSender = true);
// Writes the whole header of a long-form frame of total bytes, and nothing
// else: the caller writes every body byte (bytes 20 to total - 1) itself.
uint8_t *BeginLongRequest(uint8_t command, size_t total);
// Wipes the PasswordBlock that a sent request carries in RequestBuffer (bytes
// 0-1 and the 30 bytes at bodyOffset): the block lets anyone who reads the
// process's memory replay the password, so it stays no longer than its
// exchange.
void WipeSentPasswordBlock(size_t bodyOffset);
