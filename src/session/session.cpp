// The administrator session: login with its probe and version rule, logout,
// and the unload step.
#include "session/session.h"

#include <cstdio>
#include <cstring>

#include "core/checks.h"
#include "core/exchange.h"
#include "core/locks.h"
#include "core/replies.h"
#include "core/state.h"
#include "lists/lists.h"
#include "support/wipe.h"
#include "wire/name_field.h"
#include "wire/password_block.h"

namespace {

// The NameField of the fixed administrator account.
void EncodeAdminName(uint8_t *field) {
    // One unit longer than the name and zero-filled, so units that the widening leaves unwritten
    // read as zero when the field is encoded.
    char16_t units[NAME_UNITS + 1] = {};
    (void)WidenAnsiText(ADMIN_NAME, units);
    EncodeName(units, field);
}

}  // namespace

bool StartNetworking() {
    uint16_t granted = 0;
    if (PlatformStartup(PLATFORM_SOCKET_VERSION, &granted) != 0) {
        RecordError(ERR_WINSOCK_STARTUP);
        return false;
    }
    const auto major = static_cast<uint8_t>(granted & 0xFF);
    const auto minor = static_cast<uint8_t>(granted >> 8);
    if (major != 2 || minor != major) {
        (void)PlatformCleanup();
        RecordError(ERR_WINSOCK_VERSION);
        return false;
    }
    SetSessionOpen(true);
    return true;
}

bool StopNetworking() {
    FreeUserList();
    FreeServerList();
    FreeRightsList();
    if (PlatformCleanup() == PLATFORM_SOCKET_ERROR) {
        RecordError(ERR_WINSOCK_CLEANUP);
        return false;
    }
    SetSessionOpen(false);
    return true;
}

bool ManagerVersionAccepted(uint8_t rule, const uint8_t version[4]) {
    const uint8_t *minimum = rule == PROBE_RULE_STRICT ? PROBE_MIN_VERSION_STRICT : PROBE_MIN_VERSION_OTHER;
    // memcmp compares unsigned bytes from the left: the version's order.
    return std::memcmp(version, minimum, sizeof PROBE_MIN_VERSION_STRICT) >= 0;
}

bool ProbeManager(const uint8_t *managerIp) {
    std::memset(&gState.ManagerEndpoint, 0, sizeof gState.ManagerEndpoint);
    gState.ManagerEndpoint.portNetworkOrder = PlatformHostToNetwork16(MANAGER_PORT);
    std::memcpy(gState.ManagerEndpoint.address, managerIp, sizeof gState.ManagerEndpoint.address);

    uint8_t *frame = BeginRequest(MSG_MANAGER_INFO_QUERY, PROBE_REQUEST_SIZE, false);
    frame[FRAME_PAYLOAD] = PROBE_PAYLOAD_0;
    frame[FRAME_PAYLOAD + 1] = PROBE_PAYLOAD_1;
    if (!ExchangeFrame(frame, PROBE_REQUEST_SIZE)) {
        return false;
    }
    ManagerInfo info;
    if (!ReadManagerInfoReply(gState.ReplyFrame, gState.ReplyLength, &info)) {
        RefuseReply();
        return false;
    }
    // The text holds the manager's version also when the manager is refused.
    char text[MANAGER_VERSION_TEXT_SIZE];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", info.version[0], info.version[1], info.version[2], info.version[3]);
    {
        const Held held(Guard::ManagerVersion);
        std::memcpy(gState.ManagerVersionText, text, sizeof text);
    }
    const bool accepted = ManagerVersionAccepted(info.rule, info.version);
    RecordError(accepted ? ERR_SUCCESS : ERR_MANAGER_TOO_OLD);
    ReleaseReply();
    return accepted;
}

bool ModuleEntry(uint32_t notification) {
    switch (notification) {
    case MODULE_PROCESS_DETACH:
        (void)PlatformCleanup();
        PlatformReleaseCipher();
        PlatformReleaseThreadCodes();
        return true;
    case MODULE_PROCESS_ATTACH:
        PlatformHoldThreadCodes();
        return true;
    case MODULE_THREAD_ATTACH:
    case MODULE_THREAD_DETACH:
        return true;
    default:
        return false;
    }
}

extern "C" KORVANE_API int32_t KORVANE_CALL LoginAdministrator(const uint8_t *managerIp, const char16_t *password,
                                                               uint32_t loginValue) {
    const Held exchange(Guard::Exchange);
    const size_t units = password == nullptr ? 0 : CountUnits(password, PASSWORD_MAX_UNITS + 1);
    // Without the key no password block can be made, and a malformed time-out
    // setting fails the login too: both before networking starts, so nothing
    // is sent and no session flag is left behind.
    uint8_t block[PASSWORD_BLOCK_SIZE];
    const Preconditions checks{
        .argumentsValid =
            password != nullptr && managerIp != nullptr && units >= PASSWORD_MIN_UNITS && units <= PASSWORD_MAX_UNITS,
        .session = SessionCheck::None,
        .password = password,
        .passwordUnits = units,
    };
    if (!CheckBeforeSending(checks, block)) {
        return 0;
    }

    if (!StartNetworking()) {
        WipeSecret(block, sizeof block);
        RecordError(ERR_NETWORK_START);
        return 0;
    }
    if (!ProbeManager(managerIp)) {
        WipeSecret(block, sizeof block);
        return 0;
    }

    // The login carries no sender address, also when a session exists.
    uint8_t *frame = BeginRequest(MSG_LOGIN, LOGIN_REQUEST_SIZE, false);
    EncodeAdminName(frame + LOGIN_NAME);
    PlacePasswordBlock(frame, LOGIN_PASSWORD, block);
    WipeSecret(block, sizeof block);
    for (size_t i = 0; i < 4; ++i) {
        frame[LOGIN_VALUE + i] = static_cast<uint8_t>(loginValue >> (8 * i));
    }

    const bool exchanged = ExchangeFrame(frame, LOGIN_REQUEST_SIZE);
    WipeSentPasswordBlock(LOGIN_PASSWORD);
    if (!exchanged) {
        return 0;
    }
    LoginReply login;
    if (!ReadLoginReply(gState.ReplyFrame, gState.ReplyLength, frame + LOGIN_NAME, &login)) {
        RefuseReply();
        return 0;
    }
    const int32_t result = login.status == 1 ? 1 : 0;
    if (result == 1) {
        std::memcpy(gState.ManagerAddress, login.managerAddress, ADDRESS_SIZE);
        std::memcpy(gState.ClientAddress, login.clientAddress, ADDRESS_SIZE);
    }
    RecordError(login.status);
    ReleaseReply();
    return result;
}

extern "C" KORVANE_API int32_t KORVANE_CALL LogoutAdministrator(void) {
    const Held exchange(Guard::Exchange);
    if (!CheckBeforeSending({})) {
        return 0;
    }
    uint8_t *frame = BeginRequest(MSG_LOGOUT, LOGOUT_REQUEST_SIZE);
    EncodeAdminName(frame + LOGOUT_NAME);
    std::memcpy(frame + LOGOUT_NAME_AGAIN, frame + LOGOUT_NAME, NAME_FIELD_SIZE);

    if (!ExchangeFrame(frame, LOGOUT_REQUEST_SIZE)) {
        return 0;
    }
    uint8_t status = 0;
    if (!ReadAcknowledgement(gState.ReplyFrame, gState.ReplyLength, MSG_ADMIN_ACK, ADMIN_ACK_OP_LOGOUT, &status)) {
        RefuseReply();
        return 0;
    }
    const int32_t result = status == 1 ? 1 : 0;
    if (result == 1) {
        std::memcpy(gState.ManagerAddress, DEFAULT_MANAGER_ADDRESS, ADDRESS_SIZE);
        (void)StopNetworking();
    }
    // After a successful logout this is 1, also when the shut-down failed.
    RecordError(status);
    ReleaseReply();
    return result;
}
