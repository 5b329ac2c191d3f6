// Peer addresses: groups, the wall clock of trust records, and text.
#include "common/peers.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

int64_t WallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

PeerAddress PeerGroup(PeerAddress peer, unsigned prefix) {
    if (prefix >= 32) {
        return peer;
    }
    return prefix == 0 ? 0 : peer & htonl(~uint32_t{0} << (32 - prefix));
}

PeerText PeerTextOf(PeerAddress peer) {
    PeerText out;
    in_addr address{};
    address.s_addr = peer;
    static_assert(sizeof out.text >= INET_ADDRSTRLEN);
    ::inet_ntop(AF_INET, &address, out.text, sizeof out.text);
    return out;
}

PeerText PeerTextOf(PeerAddress peer, uint16_t port) {
    PeerText out = PeerTextOf(peer);
    const size_t length = std::strlen(out.text);
    std::snprintf(out.text + length, sizeof out.text - length, ":%u", static_cast<unsigned>(port));
    return out;
}
