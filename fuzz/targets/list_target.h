// The user-list and server-list targets: the list reply from the input,
// fetched twice over filled lists, the first time with the heap refusing the
// allocation that the input names. The list must hold exactly the reply's
// entries, in order, each name decoded and terminated, less the one whose
// node the heap refused.
#pragma once

#include <cstring>

#include "harness.h"
#include "support/fake_platform.h"

namespace fuzz {

struct ListTarget {
    int32_t kind;          // LIST_USERS or LIST_SERVERS
    uint8_t command;       // the reply's command
    size_t entrySize;
    int32_t limit;
    int32_t (*fetch)();
};

// The count, or -1 with the last error, that the reply calls for.
inline int32_t ExpectedList(const ListTarget &target, const Script &script, int32_t *error,
                            Reply *reply) {
    *error = ERR_NO_REPLY;
    if (!Delivered(script, 0, reply) || reply->bytes[FRAME_COMMAND] != target.command ||
        reply->bytes[FRAME_SHORT_LENGTH] != LENGTH_ESCAPE) {
        return -1;
    }
    const size_t count = (reply->length - LIST_ENTRIES) / target.entrySize;
    if (count == 0) {
        if (reply->length <= LIST_STATUS) {
            return -1;  // no room for a status byte
        }
        *error = reply->bytes[LIST_STATUS];
        return *error == 1 ? 0 : -1;
    }
    if (count > static_cast<size_t>(target.limit)) {
        *error = ERR_LIST_TOO_LONG;
        return -1;
    }
    *error = ERR_SUCCESS;
    return static_cast<int32_t>(count);
}

inline void CheckListRecords(const ListTarget &target, const Reply &reply, int32_t count, int32_t missing) {
    void *cursor = GetMatrixListHead(target.kind);
    for (int32_t i = 0; i < count; ++i) {
        if (i == missing) {
            continue;
        }
        const auto *record = static_cast<const uint8_t *>(GetMatrixListNext(target.kind, &cursor));
        Require(record != nullptr, "the list holds a node per entry");
        const uint8_t *entry = reply.bytes + LIST_ENTRIES + target.entrySize * static_cast<size_t>(i);
        char16_t name[NAME_UNITS + 1];
        std::memcpy(name, record, sizeof name);
        for (size_t u = 0; u < NAME_UNITS; ++u) {
            Require(name[u] == static_cast<char16_t>(entry[2 * u] << 8 | entry[2 * u + 1]),
                    "each name unit is its big-endian pair");
        }
        Require(name[NAME_UNITS] == 0, "each name is terminated within 16 units");
        if (target.kind == LIST_SERVERS) {
            const auto *server = reinterpret_cast<const ServerRecord *>(record);
            Require(std::memcmp(&server->value1, entry + SERVER_ENTRY_VALUE1, 4) == 0 &&
                        std::memcmp(&server->value2, entry + SERVER_ENTRY_VALUE2, 4) == 0,
                    "both server values are copied byte for byte");
        }
    }
    Require(GetMatrixListNext(target.kind, &cursor) == nullptr && cursor == nullptr,
            "the list ends after the last entry");
}

inline int RunListTarget(const ListTarget &target, const uint8_t *data, size_t size) {
    const Script script = SplitInput(data, size, 1);
    BeginRun(script);
    QueueAgain(script, 0);

    const int32_t other = target.kind == LIST_USERS ? LIST_SERVERS : LIST_USERS;
    for (int round = 0; round < 2; ++round) {
        Script heard = script;
        if (round == 1) {
            heard.failAllocation = 0;
            fake_platform::FailAllocation(0);
        }
        int32_t error = 0;
        Reply reply{};
        const int32_t expected = ExpectedList(target, heard, &error, &reply);
        // Allocation 1 is the reply; allocation k from 2 on is the node of entry k - 2.
        const int32_t missing = static_cast<int32_t>(heard.failAllocation) - 2;
        const int32_t result = target.fetch();
        CheckOutcome(result, true);
        Require(result == expected && MatrixGetLastError() == error,
                "the fetch returns the count and code that the reply calls for");
        CheckListRecords(target, reply, result > 0 ? result : 0, missing);
        Require(CountNodes(other) == 3 && CountNodes(LIST_RIGHTS) == 3,
                "a list fetch leaves the other lists");
    }
    EndRun();
    return 0;
}

}  // namespace fuzz
