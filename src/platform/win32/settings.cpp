// Settings read with the wide system calls: the environment through
// GetEnvironmentVariableW and a small file through CreateFileW, so that a
// value or a file path may hold any Unicode character. Texts cross the
// platform interface as UTF-8. The wide copies live on the stack, so that
// reading a setting allocates nothing, and every one is wiped.
#include <windows.h>

#include <climits>
#include <cstring>

#include "platform/platform.h"
#include "support/wipe.h"

namespace {

// The longest value or path read, in UTF-16 units: the callers' buffers hold
// at most this many UTF-8 bytes, and each unit takes at least one byte.
constexpr DWORD WIDE_CAPACITY = 4096;
constexpr size_t NAME_CAPACITY = 64;

// Converts wide to UTF-8 into out (terminated); returns the bytes written or
// PLATFORM_SETTING_TOO_LONG when it does not fit.
long ToUtf8(const wchar_t *wide, int units, char *out, size_t capacity) {
    if (units == 0) {
        if (capacity == 0) return PLATFORM_SETTING_TOO_LONG;
        out[0] = '\0';
        return 0;
    }
    const int needed = ::WideCharToMultiByte(CP_UTF8, 0, wide, units, nullptr, 0, nullptr, nullptr);
    if (needed <= 0 || static_cast<size_t>(needed) >= capacity) {
        return PLATFORM_SETTING_TOO_LONG;
    }
    const int written = ::WideCharToMultiByte(CP_UTF8, 0, wide, units, out, needed, nullptr, nullptr);
    if (written != needed) {
        std::memset(out, 0, capacity);
        return PLATFORM_SETTING_TOO_LONG;
    }
    out[written] = '\0';
    return written;
}

}  // namespace

long PlatformReadEnvironment(const char *name, char *out, size_t capacity) {
    wchar_t wideName[NAME_CAPACITY];
    const size_t nameLength = std::strlen(name);
    if (nameLength >= NAME_CAPACITY) {
        return PLATFORM_SETTING_ABSENT;
    }
    for (size_t i = 0; i <= nameLength; ++i) {
        wideName[i] = static_cast<wchar_t>(static_cast<unsigned char>(name[i]));  // names are ASCII
    }
    wchar_t value[WIDE_CAPACITY];
    ::SetLastError(ERROR_SUCCESS);
    const DWORD units = ::GetEnvironmentVariableW(wideName, value, WIDE_CAPACITY);
    long result;
    if (units == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        result = PLATFORM_SETTING_ABSENT;
    } else if (units >= WIDE_CAPACITY) {
        result = PLATFORM_SETTING_TOO_LONG;
    } else {
        result = ToUtf8(value, static_cast<int>(units), out, capacity);
    }
    WipeSecret(value, sizeof value);
    return result;
}

long PlatformReadSmallFile(const char *path, char *out, size_t capacity) {
    if (capacity == 0) {
        return PLATFORM_SETTING_TOO_LONG;
    }
    const size_t pathLength = std::strlen(path);
    if (pathLength == 0 || pathLength >= WIDE_CAPACITY) {
        return PLATFORM_SETTING_ABSENT;
    }
    wchar_t widePath[WIDE_CAPACITY];
    const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, static_cast<int>(pathLength),
                                            widePath, static_cast<int>(WIDE_CAPACITY - 1));
    HANDLE file = INVALID_HANDLE_VALUE;
    if (units > 0) {
        widePath[units] = L'\0';
        file = ::CreateFileW(widePath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    WipeSecret(widePath, sizeof widePath);
    if (file == INVALID_HANDLE_VALUE) {
        return PLATFORM_SETTING_ABSENT;
    }
    // A file on a disk only: a pipe or a device could make the read wait.
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        (void)::CloseHandle(file);
        return PLATFORM_SETTING_ABSENT;
    }
    size_t held = 0;
    bool failed = false;
    // Read until end of file; one byte more than fits marks the file too long.
    while (held < capacity) {
        const size_t want = capacity - held;
        DWORD count = 0;
        if (!::ReadFile(file, out + held, want > MAXDWORD ? MAXDWORD : static_cast<DWORD>(want), &count,
                        nullptr)) {
            failed = true;
            break;
        }
        if (count == 0) {
            break;
        }
        held += count;
    }
    (void)::CloseHandle(file);
    if (failed || held >= capacity) {
        std::memset(out, 0, held < capacity ? held : capacity);
        return failed ? PLATFORM_SETTING_ABSENT : PLATFORM_SETTING_TOO_LONG;
    }
    out[held] = '\0';
    return static_cast<long>(held);
}
