// Text widening. POSIX has no process ANSI code page: each byte becomes the
// unit of the same value (ASCII unchanged, bytes above 0x7F as Latin-1).
#include "platform/platform.h"

size_t PlatformWidenAnsi(const char *text, size_t length, char16_t *destination, size_t capacity) {
    if (length > capacity) {
        return 0;
    }
    for (size_t i = 0; i < length; ++i) {
        destination[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
    }
    return length;
}
