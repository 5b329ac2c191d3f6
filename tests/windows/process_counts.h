// What a Windows process holds: its open handles (sockets among them) and the
// busy blocks of its process heap, where the library allocates.
#pragma once

#include <windows.h>

#include <cstddef>

#include "support/test_os.h"

namespace win_counts {

inline size_t Handles() { return test_os::OpenHandles(); }

inline size_t HeapBlocks() {
    const HANDLE heap = ::GetProcessHeap();
    size_t busy = 0;
    if (!::HeapLock(heap)) {
        return 0;
    }
    PROCESS_HEAP_ENTRY entry{};
    entry.lpData = nullptr;
    // Bounded: a heap of this test holds far fewer blocks.
    for (size_t guard = 0; guard < 10000000 && ::HeapWalk(heap, &entry); ++guard) {
        if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
            ++busy;
        }
    }
    (void)::HeapUnlock(heap);
    return busy;
}

}  // namespace win_counts
