// ClearMatrixUserRights: the acknowledgement from the input; the rights list
// fetched earlier stays as it was.
#include "harness.h"
#include "memory_net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace fuzz;
    const Script script = SplitInput(data, size, 1);
    BeginRun(script);

    const int32_t result = ClearMatrixUserRights(USER_NAME);
    CheckOutcome(result, false);
    CheckAcknowledged(script, 0, result, MSG_ACK, ACK_OP_CLEAR_RIGHTS);
    Require(memory_net::LastRequestLength() == RIGHTS_CONTROL_REQUEST_SIZE, "a clear sends 51 bytes");
    Require(CountNodes(LIST_RIGHTS) == 3, "a clear leaves the rights list");
    EndRun();
    return 0;
}
