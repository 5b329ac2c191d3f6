// The session table: fresh addresses, per-peer limits, idle expiry.
#include "protocol/sessions.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "common/text.h"

bool Sessions::Open(PeerAddress peer, Clock::time_point now, const ManagerConfig &config, Address *address) {
    std::lock_guard lock(mutex_);
    DropExpired(now, config);
    // Room first: the peer's own oldest session when it is at its limit,
    // else, in a full table, that of the peer holding the most sessions. A
    // new peer address is never refused for want of room.
    std::map<PeerAddress, size_t> counts;  // per group
    for (const auto &[key, session] : live_) {
        ++counts[PeerGroup(session.peer, config.peerPrefix)];
    }
    const PeerAddress group = PeerGroup(peer, config.peerPrefix);
    if (config.sessionsPerPeer > 0 && counts[group] >= config.sessionsPerPeer) {
        EndLeastRecentlyUsed(group, config.peerPrefix);
    } else if (!live_.empty() && live_.size() >= config.maxSessions) {
        const auto most = std::max_element(counts.begin(), counts.end(),
                                           [](const auto &a, const auto &b) { return a.second < b.second; });
        EndLeastRecentlyUsed(most->first, config.peerPrefix);
    }
    // A fresh address: never zero, never the manager's own nor the default
    // manager address, never one in use.
    for (int attempt = 0; attempt < 8; ++attempt) {
        Address candidate{};
        if (RAND_bytes(candidate.data(), static_cast<int>(candidate.size())) != 1) {
            return false;
        }
        if (IsZero(candidate.data(), candidate.size()) || candidate == config.address ||
            std::memcmp(candidate.data(), DEFAULT_MANAGER_ADDRESS, ADDRESS_SIZE) == 0 || live_.count(candidate) != 0) {
            continue;
        }
        live_.emplace(candidate, Session{peer, now});
        *address = candidate;
        return true;
    }
    return false;
}

bool Sessions::Touch(const Address &address, PeerAddress peer, Clock::time_point now, const ManagerConfig &config) {
    std::lock_guard lock(mutex_);
    DropExpired(now, config);
    auto found = live_.find(address);
    if (found == live_.end() || found->second.peer != peer) {
        return false;
    }
    found->second.used = now;
    return true;
}

bool Sessions::Close(const Address &address) {
    std::lock_guard lock(mutex_);
    return live_.erase(address) == 1;
}

size_t Sessions::Count() {
    std::lock_guard lock(mutex_);
    return live_.size();
}

size_t Sessions::CountOf(PeerAddress peer) {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(live_.begin(), live_.end(), [&](const auto &entry) { return entry.second.peer == peer; }));
}

void Sessions::EndLeastRecentlyUsed(PeerAddress group, unsigned prefix) {
    auto oldest = live_.end();
    for (auto it = live_.begin(); it != live_.end(); ++it) {
        if (PeerGroup(it->second.peer, prefix) == group &&
            (oldest == live_.end() || it->second.used < oldest->second.used)) {
            oldest = it;
        }
    }
    if (oldest != live_.end()) {
        live_.erase(oldest);
    }
}

void Sessions::DropExpired(Clock::time_point now, const ManagerConfig &config) {
    if (config.sessionIdle.count() == 0) {
        return;
    }
    std::erase_if(live_, [&](const auto &entry) { return now - entry.second.used >= config.sessionIdle; });
}
