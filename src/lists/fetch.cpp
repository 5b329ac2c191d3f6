// Fetching the manager's user list and server list.
#include <algorithm>

#include "core/checks.h"
#include "core/exchange.h"
#include "core/locks.h"
#include "core/state.h"
#include "lists/lists.h"

namespace {

// The values that tell the two fetches apart.
struct ListKind {
    int32_t list;  // LIST_USERS or LIST_SERVERS
    uint8_t selector;
    uint8_t replyCommand;
    size_t entrySize;
    int32_t limit;
};

constexpr ListKind USER_LIST = {LIST_USERS, LIST_SELECT_USERS, MSG_USER_LIST, USER_ENTRY_SIZE, USER_LIST_MAX};
constexpr ListKind SERVER_LIST = {LIST_SERVERS, LIST_SELECT_SERVERS, MSG_SERVER_LIST, SERVER_ENTRY_SIZE,
                                  SERVER_LIST_MAX};

int32_t FetchList(const ListKind &kind) {
    if (!CheckBeforeSending({})) {
        return -1;
    }
    uint8_t *frame = BeginRequest(MSG_LIST_QUERY, LIST_QUERY_REQUEST_SIZE);
    frame[LIST_QUERY_SELECTOR] = kind.selector;

    const bool exchanged = ExchangeFrame(frame, LIST_QUERY_REQUEST_SIZE);
    // From here on the list holds nothing from earlier calls, whatever the
    // outcome. It is emptied only once the reply block is held, so that its
    // nodes are handed straight back for the new list rather than merged by
    // the heap when it carves out the large reply block.
    if (kind.list == LIST_USERS) {
        FreeUserList();
    } else {
        FreeServerList();
    }
    if (!exchanged) {
        return -1;
    }
    ListReply list;
    if (!ReadListReply(gState.ReplyFrame, gState.ReplyLength, kind.replyCommand, kind.entrySize, &list)) {
        RefuseReply();
        return -1;
    }
    int32_t result = -1;
    if (list.count == 0) {
        RecordError(list.status);
        result = list.status == 1 ? 0 : -1;
    } else if (list.count > kind.limit) {
        RecordError(ERR_LIST_TOO_LONG);
    } else {
        const uint8_t *entry = gState.ReplyFrame + LIST_ENTRIES;
        for (int32_t i = 0; i < list.count; ++i, entry += kind.entrySize) {
            if (kind.list == LIST_USERS) {
                AppendUserNode(entry);
            } else {
                AppendServerNode(entry);
            }
        }
        RecordError(ERR_SUCCESS);
        result = list.count;
    }
    ReleaseReply();
    return result;
}

}  // namespace

bool ReadEntriesReply(const uint8_t *reply, size_t length, uint8_t command, size_t entries, size_t entrySize,
                      ListReply *out) {
    if (length < FRAME_HEADER_SIZE || length < entries || reply[FRAME_COMMAND] != command || !IsLongForm(reply)) {
        return false;
    }
    // Entries are counted from the declared length, never past what is held.
    const size_t total = std::min(FrameTotalLength(reply), length);
    if (total < entries) {
        return false;
    }
    const size_t count = (total - entries) / entrySize;
    out->count = static_cast<int32_t>(count);
    out->status = 0;
    if (count == 0) {
        // No entry: the first entry's place holds the status, when the reply holds it.
        if (total <= entries) {
            return false;
        }
        out->status = reply[entries];
    }
    return true;
}

bool ReadListReply(const uint8_t *reply, size_t length, uint8_t command, size_t entrySize, ListReply *list) {
    static_assert(LIST_STATUS == LIST_ENTRIES, "a list without entries holds its status in the first entry's place");
    return ReadEntriesReply(reply, length, command, LIST_ENTRIES, entrySize, list);
}

extern "C" KORVANE_API int32_t KORVANE_CALL GetMatrixUserList(void) {
    const Held exchange(Guard::Exchange);
    return FetchList(USER_LIST);
}

extern "C" KORVANE_API int32_t KORVANE_CALL GetMatrixServerList(void) {
    const Held exchange(Guard::Exchange);
    return FetchList(SERVER_LIST);
}
