// Reply checks of the session: each reads only bytes that the reply holds.
#include "core/replies.h"

#include <cstring>

// Picks the needed fields out of a raw reply once it proves to be the expected kind. Each reader
// tests length first, and the short-circuit keeps later tests from indexing a shorter reply.
// Outputs are written only when every test passes, so a caller must not use them after false.
bool ReadManagerInfoReply(const uint8_t *reply, size_t length, ManagerInfo *info) {
    if (length < PROBE_REPLY_MIN_SIZE || reply[FRAME_COMMAND] != MSG_MANAGER_INFO) {
        return false;
    }
    info->rule = reply[PROBE_REPLY_RULE];
    std::memcpy(info->version, reply + PROBE_REPLY_VERSION, sizeof info->version);
    return true;
}

bool ReadLoginReply(const uint8_t *reply, size_t length, const uint8_t *requestName, LoginReply *login) {
    if (length < LOGIN_REPLY_MIN_SIZE || reply[FRAME_COMMAND] != MSG_LOGIN_REPLY ||
        std::memcmp(reply + LOGIN_NAME, requestName, NAME_FIELD_SIZE) != 0) {
        return false;
    }
    std::memcpy(login->managerAddress, reply + FRAME_SENDER, ADDRESS_SIZE);
    std::memcpy(login->clientAddress, reply + FRAME_RECEIVER, ADDRESS_SIZE);
    login->status = reply[LOGIN_REPLY_STATUS];
    return true;
}

// True means only that the reply matches the request; status may still report a refusal, which the
// caller has to judge.
bool ReadAcknowledgement(const uint8_t *reply, size_t length, uint8_t command, uint8_t operation, uint8_t *status) {
    if (length < ACK_MIN_SIZE || reply[FRAME_COMMAND] != command || reply[ACK_OPERATION] != operation) {
        return false;
    }
    *status = reply[ACK_STATUS];
    return true;
}
