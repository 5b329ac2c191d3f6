// Logout: the admin acknowledgement from the input, with all three lists
// filled. Only an accepted logout ends the session and frees them.
#include <cstring>

#include "harness.h"
#include "core/state.h"

// Tries one logout and checks that the session, the three lists and the manager address change
// together or not at all, as the scripted acknowledgement decides. EndRun then handles either
// outcome, logging out again only while the session is still active.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace fuzz;
    const Script script = SplitInput(data, size, 1);
    BeginRun(script);
    const uint8_t learned[ADDRESS_SIZE] = {7, 7, 7, 7, 7, 7, 7, 7};
    // A fresh state holds the default address, so another is planted here to let the checks below
    // tell a restored address from a kept one.
    std::memcpy(gState.ManagerAddress, learned, ADDRESS_SIZE);

    const int32_t result = LogoutAdministrator();
    CheckOutcome(result, false);

    CheckAcknowledged(script, 0, result, MSG_ADMIN_ACK, ADMIN_ACK_OP_LOGOUT);
    if (result == 1) {
        Require(gState.SessionActive == 0, "accepted logout ends the session");
        Require(gState.UserListHead == nullptr && gState.ServerListHead == nullptr &&
                    gState.RightsListHead == nullptr,
                "accepted logout frees the lists");
        Require(std::memcmp(gState.ManagerAddress, DEFAULT_MANAGER_ADDRESS, ADDRESS_SIZE) == 0,
                "accepted logout restores the manager address");
    } else {
        Require(gState.SessionActive == 1, "a refused logout keeps the session");
        Require(CountNodes(LIST_USERS) == 3 && CountNodes(LIST_SERVERS) == 3 &&
                    CountNodes(LIST_RIGHTS) == 3,
                "a refused logout keeps the lists");
        Require(std::memcmp(gState.ManagerAddress, learned, ADDRESS_SIZE) == 0,
                "a refused logout keeps the manager address");
    }
    EndRun();
    return 0;
}
