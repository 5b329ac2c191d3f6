/* A freestanding program as an MSVC integrator links it: no C library, its
 * own entry point, Korvane.lib (made by llvm-dlltool from Korvane.def) and
 * a kernel32.lib of the few functions it calls. Exits 0 when every call
 * through Korvane.dll has its expected outcome. */
#include <stdint.h>

#include "calls.h"

__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) void *__stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void *file, const void *bytes, unsigned long count,
                                              unsigned long *written, void *overlapped);

#define STD_ERROR_HANDLE ((unsigned long)-12)

static void Write(const char *text) {
    unsigned long length = 0;
    while (text[length] != 0 && length < 4096) ++length;
    unsigned long written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, length, &written, 0);
}

static void Report(const char *wrong) {
    Write("msvc consumer: ");
    Write(wrong);
    Write("\r\n");
}

void PackageConsumerStart(void) {
    /* Where nothing listens: an address that package_test.sh holds. */
    static const uint8_t noManager[4] = {KORVANE_NO_MANAGER};
    const int wrong = RunPackageCalls(noManager, Report);
    if (wrong == 0) Write("msvc consumer: every call as expected\r\n");
    ExitProcess(wrong == 0 ? 0u : 1u);
}
