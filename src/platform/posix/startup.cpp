// Socket interface start-up and shut-down. POSIX sockets need neither, so a
// counter stands in: start-up grants version 2.2 and counts; shut-down with
// no start-up outstanding fails as the socket error.
#include <atomic>

#include "platform/platform.h"

namespace {
std::atomic<int32_t> outstandingStartups{0};
}

int32_t PlatformStartup(uint16_t requested, uint16_t *granted) {
    (void)requested;
    *granted = PLATFORM_SOCKET_VERSION;
    outstandingStartups.fetch_add(1);
    return 0;
}

int32_t PlatformCleanup() {
    int32_t current = outstandingStartups.load();
    while (current > 0) {
        if (outstandingStartups.compare_exchange_weak(current, current - 1)) {
            return 0;
        }
    }
    return PLATFORM_SOCKET_ERROR;
}
