// GetMatrixUserRights: the rights table from the input, fetched twice over a
// filled rights list, the first time with the heap refusing the allocation
// that the input names. The list must hold exactly the reply's entries, in
// order, with their spare bytes cleared, less the one whose node the heap
// refused.
#include <cstring>

#include "harness.h"
#include "core/state.h"
#include "support/fake_platform.h"

namespace {

using namespace fuzz;

// The count, or -1 with the last error, that the reply calls for.
int32_t Expected(const Script &script, int32_t *error, Reply *reply) {
    *error = ERR_NO_REPLY;
    if (!Delivered(script, 0, reply) || reply->length < RIGHTS_TABLE_ENTRIES ||
        reply->bytes[FRAME_COMMAND] != MSG_RIGHTS_TABLE || reply->bytes[FRAME_SHORT_LENGTH] != LENGTH_ESCAPE ||
        std::memcmp(reply->bytes + RIGHTS_TABLE_NAME, USER_NAME_FIELD, NAME_FIELD_SIZE) != 0) {
        return -1;
    }
    const size_t count = (reply->length - RIGHTS_TABLE_ENTRIES) / RIGHTS_ENTRY_SIZE;
    if (count > RIGHTS_FETCH_MAX) {
        *error = ERR_LIST_TOO_LONG;
        return -1;
    }
    if (count == 0) {
        if (reply->length <= RIGHTS_TABLE_STATUS) {
            return -1;  // no room for a status byte
        }
        *error = reply->bytes[RIGHTS_TABLE_STATUS];
        return *error == 1 ? 0 : -1;
    }
    *error = ERR_SUCCESS;
    return static_cast<int32_t>(count);
}

void CheckList(const Reply &reply, int32_t count, int32_t missing) {
    void *cursor = GetMatrixListHead(LIST_RIGHTS);
    for (int32_t i = 0; i < count; ++i) {
        if (i == missing) {
            continue;
        }
        const auto *record = static_cast<const RightsEntry *>(GetMatrixListNext(LIST_RIGHTS, &cursor));
        Require(record != nullptr, "the list holds a node per entry");
        const uint8_t *entry = reply.bytes + RIGHTS_TABLE_ENTRIES + RIGHTS_ENTRY_SIZE * static_cast<size_t>(i);
        Require(std::memcmp(record->target, entry, RIGHTS_ENTRY_TARGET_SIZE) == 0 &&
                    record->level == entry[RIGHTS_ENTRY_LEVEL] && record->spare == 0,
                "each record is its entry, spare byte cleared");
    }
    Require(GetMatrixListNext(LIST_RIGHTS, &cursor) == nullptr && cursor == nullptr,
            "the list ends after the last entry");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Script script = SplitInput(data, size, 1);
    BeginRun(script);
    QueueAgain(script, 0);

    for (int round = 0; round < 2; ++round) {
        Script heard = script;
        if (round == 1) {
            heard.failAllocation = 0;
            fake_platform::FailAllocation(0);
        }
        int32_t error = 0;
        Reply reply{};
        const int32_t expected = Expected(heard, &error, &reply);
        // Allocation 1 is the reply; allocation k from 2 on is the node of entry k - 2.
        const int32_t missing = static_cast<int32_t>(heard.failAllocation) - 2;
        const int32_t result = GetMatrixUserRights(USER_NAME);
        CheckOutcome(result, true);
        Require(result == expected && MatrixGetLastError() == error,
                "the fetch returns the count and code that the reply calls for");
        CheckList(reply, result > 0 ? result : 0, missing);
        Require(CountNodes(LIST_USERS) == 3 && CountNodes(LIST_SERVERS) == 3,
                "a rights fetch leaves the other lists");
    }
    EndRun();
    return 0;
}
