// A copy into a caller's buffer that reports a bad address instead of
// faulting. Before anything is written, VirtualQuery checks every region of
// the destination: it must be committed, writable and not a guard page. The
// check only reads the process's memory map, so a read-only page is never
// written and a guard page is never touched (its guard stays armed).
#include <windows.h>

#include <cstring>

#include "platform/platform.h"

namespace {

bool Writable(const MEMORY_BASIC_INFORMATION &region) {
    if (region.State != MEM_COMMIT || (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) {
        return false;
    }
    const DWORD access = region.Protect & 0xFF;
    return access == PAGE_READWRITE || access == PAGE_WRITECOPY || access == PAGE_EXECUTE_READWRITE ||
           access == PAGE_EXECUTE_WRITECOPY;
}

}  // namespace

bool PlatformWriteGuarded(void *destination, const void *source, size_t length) {
    if (length == 0) {
        return true;
    }
    const auto begin = reinterpret_cast<uintptr_t>(destination);
    if (begin + length < begin) {
        return false;  // the range wraps around the address space
    }
    const uintptr_t end = begin + length;
    uintptr_t at = begin;
    while (at < end) {
        MEMORY_BASIC_INFORMATION region;
        if (::VirtualQuery(reinterpret_cast<const void *>(at), &region, sizeof region) != sizeof region ||
            !Writable(region)) {
            return false;
        }
        const uintptr_t regionEnd = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
        if (regionEnd <= at) {
            return false;
        }
        at = regionEnd;
    }
    std::memcpy(destination, source, length);
    return true;
}
