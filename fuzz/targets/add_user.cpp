// AddMatrixUser: the acknowledgement from the input; the lists are untouched.
#include "harness.h"
#include "memory_net.h"

// Runs one add with a fixed name and password against a single scripted reply, then checks the
// result, last error, request length and list counts. These checks come before EndRun, whose
// logout frees the lists.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace fuzz;
    const Script script = SplitInput(data, size, 1);
    BeginRun(script);

    const int32_t result = AddMatrixUser(USER_NAME, u"user-password");
    CheckOutcome(result, false);
    CheckAcknowledged(script, 0, result, MSG_ACK, ACK_OP_ADD_USER);
    Require(memory_net::LastRequestLength() == ADD_USER_REQUEST_SIZE, "an add sends 81 bytes");
    Require(CountNodes(LIST_USERS) == 3 && CountNodes(LIST_SERVERS) == 3 && CountNodes(LIST_RIGHTS) == 3,
            "an add leaves the lists");
    EndRun();
    return 0;
}
