// The loader's module notifications. DllMain hands each one to the library's
// notification step, with one exception: when the process is ending
// (process detach with a non-null reserved pointer), the other threads are
// gone and the loader lock is held, and WSACleanup must not be called then,
// so nothing is done. An unload by FreeLibrary (reserved null) runs the step,
// which shuts the sockets down once, and then gives back the C++ runtime's
// emergency exception pool (__gnu_cxx::__freeres): the static runtime
// allocates it when the library is loaded and would otherwise leave it, about
// 19 KB, on the process heap at every unload.
#include <windows.h>

#include "session/session.h"

namespace __gnu_cxx {
void __freeres() noexcept;  // libstdc++: frees the emergency exception pool
}

static_assert(MODULE_PROCESS_DETACH == DLL_PROCESS_DETACH);
static_assert(MODULE_PROCESS_ATTACH == DLL_PROCESS_ATTACH);
static_assert(MODULE_THREAD_ATTACH == DLL_THREAD_ATTACH);
static_assert(MODULE_THREAD_DETACH == DLL_THREAD_DETACH);

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        return TRUE;
    }
    const bool done = ModuleEntry(reason);
    if (reason == DLL_PROCESS_DETACH) {
        __gnu_cxx::__freeres();
    }
    return done ? TRUE : FALSE;
}
