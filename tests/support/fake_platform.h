// Controls of the fault-injecting replacement of the platform layer's
// start-up, heap and version groups. Test programs linked with it (instead of
// the real groups) call these to force each failure on purpose.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fake_platform {

void Reset();                            // no faults, counters at zero
void FailStartup(bool fail);             // start-up returns nonzero
void GrantVersion(uint16_t version);     // version granted by start-up (0x0202 by default)
void FailCleanup(bool fail);             // shut-down returns the socket error
void FailAllocation(size_t k);           // the k-th allocation from now fails (1 = next); 0 = none
void FailVersionResource(bool fail);     // the FileVersion text cannot be had
void SetFileVersion(const char *text);   // the FileVersion text (default: the build's)

int32_t OutstandingStartups();           // start-ups less successful shut-downs
size_t CleanupCalls();
size_t AllocationCount();                // allocations attempted since Reset
size_t LiveAllocations();                // blocks allocated and not yet released
                                         // (kept by Reset: blocks made before it still count)

}  // namespace fake_platform
