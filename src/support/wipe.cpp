/*
 * Picks the platform's own zeroing call, after returning early for a null pointer or zero length.
 */
#include "support/wipe.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <string.h>
#endif

void WipeSecret(void *bytes, size_t length) {
    if (bytes == nullptr || length == 0) {
        return;
    }
#if defined(_WIN32)
    SecureZeroMemory(bytes, length);
#else
    explicit_bzero(bytes, length);
#endif
}
