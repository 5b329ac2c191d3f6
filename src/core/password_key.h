// The password key setting (KORVANE_PASSWORD_KEY_SETTING and
// KORVANE_PASSWORD_KEY_FILE_SETTING of korvane.h): 48 hex digits, or a file
// that holds them; exactly one of the two may be set. A key file holds at
// most 4096 bytes, UTF-8 (a byte-order mark allowed) or UTF-16LE with its
// byte-order mark. The reference manager reads the same setting.
#pragma once

#include "korvane/korvane.h"

#include "wire/password_block.h"

// Reads the key from the setting. Returns false when it is missing or
// malformed, or when both variables are set. Every copy of the key text is
// wiped; the caller wipes the key after use.
bool LoadPasswordKey(PasswordKey *key);
// Reads the key from the key file at path, by the rules of the file setting.
bool LoadPasswordKeyFile(const char *path, PasswordKey *key);
// Why a key that parses is no sound triple-DES key, or nullptr for a sound
// one: all zero; its first two parts equal, or its last two (either makes it
// single DES); or a part that is one of DES's weak or semi-weak keys. The
// parity bits (the lowest of each byte), which DES does not use, are
// masked. The text names no byte of the key.
const char *PasswordKeyWeakness(const PasswordKey &key);
