// The library's FileVersion text, read from the version resource of the
// module that holds this code: the module is found by an address inside it,
// not by its file name, so a renamed copy of the library reads its own
// resource and never the host program's.
#include <windows.h>

#include <cstring>

#include "platform/platform.h"

namespace {
constexpr char FILE_VERSION_ENTRY[] = "\\StringFileInfo\\040904b0\\FileVersion";
}

bool PlatformReadFileVersion(char *out, size_t capacity) {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCSTR>(&PlatformReadFileVersion), &module)) {
        return false;
    }
    char path[MAX_PATH];
    const DWORD pathLength = ::GetModuleFileNameA(module, path, MAX_PATH);
    if (pathLength == 0 || pathLength >= MAX_PATH) {
        return false;
    }
    DWORD handle = 0;
    const DWORD size = ::GetFileVersionInfoSizeA(path, &handle);
    if (size == 0) {
        return false;
    }
    void *data = PlatformAllocate(size);
    if (data == nullptr) {
        return false;
    }
    bool found = false;
    char *text = nullptr;
    UINT textLength = 0;
    if (::GetFileVersionInfoA(path, handle, size, data) &&
        ::VerQueryValueA(data, FILE_VERSION_ENTRY, reinterpret_cast<void **>(&text), &textLength) &&
        text != nullptr) {
        // The entry lies inside the version data: copy it only as far as its
        // terminator within that data.
        const auto *end = static_cast<const char *>(data) + size;
        const size_t room = text < end ? static_cast<size_t>(end - text) : 0;
        const size_t length = strnlen(text, room);
        if (length < room && length + 1 <= capacity) {
            std::memcpy(out, text, length + 1);
            found = true;
        }
    }
    PlatformRelease(data);
    return found;
}
