// The library's FileVersion text, read from the version resource of the
// module that holds this code. The module is found by an address inside it,
// and its resource is read from the loaded image itself, so that neither the
// module's file name nor its folder matters: a renamed copy reads its own
// resource and never the host program's, and a folder outside the ANSI code
// page or deeper than MAX_PATH reads it as well.
#include <windows.h>

#include <cstring>

#include "platform/platform.h"

namespace {
constexpr wchar_t FILE_VERSION_ENTRY[] = L"\\StringFileInfo\\040904b0\\FileVersion";

// Copies the entry's units, up to their terminator within the version data,
// as ASCII text: the FileVersion text is digits, dots and parentheses.
bool CopyAsciiEntry(const wchar_t *text, size_t room, char *out, size_t capacity) {
    size_t length = 0;
    while (length < room && text[length] != 0) {
        if (text[length] > 0x7F || length + 1 >= capacity) {
            return false;
        }
        out[length] = static_cast<char>(text[length]);
        ++length;
    }
    if (length == room) {
        return false;
    }
    out[length] = '\0';
    return true;
}
}  // namespace

bool PlatformReadFileVersion(char *out, size_t capacity) {
    HMODULE module = nullptr;
    if (capacity == 0 ||
        !::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(&PlatformReadFileVersion), &module)) {
        return false;
    }
    HRSRC resource = ::FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO), MAKEINTRESOURCEW(16));
    if (resource == nullptr) {
        return false;
    }
    const DWORD size = ::SizeofResource(module, resource);
    HGLOBAL loaded = ::LoadResource(module, resource);
    const void *image = loaded != nullptr ? ::LockResource(loaded) : nullptr;
    if (image == nullptr || size == 0) {
        return false;
    }
    // VerQueryValueW reads a writable copy of the block, not the image's own
    // read-only pages.
    void *data = PlatformAllocate(size);
    if (data == nullptr) {
        return false;
    }
    std::memcpy(data, image, size);
    bool found = false;
    wchar_t *text = nullptr;
    UINT textLength = 0;
    if (::VerQueryValueW(data, FILE_VERSION_ENTRY, reinterpret_cast<void **>(&text), &textLength) &&
        text != nullptr) {
        // The entry lies inside the version data: read it only as far as
        // that data goes.
        const auto *begin = reinterpret_cast<const char *>(text);
        const auto *end = static_cast<const char *>(data) + size;
        const size_t room = begin >= static_cast<const char *>(data) && begin < end
                                ? static_cast<size_t>(end - begin) / sizeof(wchar_t)
                                : 0;
        found = CopyAsciiEntry(text, room, out, capacity);
    }
    PlatformRelease(data);
    return found;
}
