// Tests of the session replies: pure functions of the reply's bytes and
// length, so that hostile buffers can be checked without a socket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/frame.h"

struct ManagerInfo {
    uint8_t rule;
    uint8_t version[4];
};

// MSG_MANAGER_INFO long enough to hold the version bytes.
bool ReadManagerInfoReply(const uint8_t *reply, size_t length, ManagerInfo *info);

struct LoginReply {
    uint8_t managerAddress[ADDRESS_SIZE];
    uint8_t clientAddress[ADDRESS_SIZE];
    uint8_t status;
};

// MSG_LOGIN_REPLY whose bytes 20-49 echo the request's name field.
bool ReadLoginReply(const uint8_t *reply, size_t length, const uint8_t *requestName, LoginReply *login);

// MSG_ACK or MSG_ADMIN_ACK (command) naming the expected operation; gives the
// status byte.
bool ReadAcknowledgement(const uint8_t *reply, size_t length, uint8_t command, uint8_t operation, uint8_t *status);
