// The process-wide state of the library: one record that every operation
// reads and writes, only while it holds the calls' lock (core/call_lock.h).
#pragma once

#include <cstdint>

#include "korvane/korvane.h"
#include "platform/platform.h"
#include "wire/frame.h"

inline constexpr size_t MANAGER_VERSION_TEXT_SIZE = 20;

struct LibraryState {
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
    char ManagerVersionText[MANAGER_VERSION_TEXT_SIZE];
    UserNode *UserListHead;
    ServerNode *ServerListHead;
    RightsNode *RightsListHead;
    // The last node of each list, so that appending keeps reply order without
    // walking the list; meaningful only while its head is not null.
    UserNode *UserListTail;
    ServerNode *ServerListTail;
    RightsNode *RightsListTail;
    int32_t LastError;
    alignas(64) uint8_t RequestBuffer[REQUEST_BUFFER_SIZE];
};

extern LibraryState gState;

// Sets every field to its value at load. Loading does this; so do tests that
// need a fresh library in one process.
void ResetLibraryState();

inline void RecordError(int32_t code) {
    gState.LastError = code;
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
