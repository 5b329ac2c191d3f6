// AssignMatrixUserPermissions: the rights-control reply from the input.
#include <cstring>

#include "harness.h"
#include "memory_net.h"

// Sends one assignment of three fixed entries, then works out from the scripted reply whether it
// can be read and which status it carries. The return value and last error are checked against
// that, and the rights list is counted before EndRun, whose logout frees it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace fuzz;
    const Script script = SplitInput(data, size, 1);
    BeginRun(script);

    // Two of the entries start with a non-zero spare byte, so the loop after the call can tell
    // that they were cleared.
    RightsEntry entries[3] = {{{1, 2, 3, 4, 5, 6, 7, 8}, 0, 0x11},
                              {{0, 0, 0, 0, 0, 0, 0, 1}, 1, 0},
                              {{0xFF, 0, 0, 0, 0, 0, 0, 0}, 2, 0x7F}};
    const int32_t result = AssignMatrixUserPermissions(USER_NAME, entries, 3);
    CheckOutcome(result, false);
    Require(memory_net::LastRequestLength() == 80, "three entries make an 80-byte table");
    for (const RightsEntry &entry : entries) {
        Require(entry.spare == 0, "every sent entry has its spare byte cleared");
    }

    Reply reply{};
    const bool read = Delivered(script, 0, &reply) && reply.length >= RIGHTS_CONTROL_MIN_SIZE &&
                      reply.bytes[FRAME_COMMAND] == MSG_RIGHTS_CONTROL &&
                      std::memcmp(reply.bytes + RIGHTS_CONTROL_NAME, USER_NAME_FIELD, NAME_FIELD_SIZE) == 0;
    const uint8_t status = read ? reply.bytes[RIGHTS_CONTROL_STATUS] : 0;
    Require(MatrixGetLastError() == (read ? status : ERR_NO_REPLY),
            "an assignment records the status or ERR_NO_REPLY");
    // A readable reply with status 5, say, is recorded as the last error but still returns 0.
    Require(result == (read && status == 1 ? 1 : 0), "an assignment succeeds exactly on status 1");
    Require(CountNodes(LIST_RIGHTS) == 3, "an assignment leaves the rights list");
    EndRun();
    return 0;
}
