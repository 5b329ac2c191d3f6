// The login policy of korvane-manager: trust by exact address (kept in the
// store), the failures of each peer group and their delays, and the guessing
// budget of the whole manager. It never touches a socket or a frame: the
// server asks it where a login waits for its hash, the request handling asks
// it at the hash's turn whether to hash, and tells it the outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/peers.h"
#include "protocol/config.h"
#include "store/store.h"

// Trusted addresses remembered, in memory and in the store; past it, the
// oldest record goes first.
inline constexpr size_t TRUSTED_RECORDS = 4096;

// Where a whole login request waits for its hash, decided when it arrives.
struct LoginQueue {
    enum class Kind {
        AnswerNow,  // no hash will run (the peer's delay, or the spent budget): answered at once
        Trusted,    // in the queue of its exact trusted address, ahead of untrusted work
        Group,      // in the queue of its peer group, in turn with the other groups
    };
    Kind kind = Kind::AnswerNow;
    PeerAddress key = 0;  // the queue: the exact address, or the group
};

// A login at its hash's turn: whether its password is checked, and what the
// guard has to settle once it has been.
struct LoginTicket {
    enum class Verdict {
        Check,       // check the password
        Delayed,     // the peer's delay lasts: answered 30 without a hash
        TurnedAway,  // the guessing budget is spent: answered 30 without a hash
    };
    Verdict verdict = Verdict::Check;
    Clock::duration left{};  // Delayed, TurnedAway: how long the refusal lasts still
    bool trusted = false;
    bool holdsPlace = false;  // holds a place of the budget, which Settle gives back
    int64_t wallSeconds = 0;
};

// How a login checked on its ticket came out.
enum class LoginResult {
    Matched,      // the administrator's password
    Wrong,        // another password, hashed
    NotChecked,   // not the administrator's name, or no usable password: no hash ran
    StoreFailed,  // the stored hash could not be read
};

class LoginGuard {
public:
    // The three steps of a login, each asked once. QueueFor when its request
    // is whole; Admit at its hash's turn, since a delay or the budget may
    // have begun while it waited (hashable: a hash would run, the frame
    // naming the administrator with a usable password); Settle with the
    // outcome, which counts the failure or gives the trust: true when the
    // store should record the peer's login at ticket.wallSeconds (its
    // caller writes it once the reply has gone).
    LoginQueue QueueFor(PeerAddress peer, Clock::time_point now, const ManagerConfig &config);
    LoginTicket Admit(PeerAddress peer, bool hashable, Clock::time_point now, const ManagerConfig &config);
    bool Settle(PeerAddress peer, const LoginTicket &ticket, LoginResult result, Clock::time_point now,
                const ManagerConfig &config);

    // True while the peer's logins are refused without a hash; *left, when
    // given, is the time the delay still lasts. A trusted address counts its
    // failures alone, an untrusted one with its group.
    bool LoginDelayed(PeerAddress peer, Clock::time_point now, int64_t wallSeconds, const ManagerConfig &config,
                      Clock::duration *left = nullptr);
    // Trust, by exact address; wallSeconds is the time since the epoch.
    bool Trusted(PeerAddress peer, int64_t wallSeconds, const ManagerConfig &config);
    // Takes the records read back from the store, newest first, at most
    // TRUSTED_RECORDS.
    void LoadTrusted(const std::vector<std::pair<uint32_t, int64_t>> &peers);

private:
    struct Failures {
        unsigned count = 0;
        Clock::time_point until{};
    };
    bool TrustedLocked(PeerAddress peer, int64_t wallSeconds, const ManagerConfig &config) const;
    PeerAddress FailureKey(PeerAddress peer, int64_t wallSeconds, const ManagerConfig &config) const;
    void LoginFailed(PeerAddress peer, Clock::time_point now, int64_t wallSeconds, const ManagerConfig &config);
    void LoginSucceeded(PeerAddress peer, int64_t wallSeconds, const ManagerConfig &config);
    // Notes a successful login of peer; true when the store should record it
    // (the address is newly trusted, or its record is a day old).
    bool Trust(PeerAddress peer, int64_t wallSeconds, const ManagerConfig &config, bool *newly);

    // The guessing budget. BudgetSpent only looks; ReserveGuess takes a
    // place for a hash about to run (false, with the time until a place
    // frees, when the budget is spent); EndGuess gives the place back and
    // counts a failure into the window when the password was wrong.
    bool BudgetSpent(Clock::time_point now, const ManagerConfig &config);
    bool ReserveGuess(Clock::time_point now, const ManagerConfig &config, Clock::duration *left);
    void EndGuess(bool failed, Clock::time_point now, const ManagerConfig &config);
    // A failed login that held no place (a trusted address's).
    void CountGuess(Clock::time_point now, const ManagerConfig &config);
    void DropOldGuesses(Clock::time_point now, const ManagerConfig &config);

    std::mutex mutex_;
    std::map<PeerAddress, Failures> failures_;
    std::map<PeerAddress, int64_t> trusted_;  // exact address: its last successful login
    // The budget: failed hashed logins of the window, oldest first, and the
    // hashes running now.
    std::deque<Clock::time_point> guesses_;
    size_t guessesRunning_ = 0;
    bool budgetSpent_ = false;  // since the last "spent" line
    uint64_t turnedAwaySinceReport_ = 0;
    Clock::time_point budgetReported_{};
};

// Reads the trusted addresses back from the store when the manager starts.
// The records of logins older than config.trustedFor are deleted, and of the
// rest only the newest TRUSTED_RECORDS are kept, so that the store stays as
// bounded across restarts as the table in memory.
void LoadTrustedPeers(Store &store, const ManagerConfig &config, LoginGuard *guard);
