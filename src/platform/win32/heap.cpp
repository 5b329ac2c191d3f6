// The process heap. Allocation returns null on failure.
#include <windows.h>

#include "platform/platform.h"

void *PlatformAllocate(size_t size) { return ::HeapAlloc(::GetProcessHeap(), 0, size); }

void PlatformRelease(void *block) {
    if (block != nullptr) {
        (void)::HeapFree(::GetProcessHeap(), 0, block);
    }
}
