// User accounts: add, rename or re-password, delete.
#include <cstring>

#include "admin/admin.h"
#include "credentials/credentials.h"
#include "session/exchange.h"
#include "session/replies.h"
#include "session/state.h"

namespace {

constexpr size_t PASSWORD_MIN = 6;
constexpr size_t PASSWORD_MAX = 15;

// A password has 0 units, or 6 to 15.
bool IsValidPassword(const char16_t *password, size_t *units) {
    *units = CountUnits(password, PASSWORD_MAX + 1);
    return *units == 0 || (*units >= PASSWORD_MIN && *units <= PASSWORD_MAX);
}

// Makes the password block from the key setting; records ERR_NO_PASSWORD_KEY
// when the key cannot be had.
bool MakeBlockFromSetting(const char16_t *password, size_t units, uint8_t *block) {
    PasswordKey key;
    if (!LoadPasswordKey(&key)) {
        RecordError(ERR_NO_PASSWORD_KEY);
        return false;
    }
    const bool made = MakePasswordBlock(key, password, units, block);
    WipeSecret(&key, sizeof key);
    if (!made) {
        RecordError(ERR_NO_PASSWORD_KEY);
    }
    return made;
}

}  // namespace

int32_t ExchangeAcknowledged(size_t length, uint8_t operation) {
    RecordError(ERR_NO_REPLY);
    if (!ExchangeFrame(gState.RequestBuffer, length)) {
        return 0;
    }
    uint8_t status = 0;
    int32_t result = 0;
    if (ReadAcknowledgement(gState.ReplyFrame, gState.ReplyLength, MSG_ACK, operation, &status)) {
        RecordError(status);
        result = status == 1 ? 1 : 0;
    }
    ReleaseReply();
    return result;
}

extern "C" KORVANE_API int32_t KORVANE_CALL AddMatrixUser(const char16_t *userName, const char16_t *password) {
    size_t units = 0;
    if (userName == nullptr || password == nullptr || !IsValidName(userName) ||
        !IsValidPassword(password, &units)) {
        RecordError(ERR_INVALID_ARGUMENT);
        return 0;
    }
    if (gState.SessionActive == 0) {
        RecordError(ERR_NO_SESSION);
        return 0;
    }
    uint8_t block[PASSWORD_BLOCK_SIZE];
    if (!MakeBlockFromSetting(password, units, block)) {
        return 0;
    }
    if (!LoadExchangeTimeout()) {
        WipeSecret(block, sizeof block);
        return 0;
    }
    uint8_t *frame = BeginRequest(MSG_ADD_USER, ADD_USER_REQUEST_SIZE);
    EncodeName(userName, frame + ADD_USER_NAME);
    PlacePasswordBlock(frame, ADD_USER_PASSWORD, block);
    WipeSecret(block, sizeof block);
    const int32_t result = ExchangeAcknowledged(ADD_USER_REQUEST_SIZE, ACK_OP_ADD_USER);
    WipeSentPasswordBlock(ADD_USER_PASSWORD);
    return result;
}

extern "C" KORVANE_API int32_t KORVANE_CALL UpdateMatrixUser(const char16_t *userName, const char16_t *newName,
                                                             const char16_t *newPassword) {
    if (gState.SessionActive == 0) {
        RecordError(ERR_NO_SESSION);
        return 0;
    }
    size_t passwordUnits = 0;
    const bool argumentsValid =
        IsValidName(userName) &&
        (newName == nullptr ? newPassword != nullptr && IsValidPassword(newPassword, &passwordUnits)
                            : newPassword == nullptr && IsValidName(newName));
    if (!argumentsValid) {
        RecordError(ERR_INVALID_ARGUMENT);
        return 0;
    }
    if (newName != nullptr) {
        // Renaming to the very same name (units compared as they are) sends nothing.
        const size_t units = CountUnits(userName, NAME_UNITS);
        if (CountUnits(newName, NAME_UNITS) == units &&
            std::memcmp(userName, newName, units * sizeof(char16_t)) == 0) {
            RecordError(ERR_SUCCESS);
            return 1;
        }
    }
    uint8_t block[PASSWORD_BLOCK_SIZE];
    if (newPassword != nullptr && !MakeBlockFromSetting(newPassword, passwordUnits, block)) {
        return 0;
    }
    if (!LoadExchangeTimeout()) {
        if (newPassword != nullptr) {
            WipeSecret(block, sizeof block);
        }
        return 0;
    }
    uint8_t *frame = BeginRequest(MSG_UPDATE_USER, UPDATE_USER_REQUEST_SIZE);
    EncodeName(userName, frame + UPDATE_USER_NAME);
    if (newName != nullptr) {
        EncodeName(newName, frame + UPDATE_USER_NEW_NAME);
    } else {
        PlacePasswordBlock(frame, UPDATE_USER_PASSWORD, block);
        WipeSecret(block, sizeof block);
    }
    const int32_t result = ExchangeAcknowledged(UPDATE_USER_REQUEST_SIZE, ACK_OP_UPDATE_USER);
    if (newPassword != nullptr) {
        WipeSentPasswordBlock(UPDATE_USER_PASSWORD);
    }
    return result;
}

extern "C" KORVANE_API int32_t KORVANE_CALL DeleteMatrixUser(const char16_t *userName) {
    if (!IsValidName(userName)) {
        RecordError(ERR_INVALID_ARGUMENT);
        return 0;
    }
    if (gState.SessionActive == 0) {
        RecordError(ERR_NO_SESSION);
        return 0;
    }
    if (!LoadExchangeTimeout()) {
        return 0;
    }
    uint8_t *frame = BeginRequest(MSG_DELETE_USER, DELETE_USER_REQUEST_SIZE);
    EncodeName(userName, frame + DELETE_USER_NAME);
    return ExchangeAcknowledged(DELETE_USER_REQUEST_SIZE, ACK_OP_DELETE_USER);
}
