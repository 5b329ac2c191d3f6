// The process heap. Allocation returns null on failure.
#include <cstdlib>

#include "platform/platform.h"

void *PlatformAllocate(size_t size) { return std::malloc(size); }

void PlatformRelease(void *block) { std::free(block); }
