// Counted bursts of refused logins.
#include "server/login_bursts.h"

#include "common/log.h"

// Admit and Flush share the burst map under one mutex: a group's first refusal inserts an entry
// with zero counts, later ones raise them, and Flush empties the map.
bool LoginBursts::Admit(PeerAddress group, bool delayed) {
    std::lock_guard lock(mutex_);
    auto found = bursts_.find(group);
    if (found == bursts_.end()) {
        if (bursts_.size() < LOGIN_BURST_GROUPS) {
            bursts_.emplace(group, Burst{});
            return true;
        }
        // The map is full, so even this group's first login is only counted.
        ++others_.more;
        others_.delayed += delayed ? 1 : 0;
        return false;
    }
    ++found->second.more;
    found->second.delayed += delayed ? 1 : 0;
    return false;
}

void LoginBursts::Flush(unsigned prefix, std::chrono::seconds period) {
    std::unordered_map<PeerAddress, Burst> taken;
    Burst others;
    {
        // Swapping under the lock lets Admit go on while the lines are written.
        std::lock_guard lock(mutex_);
        taken.swap(bursts_);
        others = others_;
        others_ = Burst{};
    }
    const long long seconds = static_cast<long long>(period.count());
    for (const auto &[group, burst] : taken) {
        // Five refusals leave more at 4; a single one leaves 0 and needs no line.
        if (burst.more > 0) {
            LogLine("%zu more refused logins from %s/%u in the last %lld s (%zu of them delayed)", burst.more,
                    PeerTextOf(group).text, prefix, seconds, burst.delayed);
        }
    }
    if (others.more > 0) {
        LogLine("%zu more refused logins from other groups in the last %lld s (%zu of them delayed)", others.more,
                seconds, others.delayed);
    }
}
