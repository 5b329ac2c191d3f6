// User accounts: add, rename or re-password, delete.
#include <cstring>

#include "admin/admin.h"
#include "core/checks.h"
#include "core/exchange.h"
#include "core/locks.h"
#include "core/replies.h"
#include "core/state.h"
#include "support/wipe.h"
#include "wire/name_field.h"
#include "wire/password_block.h"

namespace {

// A password has 0 units, or 6 to 15.
bool IsValidPassword(const char16_t *password, size_t *units) {
    *units = CountUnits(password, PASSWORD_MAX_UNITS + 1);
    // The count runs to one unit past the maximum, so a password that is too long gives 16 and
    // fails, while 5 units fail on the minimum. The count goes to the caller in *units even when
    // the result is false.
    return *units == 0 || (*units >= PASSWORD_MIN_UNITS && *units <= PASSWORD_MAX_UNITS);
}

}  // namespace

// The request must already stand in RequestBuffer, so callers run BeginRequest and fill in the
// fields first.
int32_t ExchangeAcknowledged(size_t length, uint8_t operation) {
    if (!ExchangeFrame(gState.RequestBuffer, length)) {
        return 0;
    }
    uint8_t status = 0;
    // A reply that is no acknowledgement of this operation is refused, and status is then not
    // used.
    if (!ReadAcknowledgement(gState.ReplyFrame, gState.ReplyLength, MSG_ACK, operation, &status)) {
        RefuseReply();
        return 0;
    }
    RecordError(status);
    ReleaseReply();
    // Only status 1 counts as success. For any other value the caller gets 0, with that status
    // recorded above.
    return status == 1 ? 1 : 0;
}

extern "C" KORVANE_API int32_t KORVANE_CALL AddMatrixUser(const char16_t *userName, const char16_t *password) {
    const Held exchange(Guard::Exchange);
    size_t units = 0;
    uint8_t block[PASSWORD_BLOCK_SIZE];
    const Preconditions checks{
        .argumentsValid =
            userName != nullptr && password != nullptr && IsValidName(userName) && IsValidPassword(password, &units),
        .password = password,
        .passwordUnits = units,
    };
    if (!CheckBeforeSending(checks, block)) {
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
    const Held exchange(Guard::Exchange);
    // UpdateMatrixUser alone checks the session before its arguments: without
    // a session it fails with ERR_NO_SESSION whatever it was given, as callers
    // of this operation have always seen, and its arguments are not read. The
    // time-out is read after the rename to the same name, which succeeds
    // without a word to the manager.
    size_t passwordUnits = 0;
    const bool argumentsValid =
        SessionOpen() && IsValidName(userName) &&
        (newName == nullptr ? newPassword != nullptr && IsValidPassword(newPassword, &passwordUnits)
                            : newPassword == nullptr && IsValidName(newName));
    uint8_t block[PASSWORD_BLOCK_SIZE];
    const Preconditions checks{
        .argumentsValid = argumentsValid,
        .session = SessionCheck::BeforeArguments,
        .password = argumentsValid ? newPassword : nullptr,
        .passwordUnits = passwordUnits,
        .timeout = TimeoutCheck::Later,
    };
    if (!CheckBeforeSending(checks, block)) {
        return 0;
    }
    if (newName != nullptr) {
        // Renaming to the very same name (units compared as they are) sends nothing.
        const size_t units = CountUnits(userName, NAME_UNITS);
        if (CountUnits(newName, NAME_UNITS) == units && std::memcmp(userName, newName, units * sizeof(char16_t)) == 0) {
            RecordError(ERR_SUCCESS);
            return 1;
        }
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
    const Held exchange(Guard::Exchange);
    if (!CheckBeforeSending({.argumentsValid = IsValidName(userName)})) {
        return 0;
    }
    uint8_t *frame = BeginRequest(MSG_DELETE_USER, DELETE_USER_REQUEST_SIZE);
    EncodeName(userName, frame + DELETE_USER_NAME);
    return ExchangeAcknowledged(DELETE_USER_REQUEST_SIZE, ACK_OP_DELETE_USER);
}
