// Peer addresses as the manager's limits and its login guard see them: the
// exact address a connection comes from, its group by network prefix, blocks
// given as trusted, and their text for the log.
#pragma once

#include <chrono>
#include <cstdint>

using Clock = std::chrono::steady_clock;
// The IPv4 address a connection comes from, as in sin_addr.s_addr (network
// byte order). A session is bound to the exact address; the limits per peer
// (pending connections, sessions, login failures, the hash queue) count the
// addresses of one network prefix together (see PeerGroup); trust is given
// to the exact address.
using PeerAddress = uint32_t;

// The wall clock in seconds since the epoch: the time of trust records,
// which outlive the process.
int64_t WallSeconds();

// The group of peer for the per-peer limits: its first prefix bits (0 to 32).
PeerAddress PeerGroup(PeerAddress peer, unsigned prefix);

// "255.255.255.255:65535"
struct PeerText {
    char text[22] = "-";
};
// The peer address alone ("127.0.0.1"), or with its port ("127.0.0.1:40000").
PeerText PeerTextOf(PeerAddress peer);
PeerText PeerTextOf(PeerAddress peer, uint16_t port);

// An address block given as trusted: network (network byte order, its host
// bits zero) and prefix length.
struct PeerBlock {
    PeerAddress network = 0;
    unsigned prefix = 32;
};
