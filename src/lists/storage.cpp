// The three result lists: nodes made from reply entries, appended in reply
// order, freed whole, and walked in place by the caller. Each list has its
// own lock and a set of the nodes it holds, so that a step of a walk reads
// only a node that the list holds at that moment: a cursor into a list that
// a fetch has since replaced, a pointer the library never made, or a node of
// another kind is found in no set and never read through. The set is an
// open-addressed table of node addresses (core/state.h gives its size); a
// node is added as it is linked, and the whole table is emptied when the
// list is swapped out.
#include <cstring>

#include "core/locks.h"
#include "core/state.h"
#include "lists/lists.h"
#include "wire/name_field.h"

namespace {

// One list's fields in gState and the lock that guards them.
template <typename Node, size_t Slots>
struct ListPlace {
    Guard guard;
    Node *&head;
    Node *&tail;
    size_t &count;
    Node *(&slots)[Slots];
};

ListPlace<UserNode, USER_NODE_SLOTS> Users() {
    return {Guard::UserList, gState.UserListHead, gState.UserListTail, gState.UserNodeCount, gState.UserNodeSlots};
}
ListPlace<ServerNode, SERVER_NODE_SLOTS> Servers() {
    return {Guard::ServerList, gState.ServerListHead, gState.ServerListTail, gState.ServerNodeCount,
            gState.ServerNodeSlots};
}
ListPlace<RightsNode, RIGHTS_NODE_SLOTS> Rights() {
    return {Guard::RightsList, gState.RightsListHead, gState.RightsListTail, gState.RightsNodeCount,
            gState.RightsNodeSlots};
}

// Where a probe for address starts: the address's bits mixed so that nodes
// a few bytes apart spread over the table. Slots is a power of two.
template <size_t Slots>
size_t FirstSlot(const void *address) {
    static_assert((Slots & (Slots - 1)) == 0, "the table's size is a power of two");
    auto bits = reinterpret_cast<uintptr_t>(address);
    bits ^= bits >> 16;
    bits *= static_cast<uintptr_t>(0x45D9F3BU);
    bits ^= bits >> 16;
    return static_cast<size_t>(bits) & (Slots - 1);
}

// True when the list holds node. The table is never more than half full, so
// a probe meets an empty slot within Slots steps.
template <typename Node, size_t Slots>
bool Holds(const ListPlace<Node, Slots> &list, const void *node) {
    size_t slot = FirstSlot<Slots>(node);
    for (size_t probe = 0; probe < Slots; ++probe, slot = (slot + 1) & (Slots - 1)) {
        if (list.slots[slot] == node) {
            return true;
        }
        if (list.slots[slot] == nullptr) {
            return false;
        }
    }
    return false;
}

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

// Links a made node at the tail and adds it to the set. A list that already
// holds half as many nodes as its table has slots (more than any reply
// gives) takes no more: the node is released and left out, as one that
// could not be allocated.
template <typename Node, size_t Slots>
void AppendNode(const ListPlace<Node, Slots> &list, Node *node) {
    {
        const Held held(list.guard);
        if (list.count < Slots / 2) {
            size_t slot = FirstSlot<Slots>(node);
            while (list.slots[slot] != nullptr) {
                slot = (slot + 1) & (Slots - 1);
            }
            list.slots[slot] = node;
            ++list.count;
            if (list.head == nullptr) {
                list.head = node;
            } else {
                list.tail->next = node;
            }
            list.tail = node;
            return;
        }
    }
    PlatformRelease(node);
}

// Swaps the list out under its lock, then releases its nodes: no walk can
// reach them once the swap is done.
template <typename Node, size_t Slots>
void FreeList(const ListPlace<Node, Slots> &list) {
    Node *node = nullptr;
    {
        const Held held(list.guard);
        node = list.head;
        list.head = nullptr;
        list.tail = nullptr;
        if (list.count != 0) {
            std::memset(list.slots, 0, sizeof list.slots);
            list.count = 0;
        }
    }
    while (node != nullptr) {
        Node *following = node->next;
        PlatformRelease(node);
        node = following;
    }
}

template <typename Node, size_t Slots>
void *ListHead(const ListPlace<Node, Slots> &list) {
    const Held held(list.guard);
    return list.head;
}

// One step of a walk from a cursor that holds a node: the node's record and
// the cursor moved on, or ERR_INVALID_ARGUMENT and null when the list does
// not hold the node.
template <typename Node, size_t Slots>
void *NextRecord(const ListPlace<Node, Slots> &list, void **cursor) {
    void *const at = *cursor;
    Node *following = nullptr;
    {
        const Held held(list.guard);
        if (!Holds(list, at)) {
            RecordError(ERR_INVALID_ARGUMENT);
            return nullptr;
        }
        following = static_cast<Node *>(at)->next;
    }
    *cursor = following;
    RecordError(ERR_SUCCESS);
    return static_cast<uint8_t *>(at) + sizeof(uint32_t);
}

}  // namespace

void FreeUserList() {
    FreeList(Users());
}
void FreeServerList() {
    FreeList(Servers());
}
void FreeRightsList() {
    FreeList(Rights());
}

void AppendUserNode(const uint8_t *entry) {
    auto *node = NewNode<UserNode>();
    if (node == nullptr) {
        return;
    }
    DecodeName(entry, node->record.name);
    AppendNode(Users(), node);
}

void AppendServerNode(const uint8_t *entry) {
    auto *node = NewNode<ServerNode>();
    if (node == nullptr) {
        return;
    }
    DecodeName(entry, node->record.name);
    std::memcpy(&node->record.value1, entry + SERVER_ENTRY_VALUE1, sizeof node->record.value1);
    std::memcpy(&node->record.value2, entry + SERVER_ENTRY_VALUE2, sizeof node->record.value2);
    AppendNode(Servers(), node);
}

void AppendRightsNode(const uint8_t *entry) {
    auto *node = NewNode<RightsNode>();
    if (node == nullptr) {
        return;
    }
    std::memcpy(node->entry.target, entry, RIGHTS_ENTRY_TARGET_SIZE);
    node->entry.level = entry[RIGHTS_ENTRY_LEVEL];
    AppendNode(Rights(), node);
}

extern "C" KORVANE_API void *KORVANE_CALL GetMatrixListHead(int32_t kind) {
    if (!SessionOpen()) {
        RecordError(ERR_NO_SESSION);
        return nullptr;
    }
    RecordError(ERR_SUCCESS);
    switch (kind) {
    case LIST_USERS:
        return ListHead(Users());
    case LIST_SERVERS:
        return ListHead(Servers());
    case LIST_RIGHTS:
        return ListHead(Rights());
    default:
        return nullptr;
    }
}

extern "C" KORVANE_API void *KORVANE_CALL GetMatrixListNext(int32_t kind, void **cursor) {
    if (cursor == nullptr) {
        RecordError(ERR_INVALID_ARGUMENT);
        return nullptr;
    }
    if (!SessionOpen()) {
        RecordError(ERR_NO_SESSION);
        return nullptr;
    }
    if (*cursor == nullptr) {
        RecordError(ERR_SUCCESS);
        return nullptr;
    }
    switch (kind) {
    case LIST_USERS:
        return NextRecord(Users(), cursor);
    case LIST_SERVERS:
        return NextRecord(Servers(), cursor);
    case LIST_RIGHTS:
        return NextRecord(Rights(), cursor);
    default:
        RecordError(ERR_SUCCESS);
        return nullptr;
    }
}
