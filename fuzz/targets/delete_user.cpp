// DeleteMatrixUser: the acknowledgement from the input.
#include "harness.h"
#include "memory_net.h"

// Deletes the fixed user once and holds the result and last error to what the one scripted reply
// calls for. The lists are counted before EndRun, whose logout empties them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace fuzz;
    const Script script = SplitInput(data, size, 1);
    BeginRun(script);

    const int32_t result = DeleteMatrixUser(USER_NAME);
    CheckOutcome(result, false);
    CheckAcknowledged(script, 0, result, MSG_ACK, ACK_OP_DELETE_USER);
    Require(memory_net::LastRequestLength() == DELETE_USER_REQUEST_SIZE, "a delete sends 50 bytes");
    Require(CountNodes(LIST_USERS) == 3 && CountNodes(LIST_SERVERS) == 3 && CountNodes(LIST_RIGHTS) == 3,
            "a delete leaves the lists");
    EndRun();
    return 0;
}
