// Korvane.dll as a test loads it by itself: from the test program's own
// folder, its functions found by name.
#pragma once

#include <windows.h>

#include <string>

template <typename Call>
Call Find(HMODULE module, const char *name) {
    return reinterpret_cast<Call>(reinterpret_cast<void *>(::GetProcAddress(module, name)));
}

inline std::wstring LibraryPath() {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring text(path, length);
    return text.substr(0, text.find_last_of(L"\\/") + 1) + L"Korvane.dll";
}
