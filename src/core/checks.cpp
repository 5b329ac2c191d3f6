// The checks before a request, and the password block made from the key
// setting.
#include "core/checks.h"

#include "core/exchange.h"
#include "core/password_key.h"
#include "core/state.h"
#include "support/wipe.h"

namespace {

bool SessionHeld() {
    if (!SessionOpen()) {
        RecordError(ERR_NO_SESSION);
        return false;
    }
    return true;
}

}  // namespace

bool MakeBlockFromSetting(const char16_t *password, size_t units, uint8_t *block) {
    PasswordKey key;
    if (!LoadPasswordKey(&key)) {
        RecordError(ERR_NO_PASSWORD_KEY);
        return false;
    }
    const bool made = MakePasswordBlock(key, password, units, block);
    // The key has served its purpose whether or not the block was made, so it goes before the
    // result is tested.
    WipeSecret(&key, sizeof key);
    if (!made) {
        WipeSecret(block, PASSWORD_BLOCK_SIZE);
        RecordError(ERR_NO_PASSWORD_KEY);
    }
    return made;
}

bool CheckBeforeSending(const Preconditions &checks, uint8_t *block) {
    if (checks.session == SessionCheck::BeforeArguments && !SessionHeld()) {
        return false;
    }
    if (!checks.argumentsValid) {
        RecordError(ERR_INVALID_ARGUMENT);
        return false;
    }
    if (checks.session == SessionCheck::AfterArguments && !SessionHeld()) {
        return false;
    }
    if (checks.password != nullptr && !MakeBlockFromSetting(checks.password, checks.passwordUnits, block)) {
        return false;
    }
    if (checks.timeout == TimeoutCheck::Now && !LoadExchangeTimeout()) {
        // The block is already filled here, so this late failure must wipe it. Without a password,
        // block may be null and must stay untouched.
        if (checks.password != nullptr) {
            WipeSecret(block, PASSWORD_BLOCK_SIZE);
        }
        return false;
    }
    return true;
}
