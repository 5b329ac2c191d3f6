// A user's rights table: replace, fetch into the rights list, clear.
#include <cstring>

#include "admin/admin.h"
#include "core/checks.h"
#include "core/exchange.h"
#include "core/locks.h"
#include "core/state.h"
#include "wire/name_field.h"

namespace {

bool IsZeroTarget(const RightsEntry &entry) {
    static_assert(RIGHTS_ENTRY_TARGET_SIZE == sizeof(uint64_t));
    uint64_t target = 0;
    std::memcpy(&target, entry.target, sizeof target);
    return target == 0;
}

// Builds the MSG_RIGHTS_CONTROL request of mode for userName.
uint8_t *BeginRightsControl(const char16_t *userName, uint8_t mode) {
    uint8_t *frame = BeginRequest(MSG_RIGHTS_CONTROL, RIGHTS_CONTROL_REQUEST_SIZE);
    frame[RIGHTS_CONTROL_MODE] = mode;
    EncodeName(userName, frame + RIGHTS_CONTROL_NAME);
    return frame;
}

}  // namespace

bool ReadRightsControlReply(const uint8_t *reply, size_t length, const uint8_t *requestName, uint8_t *status) {
    if (length < RIGHTS_CONTROL_MIN_SIZE || reply[FRAME_COMMAND] != MSG_RIGHTS_CONTROL ||
        std::memcmp(reply + RIGHTS_CONTROL_NAME, requestName, NAME_FIELD_SIZE) != 0) {
        return false;
    }
    *status = reply[RIGHTS_CONTROL_STATUS];
    return true;
}

bool ReadRightsTableReply(const uint8_t *reply, size_t length, const uint8_t *requestName, ListReply *table) {
    static_assert(RIGHTS_TABLE_STATUS == RIGHTS_TABLE_ENTRIES,
                  "a table without entries holds its status in the first entry's place");
    return length >= RIGHTS_TABLE_ENTRIES &&
           std::memcmp(reply + RIGHTS_TABLE_NAME, requestName, NAME_FIELD_SIZE) == 0 &&
           ReadEntriesReply(reply, length, MSG_RIGHTS_TABLE, RIGHTS_TABLE_ENTRIES, RIGHTS_ENTRY_SIZE, table);
}

extern "C" KORVANE_API int32_t KORVANE_CALL AssignMatrixUserPermissions(const char16_t *userName, RightsEntry *entries,
                                                                        int32_t count) {
    const Held exchange(Guard::Exchange);
    // A count above what the request buffer holds is refused like any other
    // argument fault. The entries are argument checks too, made while they
    // are copied into the request; the time-out is read once they passed.
    const Preconditions checks{
        .argumentsValid = IsValidName(userName) && count >= 1 && count <= RIGHTS_ASSIGN_MAX && entries != nullptr,
        .timeout = TimeoutCheck::Later,
    };
    if (!CheckBeforeSending(checks)) {
        return 0;
    }
    const size_t length = RIGHTS_TABLE_ENTRIES + RIGHTS_ENTRY_SIZE * static_cast<size_t>(count);
    uint8_t *frame = BeginLongRequest(MSG_RIGHTS_TABLE, length);
    EncodeName(userName, frame + RIGHTS_TABLE_NAME);
    uint8_t *slot = frame + RIGHTS_TABLE_ENTRIES;
    for (int32_t i = 0; i < count; ++i, slot += RIGHTS_ENTRY_SIZE) {
        RightsEntry &entry = entries[i];
        if (IsZeroTarget(entry)) {
            RecordError(ERR_EMPTY_RIGHTS_TARGET);
            return 0;
        }
        if (entry.level > RIGHTS_LEVEL_MAX) {
            RecordError(ERR_INVALID_ARGUMENT);
            return 0;
        }
        // The entry is read before its spare byte is written: a copy that
        // read the byte just stored would stall on every entry.
        std::memcpy(slot, &entry, RIGHTS_ENTRY_SIZE - 1);
        slot[RIGHTS_ENTRY_SIZE - 1] = 0;
        entry.spare = 0;
    }
    if (!LoadExchangeTimeout()) {
        return 0;
    }

    if (!ExchangeFrame(frame, length)) {
        return 0;
    }
    uint8_t status = 0;
    if (!ReadRightsControlReply(gState.ReplyFrame, gState.ReplyLength, frame + RIGHTS_TABLE_NAME, &status)) {
        RefuseReply();
        return 0;
    }
    RecordError(status);
    ReleaseReply();
    return status == 1 ? 1 : 0;
}

extern "C" KORVANE_API int32_t KORVANE_CALL GetMatrixUserRights(const char16_t *userName) {
    const Held exchange(Guard::Exchange);
    if (!CheckBeforeSending({.argumentsValid = IsValidName(userName)})) {
        return -1;
    }
    uint8_t *frame = BeginRightsControl(userName, RIGHTS_MODE_GET);

    const bool exchanged = ExchangeFrame(frame, RIGHTS_CONTROL_REQUEST_SIZE);
    // From here on the list holds nothing from earlier calls, whatever the
    // outcome. It is emptied only once the reply block is held, so that its
    // nodes are handed straight back for the new list rather than merged by
    // the heap when it carves out the large reply block.
    FreeRightsList();
    if (!exchanged) {
        return -1;
    }
    ListReply table;
    if (!ReadRightsTableReply(gState.ReplyFrame, gState.ReplyLength, frame + RIGHTS_CONTROL_NAME, &table)) {
        RefuseReply();
        return -1;
    }
    int32_t result = -1;
    if (table.count > RIGHTS_FETCH_MAX) {
        RecordError(ERR_LIST_TOO_LONG);
    } else if (table.count == 0) {
        RecordError(table.status);
        result = table.status == 1 ? 0 : -1;
    } else {
        const uint8_t *entry = gState.ReplyFrame + RIGHTS_TABLE_ENTRIES;
        for (int32_t i = 0; i < table.count; ++i, entry += RIGHTS_ENTRY_SIZE) {
            AppendRightsNode(entry);
        }
        RecordError(ERR_SUCCESS);
        result = table.count;
    }
    ReleaseReply();
    return result;
}

extern "C" KORVANE_API int32_t KORVANE_CALL ClearMatrixUserRights(const char16_t *userName) {
    const Held exchange(Guard::Exchange);
    if (!CheckBeforeSending({.argumentsValid = IsValidName(userName)})) {
        return 0;
    }
    (void)BeginRightsControl(userName, RIGHTS_MODE_CLEAR);
    return ExchangeAcknowledged(RIGHTS_CONTROL_REQUEST_SIZE, ACK_OP_CLEAR_RIGHTS);
}
