// Winsock start-up and shut-down. Winsock counts the start-ups itself; a
// shut-down with none outstanding fails with SOCKET_ERROR.
#include <winsock2.h>

#include "platform/platform.h"

static_assert(PLATFORM_SOCKET_ERROR == SOCKET_ERROR);

int32_t PlatformStartup(uint16_t requested, uint16_t *granted) {
    WSADATA data;
    const int result = ::WSAStartup(requested, &data);
    if (result != 0) {
        return result;
    }
    *granted = data.wVersion;
    return 0;
}

int32_t PlatformCleanup() { return ::WSACleanup() == 0 ? 0 : PLATFORM_SOCKET_ERROR; }
