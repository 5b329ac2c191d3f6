/*
 * Converts between bytes and pairs of hex digits, high nibble first, with HexDigitValue judging
 * each character that is read.
 */
#include "support/hex.h"

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseHexBytes(const char *digits, size_t count, uint8_t *bytes) {
    for (size_t i = 0; i < count; ++i) {
        const int high = HexDigitValue(digits[2 * i]);
        const int low = HexDigitValue(digits[2 * i + 1]);
        // Tested before the shift, since -1 marks a bad digit and must not be merged into a byte.
        if (high < 0 || low < 0) {
            return false;
        }
        // '4' and 'e' give 4 << 4 | 14 = 0x4E.
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

void WriteHexDigits(const uint8_t *bytes, size_t count, char *digits) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        digits[2 * i] = DIGITS[bytes[i] >> 4];
        digits[2 * i + 1] = DIGITS[bytes[i] & 0x0F];
    }
}
