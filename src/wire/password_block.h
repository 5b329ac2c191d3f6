// Passwords on the wire: the 24-byte key shared with the manager in its text
// form, and the 32-byte PasswordBlock made from a password under that key.
// Pure functions but for the cipher, which is the platform's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/frame.h"

// The caller wipes a key after use.
struct PasswordKey {
    uint8_t bytes[PASSWORD_KEY_SIZE];
};
// Parses 48 hex digits with optional white space around them.
bool ParsePasswordKey(const char *text, size_t length, PasswordKey *key);

// Encrypts 32 bytes with three-key Triple-DES (K1, K2, K3 = key bytes 0-7,
// 8-15, 16-23) in ECB mode without padding. The two pointers may be equal.
// Returns false only when the cipher cannot be run.
bool EncryptPasswordBlock(const PasswordKey &key, const uint8_t *plaintext, uint8_t *ciphertext);

// Makes the PasswordBlock of a password of n units (0 or 6 to 15): the units
// big-endian in a zeroed 32-byte block, encrypted. The plaintext is wiped.
bool MakePasswordBlock(const PasswordKey &key, const char16_t *password, size_t n, uint8_t *block);

// Places a PasswordBlock into a request: bytes 0-29 at body offset, bytes
// 30-31 in frame bytes 0-1 (so after the frame's header is written).
void PlacePasswordBlock(uint8_t *frame, size_t bodyOffset, const uint8_t *block);
