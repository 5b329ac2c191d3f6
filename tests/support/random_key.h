// A password key made for one benchmark or test run: 24 random bytes, set as
// their 48 hex digits in the process's environment, where the library and a
// manager started from the process read their key setting.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>

#include "support/hex.h"
#include "support/wipe.h"

namespace test_key {

inline void SetRandomPasswordKey() {
    std::random_device source;
    uint8_t key[24];
    for (uint8_t &byte : key) {
        byte = static_cast<uint8_t>(source() & 0xFF);
    }
    char text[2 * sizeof key + 1];
    WriteHexDigits(key, sizeof key, text);
    text[2 * sizeof key] = '\0';
    ::unsetenv("KORVANE_PASSWORD_KEY_FILE");
    ::setenv("KORVANE_PASSWORD_KEY", text, 1);
    WipeSecret(key, sizeof key);
    WipeSecret(text, sizeof text);
}

}  // namespace test_key
