// Refused and delayed logins of untrusted peers, logged per peer group as
// counted bursts, so that a guessing flood writes lines in proportion to the
// groups it comes from and the time it lasts, not to its attempts: within
// one summary period the first such login of a group is logged in full, the
// others are counted, and at the period's end one line per group says how
// many more there were.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "common/peers.h"

// Groups with a burst at once; beyond, logins are counted for all of those
// groups together, so that a flood from more groups holds no more memory.
inline constexpr size_t LOGIN_BURST_GROUPS = 65536;

class LoginBursts {
public:
    // True when this refused (delayed: answered 30) login of group is the
    // first of its burst and is to be logged in full; else it is counted.
    bool Admit(PeerAddress group, bool delayed);
    // Logs one line per group with counted logins, "N more refused logins
    // from G/P in the last S s", and starts every burst again.
    void Flush(unsigned prefix, std::chrono::seconds period);

private:
    struct Burst {
        size_t more = 0;     // counted, not logged
        size_t delayed = 0;  // of those, answered 30
    };
    std::mutex mutex_;
    std::unordered_map<PeerAddress, Burst> bursts_;
    Burst others_;  // of groups beyond LOGIN_BURST_GROUPS
};
