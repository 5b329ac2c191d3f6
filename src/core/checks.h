// What an operation checks before it builds its request, in the one order
// that every operation keeps: its arguments, the session, the password key
// (for an operation that carries a password), and last the time-out setting.
// The first check that fails records its code; nothing is started or sent.
#pragma once

#include <cstddef>
#include <cstdint>

enum class SessionCheck : uint8_t {
    AfterArguments,   // every operation on a session
    BeforeArguments,  // UpdateMatrixUser alone
    None,             // LoginAdministrator, which starts its own session
};

enum class TimeoutCheck : uint8_t {
    Now,
    Later,  // read by the operation itself once its further checks have passed
};

struct Preconditions {
    bool argumentsValid = true;
    SessionCheck session = SessionCheck::AfterArguments;
    // The password to carry as a PasswordBlock, of passwordUnits units; null
    // when the request carries none, and then no key is read.
    const char16_t *password = nullptr;
    size_t passwordUnits = 0;
    TimeoutCheck timeout = TimeoutCheck::Now;
};

// Runs the checks. ERR_INVALID_ARGUMENT, ERR_NO_SESSION, ERR_NO_PASSWORD_KEY
// and ERR_BAD_TIMEOUT_SETTING are the codes it records. With a password, block
// (PASSWORD_BLOCK_SIZE bytes) holds its PasswordBlock on success, and the
// caller wipes it; on failure nothing of it is left.
bool CheckBeforeSending(const Preconditions &checks, uint8_t *block = nullptr);

// Makes the PasswordBlock of password from the key setting, wiping the key;
// records ERR_NO_PASSWORD_KEY when the key cannot be had or the block made.
bool MakeBlockFromSetting(const char16_t *password, size_t units, uint8_t *block);
