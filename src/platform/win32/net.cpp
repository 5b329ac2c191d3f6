// Blocking IPv4 TCP sockets over Winsock 2.2. The handles are made
// non-inheritable, so that a child process started by the host never holds a
// connection of the library open.
#include <winsock2.h>
#include <windows.h>

#include <climits>
#include <cstring>

#include "platform/platform.h"

static_assert(sizeof(PlatformSocket) == sizeof(SOCKET));
static_assert(PLATFORM_INVALID_SOCKET == INVALID_SOCKET);

namespace {
// One call may move at most INT_MAX bytes; the exchange sends the rest.
int CallLength(size_t length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }
}  // namespace

PlatformSocket PlatformOpenStream() {
    SOCKET handle = ::socket(AF_INET, SOCK_STREAM, 0);
    if (handle != INVALID_SOCKET) {
        (void)::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
    }
    return handle;
}

void PlatformSetBlocking(PlatformSocket socket) {
    u_long nonBlocking = 0;
    (void)::ioctlsocket(socket, FIONBIO, &nonBlocking);
}

bool PlatformConnect(PlatformSocket socket, const PlatformEndpoint &endpoint) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = endpoint.portNetworkOrder;
    std::memcpy(&address.sin_addr, endpoint.address, sizeof endpoint.address);
    return ::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

long PlatformSend(PlatformSocket socket, const void *bytes, size_t length) {
    int sent = ::send(socket, static_cast<const char *>(bytes), CallLength(length), 0);
    return sent == SOCKET_ERROR ? -1 : sent;
}

long PlatformReceive(PlatformSocket socket, void *bytes, size_t length) {
    int received = ::recv(socket, static_cast<char *>(bytes), CallLength(length), 0);
    return received == SOCKET_ERROR ? -1 : received;
}

void PlatformClose(PlatformSocket socket) { (void)::closesocket(socket); }

uint16_t PlatformHostToNetwork16(uint16_t value) { return htons(value); }
