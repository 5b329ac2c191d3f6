// Text widening with the system's code-page conversion: the process's ANSI
// code page, precomposed characters written in composite form.
#include <windows.h>

#include <climits>

#include "platform/platform.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t));

size_t PlatformWidenAnsi(const char *text, size_t length, char16_t *destination, size_t capacity) {
    if (length == 0 || length > INT_MAX || capacity > INT_MAX) {
        return 0;
    }
    const int written = ::MultiByteToWideChar(CP_ACP, MB_COMPOSITE, text, static_cast<int>(length),
                                              reinterpret_cast<wchar_t *>(destination),
                                              static_cast<int>(capacity));
    return written > 0 ? static_cast<size_t>(written) : 0;
}
