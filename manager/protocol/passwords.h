// Passwords at the manager: recovered from the password blocks of requests,
// and kept only as salted PBKDF2-HMAC-SHA256 hashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/password_block.h"
#include "support/wipe.h"

inline constexpr uint32_t DEFAULT_HASH_ITERATIONS = 600000;
inline constexpr uint32_t MIN_HASH_ITERATIONS = 1000;

// A recovered password: its UTF-16 units, big-endian, in bytes[0 .. 2*units).
// Wiped when it goes out of scope.
struct PasswordText {
    uint8_t bytes[PASSWORD_BLOCK_SIZE] = {};
    size_t units = 0;
    PasswordText() = default;
    PasswordText(const PasswordText &) = delete;
    PasswordText &operator=(const PasswordText &) = delete;
    ~PasswordText() { WipeSecret(bytes, sizeof bytes); }
    size_t length() const { return 2 * units; }
};

// Decrypts the password block of a request: block bytes 0-29 at fieldOffset,
// 30-31 in frame bytes 0-1. The caller has checked that the frame holds
// fieldOffset + 30 bytes. Returns false when the cipher fails or the
// plaintext is no password: its units run to the first zero unit, all bytes
// after it are zero, and there are 0 or 6 to 15 of them.
bool RecoverPassword(const PasswordKey &key, const uint8_t *frame, size_t fieldOffset, PasswordText *out);

// The hash of a password, as a self-describing text
// "pbkdf2-sha256$ITERATIONS$SALT$HASH" (salt and hash in hex). Empty when the
// random salt or the hash cannot be made.
std::string HashPassword(const uint8_t *password, size_t length, uint32_t iterations);

// True when password matches the stored hash text (compared in constant time).
bool VerifyPassword(const std::string &stored, const uint8_t *password, size_t length);
