// UpdateMatrixUser: a rename and then a new password, each answered by its
// own reply from the input.
#include "harness.h"
#include "memory_net.h"

// Runs two updates in a row against replies cut from the fuzz input, checking each result against
// its own reply, then the request count and the three lists.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace fuzz;
    const Script script = SplitInput(data, size, 2);
    BeginRun(script);

    // A null argument marks the field that this update does not change.
    const int32_t renamed = UpdateMatrixUser(USER_NAME, u"alicia", nullptr);
    CheckOutcome(renamed, false);
    CheckAcknowledged(script, 0, renamed, MSG_ACK, ACK_OP_UPDATE_USER);
    Require(memory_net::LastRequestLength() == UPDATE_USER_REQUEST_SIZE, "an update sends 111 bytes");

    const int32_t repassworded = UpdateMatrixUser(USER_NAME, nullptr, u"");
    CheckOutcome(repassworded, false);
    CheckAcknowledged(script, 1, repassworded, MSG_ACK, ACK_OP_UPDATE_USER);
    // The count spans both calls, so 2 also shows that a bad first reply does not stop the second
    // request.
    Require(memory_net::RequestsSent() == 2, "each update sends one request");

    Require(CountNodes(LIST_USERS) == 3 && CountNodes(LIST_SERVERS) == 3 && CountNodes(LIST_RIGHTS) == 3,
            "an update leaves the lists");
    EndRun();
    return 0;
}
