// The library-owned result lists and the fetching of the user and server
// lists.
#pragma once

#include <cstddef>
#include <cstdint>

void FreeUserList();
void FreeServerList();
void FreeRightsList();

// Each makes one node from the reply entry at entry and appends it at the
// tail of its list; a node that cannot be allocated is left out.
void AppendUserNode(const uint8_t *entry);
void AppendServerNode(const uint8_t *entry);
void AppendRightsNode(const uint8_t *entry);

// What a long-form list reply holds: count whole entries, or, when it holds
// none, the status byte.
struct ListReply {
    int32_t count;
    uint8_t status;
};

// A long-form reply of command whose entries of entrySize bytes start at byte
// entries, where a reply without entries holds its status byte instead: the
// count of whole entries, counted from the declared length and never past the
// length held. A reply that holds neither an entry nor a status byte is
// refused. The list replies and the rights-table reply share it.
bool ReadEntriesReply(const uint8_t *reply, size_t length, uint8_t command, size_t entries, size_t entrySize,
                      ListReply *out);

// MSG_USER_LIST or MSG_SERVER_LIST (command) in the long form with entries of
// entrySize bytes.
bool ReadListReply(const uint8_t *reply, size_t length, uint8_t command, size_t entrySize,
                   ListReply *list);
