// The login policy: trust, failures and delays, and the guessing budget.
#include "guard/login_guard.h"

#include <algorithm>

#include "common/log.h"

// Decides whether a login's password may be hashed, and learns from how it came out. A login
// passes QueueFor on arrival, Admit at its hash's turn and Settle with the result; QueueFor
// reserves nothing, so Admit asks everything again. A ticket that holds a place must reach Settle,
// or the place stays taken. One mutex guards the failure records, the trusted addresses and the
// budget, but each helper takes it anew, so the state may change between two steps. Trust is
// reckoned in wall-clock seconds, which the store can keep across restarts.
LoginQueue LoginGuard::QueueFor(PeerAddress peer, Clock::time_point now, const ManagerConfig &config) {
    const int64_t wall = WallSeconds();
    const bool trusted = Trusted(peer, wall, config);
    // A delay holds back trusted addresses too; the spent budget holds back only untrusted ones.
    if (LoginDelayed(peer, now, wall, config) || (!trusted && BudgetSpent(now, config))) {
        return LoginQueue{LoginQueue::Kind::AnswerNow, peer};
    }
    // Trusted: one queue per exact address; untrusted: one per group.
    return trusted ? LoginQueue{LoginQueue::Kind::Trusted, peer}
                   : LoginQueue{LoginQueue::Kind::Group, PeerGroup(peer, config.peerPrefix)};
}

LoginTicket LoginGuard::Admit(PeerAddress peer, bool hashable, Clock::time_point now, const ManagerConfig &config) {
    LoginTicket ticket;
    ticket.wallSeconds = WallSeconds();
    // A peer that guessed wrong too often is refused without a hash, whatever
    // the password, until its delay has passed.
    if (LoginDelayed(peer, now, ticket.wallSeconds, config, &ticket.left)) {
        config.counters->delayed.fetch_add(1, std::memory_order_relaxed);
        ticket.verdict = LoginTicket::Verdict::Delayed;
        return ticket;
    }
    ticket.trusted = Trusted(peer, ticket.wallSeconds, config);
    // The whole manager's guessing budget holds untrusted logins only.
    if (hashable && !ticket.trusted) {
        // Looking and taking are one step under the lock, so two logins cannot both get the last
        // place.
        if (!ReserveGuess(now, config, &ticket.left)) {
            config.counters->turnedAway.fetch_add(1, std::memory_order_relaxed);
            ticket.verdict = LoginTicket::Verdict::TurnedAway;
            return ticket;
        }
        // Set also when no budget is configured; EndGuess then returns as early as ReserveGuess
        // did.
        ticket.holdsPlace = true;
    }
    return ticket;
}

bool LoginGuard::Settle(PeerAddress peer, const LoginTicket &ticket, LoginResult result, Clock::time_point now,
                        const ManagerConfig &config) {
    // The budget is settled before any return below, so the place is given back whatever the
    // result.
    if (ticket.holdsPlace) {
        EndGuess(result == LoginResult::Wrong, now, config);
    } else if (ticket.trusted && result != LoginResult::Matched && result != LoginResult::NotChecked) {
        CountGuess(now, config);
    }
    // The password was not judged, so the peer's failure record is neither raised nor cleared.
    if (result == LoginResult::StoreFailed) {
        return false;
    }
    // NotChecked counts here as well: logins with a wrong name lead to the delay though they cost
    // no hash.
    if (result != LoginResult::Matched) {
        LoginFailed(peer, now, ticket.wallSeconds, config);
        return false;
    }
    // Must come before Trust: the record's key depends on trust. Once the address is trusted, the
    // key would be the address itself and its group's record would stay.
    LoginSucceeded(peer, ticket.wallSeconds, config);
    // A successful login makes its exact address trusted; the store keeps it
    // across restarts.
    bool newly = false;
    // False means the store's record is recent enough. No log line is lost by returning, since a
    // newly trusted address always gives true.
    if (!Trust(peer, ticket.wallSeconds, config, &newly)) {
        return false;
    }
    if (newly) {
        LogLine("peer=%s trusted: a successful login; its logins go first for %lld s", PeerTextOf(peer).text,
                static_cast<long long>(config.trustedFor.count()));
    }
    return true;
}

namespace {

// Failure records kept before those whose delay has passed are forgotten.
constexpr size_t FAILURE_RECORDS = 4096;
constexpr std::chrono::seconds FIRST_LOGIN_DELAY{1};
// A trusted address's record in the store is renewed at most once this often.
constexpr std::chrono::seconds TRUST_REFRESH{24 * 3600};

}  // namespace

// The caller holds mutex_. Configured blocks need no record and do not expire. A login's trust
// ends at exactly trustedFor: with 3600 s, a login 3599 s old still counts and one 3600 s old does
// not; with 0, no login gives trust.
bool LoginGuard::TrustedLocked(PeerAddress peer, int64_t wallSeconds, const ManagerConfig &config) const {
    for (const PeerBlock &block : config.trustedPeers) {
        if (PeerGroup(peer, block.prefix) == block.network) {
            return true;
        }
    }
    const auto found = trusted_.find(peer);
    return found != trusted_.end() && wallSeconds - found->second < config.trustedFor.count();
}

PeerAddress LoginGuard::FailureKey(PeerAddress peer, int64_t wallSeconds, const ManagerConfig &config) const {
    // Under the caller's lock. A trusted address is not held back by the
    // failures of others in its group; once its trust has expired, it is
    // one of its group again.
    return TrustedLocked(peer, wallSeconds, config) ? peer : PeerGroup(peer, config.peerPrefix);
}

bool LoginGuard::LoginDelayed(PeerAddress peer, Clock::time_point now, int64_t wallSeconds, const ManagerConfig &config,
                              Clock::duration *left) {
    if (config.loginFailures == 0) {
        return false;
    }
    std::lock_guard lock(mutex_);
    const auto found = failures_.find(FailureKey(peer, wallSeconds, config));
    // The count outlives the delay: once until has passed, one login is let through to be checked,
    // and if it fails the next delay is longer.
    const bool delayed =
        found != failures_.end() && found->second.count >= config.loginFailures && now < found->second.until;
    if (delayed && left != nullptr) {
        *left = found->second.until - now;
    }
    return delayed;
}

void LoginGuard::LoginFailed(PeerAddress peer, Clock::time_point now, int64_t wallSeconds,
                             const ManagerConfig &config) {
    if (config.loginFailures == 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    const PeerAddress key = FailureKey(peer, wallSeconds, config);
    // Sweeps only when a new key meets a full table. Records below the limit go too, as their
    // until was never set, but a running delay is not cut short.
    if (failures_.size() >= FAILURE_RECORDS && failures_.count(key) == 0) {
        std::erase_if(failures_, [&](const auto &entry) { return entry.second.until <= now; });
    }
    Failures &failures = failures_[key];
    ++failures.count;
    if (failures.count >= config.loginFailures) {
        // 1 s at the limit, doubling with each failure after it.
        const unsigned doublings = std::min(failures.count - config.loginFailures, 31u);
        // With a limit of 5 and a maximum of 60 s, the 5th failure gives 1 s, the 8th gives 8 s,
        // and the 11th would give 64 s but gets 60. Holding the doublings to 31 keeps the shift
        // within int64_t.
        const auto delay = std::min<std::chrono::seconds>(FIRST_LOGIN_DELAY * (int64_t{1} << doublings),
                                                          std::max(config.loginDelayMax, FIRST_LOGIN_DELAY));
        failures.until = now + delay;
    }
}

void LoginGuard::LoginSucceeded(PeerAddress peer, int64_t wallSeconds, const ManagerConfig &config) {
    std::lock_guard lock(mutex_);
    failures_.erase(FailureKey(peer, wallSeconds, config));
}

bool LoginGuard::Trusted(PeerAddress peer, int64_t wallSeconds, const ManagerConfig &config) {
    std::lock_guard lock(mutex_);
    return TrustedLocked(peer, wallSeconds, config);
}

bool LoginGuard::Trust(PeerAddress peer, int64_t wallSeconds, const ManagerConfig &config, bool *newly) {
    std::lock_guard lock(mutex_);
    auto found = trusted_.find(peer);
    *newly = found == trusted_.end() || wallSeconds - found->second >= config.trustedFor.count();
    // The record is read only when newly is false, which means that found is valid.
    const bool record = *newly || wallSeconds - found->second >= TRUST_REFRESH.count();
    // The time in memory moves only when the store's should too, so both hold the same login.
    // After logins at hour 0 and hour 20, trust still runs from hour 0.
    if (record) {
        // Renewing a known address adds no record, so nothing has to leave for it.
        if (trusted_.size() >= TRUSTED_RECORDS && found == trusted_.end()) {
            // The oldest record goes first.
            trusted_.erase(std::min_element(trusted_.begin(), trusted_.end(),
                                            [](const auto &a, const auto &b) { return a.second < b.second; }));
        }
        trusted_[peer] = wallSeconds;
    }
    return record;
}

void LoginGuard::LoadTrusted(const std::vector<std::pair<uint32_t, int64_t>> &peers) {
    std::lock_guard lock(mutex_);
    for (const auto &[peer, seconds] : peers) {
        // The list comes newest first, so stopping here leaves out the oldest.
        if (trusted_.size() >= TRUSTED_RECORDS) {
            break;
        }
        trusted_[peer] = seconds;
    }
}

void LoadTrustedPeers(Store &store, const ManagerConfig &config, LoginGuard *guard) {
    // The oldest login that still makes its address trusted.
    const int64_t since = WallSeconds() - config.trustedFor.count() + 1;
    // TrustedLocked wants an age below trustedFor, hence the added second: at second 10000 with
    // 3600 s, since is 6401, an age of 3599.
    store.PruneTrustedPeers(since, TRUSTED_RECORDS);
    std::vector<std::pair<uint32_t, int64_t>> trusted;
    // If the read fails, the manager starts without these records, and addresses earn trust again
    // by logging in.
    if (store.TrustedPeers(since, TRUSTED_RECORDS, &trusted) == StoreResult::Ok) {
        guard->LoadTrusted(trusted);
    }
}

// The caller holds mutex_. With a 60 s window, a guess of second 100 still counts at 159 and is
// gone at 160.
void LoginGuard::DropOldGuesses(Clock::time_point now, const ManagerConfig &config) {
    while (!guesses_.empty() && guesses_.front() + config.loginFailureWindow <= now) {
        guesses_.pop_front();
    }
}

bool LoginGuard::BudgetSpent(Clock::time_point now, const ManagerConfig &config) {
    if (config.loginFailuresPerWindow == 0) {
        return false;
    }
    std::lock_guard lock(mutex_);
    DropOldGuesses(now, config);
    return guesses_.size() + guessesRunning_ >= config.loginFailuresPerWindow;
}

bool LoginGuard::ReserveGuess(Clock::time_point now, const ManagerConfig &config, Clock::duration *left) {
    if (config.loginFailuresPerWindow == 0) {
        return true;
    }
    std::lock_guard lock(mutex_);
    DropOldGuesses(now, config);
    const long window = static_cast<long>(config.loginFailureWindow.count());
    // Running hashes count as if they had failed, so parallel logins cannot overrun the budget:
    // with 10 allowed, 7 failures and 3 running leave no place. If only running hashes fill it, no
    // end is known and 1 s is given.
    if (guesses_.size() + guessesRunning_ >= config.loginFailuresPerWindow) {
        *left = guesses_.empty() ? Clock::duration(std::chrono::seconds(1))
                                 : guesses_.front() + config.loginFailureWindow - now;
        ++turnedAwaySinceReport_;
        // One line when the budget runs out, then at most one per window while it stays spent; the
        // count includes this login.
        if (!budgetSpent_ || now - budgetReported_ >= config.loginFailureWindow) {
            LogLine(
                "login budget spent: %u failed logins within %ld s; logins from untrusted addresses are "
                "answered delayed (%llu turned away since the last line)",
                config.loginFailuresPerWindow, window, static_cast<unsigned long long>(turnedAwaySinceReport_));
            budgetSpent_ = true;
            budgetReported_ = now;
            turnedAwaySinceReport_ = 0;
        }
        return false;
    }
    // The reopening is noticed by the next login that gets a place, not at the moment the window
    // clears.
    if (budgetSpent_) {
        LogLine("login budget open again: %llu more logins were turned away while it was spent",
                static_cast<unsigned long long>(turnedAwaySinceReport_));
        budgetSpent_ = false;
        turnedAwaySinceReport_ = 0;
    }
    ++guessesRunning_;
    return true;
}

void LoginGuard::EndGuess(bool failed, Clock::time_point now, const ManagerConfig &config) {
    if (config.loginFailuresPerWindow == 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    // The test keeps the unsigned count from wrapping below zero.
    guessesRunning_ -= guessesRunning_ > 0 ? 1 : 0;
    // The place turns into a counted failure under the same lock, so the sum does not dip in
    // between: 7 failures and 3 running become 8 and 2.
    if (failed) {
        guesses_.push_back(now);
    }
}

void LoginGuard::CountGuess(Clock::time_point now, const ManagerConfig &config) {
    if (config.loginFailuresPerWindow == 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    // Trusted logins skip both BudgetSpent and ReserveGuess, so old entries have to be dropped
    // here too, or they would pile up while only trusted peers log in.
    DropOldGuesses(now, config);
    guesses_.push_back(now);
}
