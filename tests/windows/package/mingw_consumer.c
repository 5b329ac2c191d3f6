/* A program as a MinGW integrator builds it, against an installed Korvane
 * package alone: -I of its include/, -L of its lib/ and -lKorvane (the
 * import library libKorvane.dll.a). It makes the package's calls through
 * Korvane.dll and reads the version resource of the DLL it loaded. Exits 0
 * when every result is the expected one. */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include "calls.h"

static int gWrong;

static void Report(const char *wrong) {
    fprintf(stderr, "mingw consumer: %s\n", wrong);
    ++gWrong;
}

/* The entry's text in the string table 040904b0, or an empty text. */
static const wchar_t *VersionText(const void *info, const wchar_t *name) {
    wchar_t path[64];
    swprintf(path, sizeof path / sizeof path[0], L"\\StringFileInfo\\040904b0\\%ls", name);
    void *text = NULL;
    UINT length = 0;
    if (!VerQueryValueW(info, path, &text, &length) || length == 0) return L"";
    return (const wchar_t *)text;
}

/* The version resource of the Korvane.dll that this program loaded: the
 * numeric file and product versions equal, 1.0.100.5, and their texts
 * "1.0(5)", with the copyright. */
static void CheckVersionResource(void) {
    wchar_t path[32768];
    const DWORD length = GetModuleFileNameW(GetModuleHandleW(L"Korvane.dll"), path, 32768);
    DWORD ignored = 0;
    const DWORD size = length == 0 ? 0 : GetFileVersionInfoSizeW(path, &ignored);
    static char info[65536];
    if (size == 0 || size > sizeof info || !GetFileVersionInfoW(path, 0, size, info)) {
        Report("no version resource in the loaded Korvane.dll");
        return;
    }
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT fixedLength = 0;
    if (!VerQueryValueW(info, L"\\", (void **)&fixed, &fixedLength) || fixedLength < sizeof *fixed) {
        Report("no fixed version information");
        return;
    }
    const DWORD high = (1u << 16) | 0u, low = (100u << 16) | 5u;
    if (fixed->dwFileVersionMS != high || fixed->dwFileVersionLS != low) Report("FILEVERSION is not 1.0.100.5");
    if (fixed->dwProductVersionMS != high || fixed->dwProductVersionLS != low) {
        Report("PRODUCTVERSION is not 1.0.100.5");
    }
    static const struct {
        const wchar_t *name, *text;
    } entries[] = {
        {L"FileVersion", L"1.0(5)"},
        {L"ProductVersion", L"1.0(5)"},
        {L"LegalCopyright", L"Copyright (C) the Korvane authors"},
        {L"OriginalFilename", L"Korvane.dll"},
    };
    for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i) {
        const wchar_t *text = VersionText(info, entries[i].name);
        if (wcscmp(text, entries[i].text) != 0) {
            fprintf(stderr, "mingw consumer: version entry %ls is \"%ls\", not \"%ls\"\n", entries[i].name, text,
                    entries[i].text);
            ++gWrong;
        }
    }
}

int main(void) {
    /* Where nothing listens: an address that package_test.sh holds. */
    static const uint8_t noManager[4] = {KORVANE_NO_MANAGER};
    RunPackageCalls(noManager, Report);
    CheckVersionResource();
    if (gWrong == 0) printf("mingw consumer: every call as expected\n");
    return gWrong == 0 ? 0 : 1;
}
