// HexText apart from the digits' reader and writer, so that the library,
// which never needs a string of them, does not carry it.
#include "support/hex.h"

std::string HexText(const uint8_t *bytes, size_t count) {
    std::string text(2 * count, '0');
    WriteHexDigits(bytes, count, text.data());
    return text;
}
