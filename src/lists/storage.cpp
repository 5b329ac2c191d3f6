// The three result lists: nodes made from reply entries, appended in reply
// order, freed whole, and walked in place by the caller.
#include <cstring>

#include "core/call_lock.h"
#include "core/state.h"
#include "lists/lists.h"
#include "wire/name_field.h"

namespace {

// Allocates a zeroed node; null when the heap refuses.
template <typename Node>
Node *NewNode() {
    auto *node = static_cast<Node *>(PlatformAllocate(sizeof(Node)));
    if (node != nullptr) {
        // AppendNode never writes next, so this zeroing is what ends the list at a new tail.
        std::memset(node, 0, sizeof(Node));
    }
    return node;
}

// Head and tail are references, so the list's own pointers in gState change. Keeping the tail
// makes each append constant-time and preserves reply order.
template <typename Node>
void AppendNode(Node *&head, Node *&tail, Node *node) {
    if (head == nullptr) {
        head = node;
    } else {
        tail->next = node;
    }
    tail = node;
}

template <typename Node>
void FreeList(Node *&head, Node *&tail) {
    Node *node = head;
    while (node != nullptr) {
        // Read before the release, because the node's memory may not be touched afterwards.
        Node *following = node->next;
        PlatformRelease(node);
        node = following;
    }
    // A null head makes the next AppendNode start a new list.
    head = nullptr;
    tail = nullptr;
}

// Moves the caller's cursor on before returning the current node's record. *cursor must not be
// null; GetMatrixListNext checks that first.
template <typename Node>
void *NextRecord(void **cursor) {
    auto *node = static_cast<Node *>(*cursor);
    *cursor = node->next;
    return reinterpret_cast<uint8_t *>(node) + sizeof(uint32_t);
}

}  // namespace

// The free and append functions take no lock themselves; the exported calls hold CallLock around
// them. Freeing invalidates every cursor and record pointer a caller still has from that list.
void FreeUserList() { FreeList(gState.UserListHead, gState.UserListTail); }
void FreeServerList() { FreeList(gState.ServerListHead, gState.ServerListTail); }
void FreeRightsList() { FreeList(gState.RightsListHead, gState.RightsListTail); }

void AppendUserNode(const uint8_t *entry) {
    auto *node = NewNode<UserNode>();
    if (node == nullptr) {
        return;
    }
    DecodeName(entry, node->record.name);
    AppendNode(gState.UserListHead, gState.UserListTail, node);
}

void AppendServerNode(const uint8_t *entry) {
    auto *node = NewNode<ServerNode>();
    if (node == nullptr) {
        return;
    }
    DecodeName(entry, node->record.name);
    // Copied bytewise because an entry inside the reply need not be aligned for these fields.
    std::memcpy(&node->record.value1, entry + SERVER_ENTRY_VALUE1, sizeof node->record.value1);
    std::memcpy(&node->record.value2, entry + SERVER_ENTRY_VALUE2, sizeof node->record.value2);
    AppendNode(gState.ServerListHead, gState.ServerListTail, node);
}

void AppendRightsNode(const uint8_t *entry) {
    auto *node = NewNode<RightsNode>();
    if (node == nullptr) {
        return;
    }
    std::memcpy(node->entry.target, entry, RIGHTS_ENTRY_TARGET_SIZE);
    node->entry.level = entry[RIGHTS_ENTRY_LEVEL];
    AppendNode(gState.RightsListHead, gState.RightsListTail, node);
}

// The returned node stays owned by the library. Null with ERR_SUCCESS means an empty list or an
// unknown kind.
extern "C" KORVANE_API void *KORVANE_CALL GetMatrixListHead(int32_t kind) {
    const CallLock lock;
    if (gState.SessionActive == 0) {
        RecordError(ERR_NO_SESSION);
        return nullptr;
    }
    RecordError(ERR_SUCCESS);
    switch (kind) {
    case LIST_USERS:
        return gState.UserListHead;
    case LIST_SERVERS:
        return gState.ServerListHead;
    case LIST_RIGHTS:
        return gState.RightsListHead;
    default:
        return nullptr;
    }
}

// Start with cursor set to the result of GetMatrixListHead. With nodes A and B, the first call
// returns A's record and leaves cursor at B, the second returns B's and leaves it null, and the
// third returns null with ERR_SUCCESS. The kind must match the list the cursor came from, since
// the cast is unchecked.
extern "C" KORVANE_API void *KORVANE_CALL GetMatrixListNext(int32_t kind, void **cursor) {
    const CallLock lock;
    if (cursor == nullptr) {
        RecordError(ERR_INVALID_ARGUMENT);
        return nullptr;
    }
    if (gState.SessionActive == 0) {
        RecordError(ERR_NO_SESSION);
        return nullptr;
    }
    RecordError(ERR_SUCCESS);
    if (*cursor == nullptr) {
        return nullptr;
    }
    switch (kind) {
    case LIST_USERS:
        return NextRecord<UserNode>(cursor);
    case LIST_SERVERS:
        return NextRecord<ServerNode>(cursor);
    case LIST_RIGHTS:
        return NextRecord<RightsNode>(cursor);
    default:
        return nullptr;
    }
}
