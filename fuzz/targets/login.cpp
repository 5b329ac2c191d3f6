// Login: the probe reply and the login reply, each from the input. The
// outcome is compared with the version rule and the reply tests applied to
// the frames that the exchange must have delivered.
#include <cstdio>
#include <cstring>

#include "core/state.h"
#include "harness.h"
#include "session/session.h"

namespace {

const uint8_t MANAGER_IP[4] = {127, 0, 0, 9};
// The value ClientAddress must still have when a login fails on a fresh state.
const uint8_t ZERO_ADDRESS[ADDRESS_SIZE] = {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace fuzz;
    const Script script = SplitInput(data, size, 2);
    // The session is left idle so that the login has to start networking itself; the SessionActive
    // check after the call would otherwise prove nothing.
    BeginRun(script, false);

    const int32_t result = LoginAdministrator(MANAGER_IP, u"admin-password", 0x01020304);
    CheckOutcome(result, false);
    Require(gState.SessionActive == 1, "networking stays started after the probe");

    // The outcome the two replies call for.
    Reply probe{};
    Reply login{};
    // The length test comes before any indexing, and && stops at the first failure, so the
    // command, rule and version bytes are read only from a long enough frame.
    const bool probeRead = Delivered(script, 0, &probe) && probe.length >= PROBE_REPLY_MIN_SIZE &&
                           probe.bytes[FRAME_COMMAND] == MSG_MANAGER_INFO;
    const bool accepted =
        probeRead && ManagerVersionAccepted(probe.bytes[PROBE_REPLY_RULE], probe.bytes + PROBE_REPLY_VERSION);
    // The login reply is considered only after an accepted version; with a refused one its content
    // must not change the outcome.
    const bool loginRead = accepted && Delivered(script, 1, &login) && login.length >= LOGIN_REPLY_MIN_SIZE &&
                           login.bytes[FRAME_COMMAND] == MSG_LOGIN_REPLY &&
                           std::memcmp(login.bytes + LOGIN_NAME, ADMIN_NAME_FIELD.data(), NAME_FIELD_SIZE) == 0;
    // ERR_NO_REPLY stands both when the probe reply is unreadable and when the version is accepted
    // but the login reply is unreadable.
    int32_t expectedError = ERR_NO_REPLY;
    if (probeRead && !accepted) {
        expectedError = ERR_MANAGER_TOO_OLD;
    } else if (loginRead) {
        expectedError = login.bytes[LOGIN_REPLY_STATUS];
    }
    Require(MatrixGetLastError() == expectedError, "login records the code its replies call for");
    Require(result == (loginRead && login.bytes[LOGIN_REPLY_STATUS] == 1 ? 1 : 0),
            "login succeeds exactly on status 1");

    if (result == 1) {
        Require(std::memcmp(gState.ManagerAddress, login.bytes + FRAME_SENDER, ADDRESS_SIZE) == 0 &&
                    std::memcmp(gState.ClientAddress, login.bytes + FRAME_RECEIVER, ADDRESS_SIZE) == 0,
                "an accepted login takes both addresses from its reply");
    } else {
        Require(std::memcmp(gState.ManagerAddress, DEFAULT_MANAGER_ADDRESS, ADDRESS_SIZE) == 0 &&
                    std::memcmp(gState.ClientAddress, ZERO_ADDRESS, ADDRESS_SIZE) == 0,
                "a failed login leaves both addresses");
    }

    Require(CountNodes(LIST_USERS) == 3 && CountNodes(LIST_SERVERS) == 3 && CountNodes(LIST_RIGHTS) == 3,
            "a login leaves the lists");

    // The manager's version text, as GetMgrVersion hands it out.
    char expected[MANAGER_VERSION_TEXT_SIZE] = {};
    if (probeRead) {
        const uint8_t *v = probe.bytes + PROBE_REPLY_VERSION;
        std::snprintf(expected, sizeof expected, "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
    }
    char16_t text[20];
    // A zero-filled buffer would hide a missing terminator.
    std::memset(text, 0xEE, sizeof text);
    uint32_t capacity = 20;
    Require(GetMgrVersion(text, &capacity) == 1 && capacity == 20, "the version text is handed out");
    const size_t length = std::strlen(expected);
    for (size_t i = 0; i < length; ++i) {
        Require(text[i] == static_cast<char16_t>(expected[i]), "version text matches the probe reply");
    }
    Require(text[length] == 0, "version text is terminated");

    EndRun();
    return 0;
}
