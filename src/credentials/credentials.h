// Wire forms of user names and passwords.
#pragma once

#include <cstddef>
#include <cstdint>

#include "session/frame.h"

// True when name holds 1 to 15 units before its terminator; reads at most 16.
bool IsValidName(const char16_t *name);

// Counts the units before the terminator, looking at no more than limit.
size_t CountUnits(const char16_t *text, size_t limit);

// Writes the 30-byte big-endian NameField of source (host-order units, read to
// its terminator or its 15th unit). Source and field may be the same buffer.
void EncodeName(const void *source, uint8_t *field);

// Writes exactly 15 host-order units decoded from a NameField; no terminator.
void DecodeName(const uint8_t *field, char16_t *destination);

// Widens an 8-bit text from the process's ANSI code page into UTF-16 units
// (on POSIX one unit per byte of the same value, bytes above 0x7F as
// Latin-1; on Windows MultiByteToWideChar). Writes no terminator.
// Returns the count written; 0 for an empty text or one longer than 30.
int32_t WidenAnsiText(const char *text, char16_t *destination);

// The 24-byte key shared with the manager, read from KORVANE_PASSWORD_KEY
// (48 hex digits) or from the file named by KORVANE_PASSWORD_KEY_FILE; exactly
// one of the two may be set. Returns false when it is missing or malformed.
// The caller wipes the key after use.
struct PasswordKey {
    uint8_t bytes[PASSWORD_KEY_SIZE];
};
inline constexpr char PASSWORD_KEY_VARIABLE[] = "KORVANE_PASSWORD_KEY";
inline constexpr char PASSWORD_KEY_FILE_VARIABLE[] = "KORVANE_PASSWORD_KEY_FILE";
bool LoadPasswordKey(PasswordKey *key);
// Parses 48 hex digits with optional white space around them.
bool ParsePasswordKey(const char *text, size_t length, PasswordKey *key);

// Encrypts 32 bytes with three-key Triple-DES (K1, K2, K3 = key bytes 0-7,
// 8-15, 16-23) in ECB mode without padding. The two pointers may be equal.
// Returns false only when the cipher cannot be run.
bool EncryptPasswordBlock(const PasswordKey &key, const uint8_t *plaintext,
                          uint8_t *ciphertext);

// Makes the PasswordBlock of a password of n units (0 or 6 to 15): the units
// big-endian in a zeroed 32-byte block, encrypted. The plaintext is wiped.
bool MakePasswordBlock(const PasswordKey &key, const char16_t *password, size_t n,
                       uint8_t *block);

// Places a PasswordBlock into a request: bytes 0-29 at body offset, bytes
// 30-31 in frame bytes 0-1.
void PlacePasswordBlock(uint8_t *frame, size_t bodyOffset, const uint8_t *block);

// Wipes secrets so the compiler cannot drop the store.
void WipeSecret(void *bytes, size_t length);
