// The administrator sessions of korvane-manager.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>

#include "protocol/config.h"

// The administrator sessions, each a client address handed out at login and
// bound to the peer address that logged in.
class Sessions {
public:
    // Opens a session of peer under a fresh random address. A peer at its
    // limit of sessions loses its least recently used one; when the table is
    // full, the peer with the most sessions loses its least recently used
    // one. False only when no random address can be had.
    bool Open(PeerAddress peer, Clock::time_point now, const ManagerConfig &config, Address *address);
    // True when the address names a live session of peer; marks it used.
    bool Touch(const Address &address, PeerAddress peer, Clock::time_point now, const ManagerConfig &config);
    // Ends a session; false when there is none under the address.
    bool Close(const Address &address);
    size_t Count();
    size_t CountOf(PeerAddress peer);

private:
    struct Session {
        PeerAddress peer;
        Clock::time_point used;
    };
    void DropExpired(Clock::time_point now, const ManagerConfig &config);
    void EndLeastRecentlyUsed(PeerAddress group, unsigned prefix);

    std::mutex mutex_;
    std::map<Address, Session> live_;
};
