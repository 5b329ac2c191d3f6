// The password key setting: KORVANE_PASSWORD_KEY holds 48 hex digits, or
// KORVANE_PASSWORD_KEY_FILE names a file that holds them. Exactly one of the
// two may be set. A key file holds at most 4096 bytes, UTF-8 (a byte-order
// mark allowed) or UTF-16LE with its byte-order mark. The reference manager
// reads the same setting.
#pragma once

#include "wire/password_block.h"

inline constexpr char PASSWORD_KEY_VARIABLE[] = "KORVANE_PASSWORD_KEY";
inline constexpr char PASSWORD_KEY_FILE_VARIABLE[] = "KORVANE_PASSWORD_KEY_FILE";

// Reads the key from the setting. Returns false when it is missing or
// malformed, or when both variables are set. Every copy of the key text is
// wiped; the caller wipes the key after use.
bool LoadPasswordKey(PasswordKey *key);
