// The manager's side of the protocol, free of sockets: one request frame in,
// one reply frame out (or none, when the frame cannot be parsed). The server
// moves bytes; everything the manager decides is decided here.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "passwords.h"
#include "store.h"
#include "wire/password_block.h"

using Address = std::array<uint8_t, ADDRESS_SIZE>;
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

// What the manager counts of the logins it sees, for tests, the benchmark
// and the log. Shared by every copy of one ManagerConfig.
struct LoginCounters {
    std::atomic<uint64_t> hashed{0};          // logins whose password was hashed
    std::atomic<uint64_t> hashedFailed{0};    // of those, wrong passwords
    std::atomic<uint64_t> busy{0};            // answered 29 (untrusted peers)
    std::atomic<uint64_t> busyTrusted{0};     // answered 29 to a trusted address
    std::atomic<uint64_t> delayed{0};         // answered 30 during the peer's delay
    std::atomic<uint64_t> turnedAway{0};      // answered 30 while the budget was spent
    std::atomic<uint64_t> gone{0};            // dropped before the hash: the client had gone
};

// Runs a password hash somewhere else and waits for it: the server passes
// its hash pool, so that hashes never run on the request workers. Empty: the
// hash runs on the calling thread (tests, fuzzing).
using HashRunner = std::function<void(const std::function<void()> &hash)>;

// Trusted addresses remembered, in memory and in the store; past it, the
// oldest record goes first.
inline constexpr size_t TRUSTED_RECORDS = 4096;

// The address this manager gives itself in the login reply; every request of
// a session must carry it as receiver.
inline constexpr Address OWN_MANAGER_ADDRESS = {0x4B, 0x56, 0x4D, 0x47, 0x52, 0x00, 0x00, 0x01};

struct ManagerConfig {
    Address address = OWN_MANAGER_ADDRESS;          // the manager's own address
    uint8_t versionRule = 1;                        // probe reply byte 12
    std::array<uint8_t, 4> version = {6, 1, 0, 0};  // probe reply bytes 62-65
    PasswordKey key{};
    uint32_t hashIterations = DEFAULT_HASH_ITERATIONS;
    size_t maxSessions = 1024;
    size_t sessionsPerPeer = 16;             // a further login ends the peer's least recently used one
    std::chrono::seconds sessionIdle{1800};  // 0: sessions never expire
    // After loginFailures failed logins in a row from one peer address, its
    // logins are refused without a hash for a delay that starts at one
    // second and doubles with each further failure, up to loginDelayMax.
    // 0: no limit.
    unsigned loginFailures = 5;
    std::chrono::seconds loginDelayMax{60};
    unsigned peerPrefix = 32;  // bits of an address that make its group
    // An address that logged in within trustedFor, or one in trustedPeers,
    // is trusted: its logins are hashed first, never answered 29 for
    // untrusted work, and never held by the guessing budget.
    std::chrono::seconds trustedFor{30 * 24 * 3600};
    std::vector<PeerBlock> trustedPeers;
    // The guessing budget of the whole manager: at most this many hashed
    // failed logins within loginFailureWindow; past it, logins from
    // untrusted addresses are answered 30 without a hash. 0: no budget.
    unsigned loginFailuresPerWindow = 30;
    std::chrono::seconds loginFailureWindow{60};
    HashRunner runHash;
    std::shared_ptr<LoginCounters> counters = std::make_shared<LoginCounters>();
};

// The administrator sessions, each a client address handed out at login and
// bound to the peer address that logged in, and the failed logins of each
// peer address.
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

    // True while the peer's logins are refused without a hash; *left, when
    // given, is the time the delay still lasts. A trusted address counts its
    // failures alone, an untrusted one with its group.
    bool LoginDelayed(PeerAddress peer, Clock::time_point now, int64_t wallSeconds, const ManagerConfig &config,
                      Clock::duration *left = nullptr);
    void LoginFailed(PeerAddress peer, Clock::time_point now, int64_t wallSeconds, const ManagerConfig &config);
    void LoginSucceeded(PeerAddress peer, int64_t wallSeconds, const ManagerConfig &config);

    // Trust, by exact address; wallSeconds is the time since the epoch.
    bool Trusted(PeerAddress peer, int64_t wallSeconds, const ManagerConfig &config);
    // Notes a successful login of peer; true when the store should record it
    // (the address is newly trusted, or its record is a day old).
    bool Trust(PeerAddress peer, int64_t wallSeconds, const ManagerConfig &config, bool *newly);
    // Takes the records read back from the store, at most TRUSTED_RECORDS.
    void LoadTrusted(const std::vector<std::pair<uint32_t, int64_t>> &peers);

    // The guessing budget. BudgetSpent only looks; ReserveGuess takes a
    // place for a hash about to run (false, with the time until a place
    // frees, when the budget is spent); EndGuess gives the place back and
    // counts a failure into the window when the password was wrong.
    bool BudgetSpent(Clock::time_point now, const ManagerConfig &config);
    bool ReserveGuess(Clock::time_point now, const ManagerConfig &config, Clock::duration *left);
    void EndGuess(bool failed, Clock::time_point now, const ManagerConfig &config);
    // A failed login that held no place (a trusted address's).
    void CountGuess(Clock::time_point now, const ManagerConfig &config);

private:
    struct Session {
        PeerAddress peer;
        Clock::time_point used;
    };
    struct Failures {
        unsigned count = 0;
        Clock::time_point until{};
    };
    void DropExpired(Clock::time_point now, const ManagerConfig &config);
    void EndLeastRecentlyUsed(PeerAddress group, unsigned prefix);
    bool TrustedLocked(PeerAddress peer, int64_t wallSeconds, const ManagerConfig &config) const;
    PeerAddress FailureKey(PeerAddress peer, int64_t wallSeconds, const ManagerConfig &config) const;
    void DropOldGuesses(Clock::time_point now, const ManagerConfig &config);

    std::mutex mutex_;
    std::map<Address, Session> live_;
    std::map<PeerAddress, Failures> failures_;
    std::map<PeerAddress, int64_t> trusted_;  // exact address: its last successful login
    // The budget: failed hashed logins of the window, oldest first, and the
    // hashes running now.
    std::deque<Clock::time_point> guesses_;
    size_t guessesRunning_ = 0;
    bool budgetSpent_ = false;                  // since the last "spent" line
    uint64_t turnedAwaySinceReport_ = 0;
    Clock::time_point budgetReported_{};
};

// Reads the trusted addresses back from the store when the manager starts.
// The records of logins older than config.trustedFor are deleted, and of the
// rest only the newest TRUSTED_RECORDS are kept, so that the store stays as
// bounded across restarts as the table in memory.
void LoadTrustedPeers(Store &store, const ManagerConfig &config, Sessions *sessions);

// What the 20 header bytes say about the frame: its total length, or that it
// is to be dropped unread.
enum class HeaderCheck {
    Good,
    TooShort,  // declares fewer bytes than a header holds
    TooLong,   // declares more than a request of its command may hold
};
// A rights table longer than a request may be (40000 bytes) is still read,
// up to the 65538 bytes of a long frame, and refused with a status; every
// other command has a fixed length, and a longer frame of it cannot be parsed.
HeaderCheck CheckRequestHeader(const uint8_t *header, size_t *total);

struct Outcome {
    std::vector<uint8_t> reply;  // empty: close the connection without a reply
    uint8_t command = 0;         // the request's command code
    int status = 0;              // the status byte of the reply; 0 when none was sent
    int64_t delayLeftSeconds = 0;  // of a login answered delayed: how long it lasts still
};

// Answers one whole request frame of length bytes. Touches no socket: the
// listener and the fuzz target drive it alike, the latter against a store made
// with Store::CreateInMemory. Any bytes at all may be passed; a frame whose
// header does not declare exactly length bytes, or that is not one of the
// requests in its exact length and form, gets no reply.
// peer is the address the frame came from.
Outcome HandleRequest(Store &store, Sessions &sessions, const ManagerConfig &config, const uint8_t *frame,
                      size_t length, Clock::time_point now, PeerAddress peer = 0);

// The reply to a login that is not looked at: a login reply with status and
// no session address. Empty when the frame is no whole login request.
Outcome RefuseLogin(const ManagerConfig &config, const uint8_t *frame, size_t length, int status);

// The name of a request's command for the log: "add", "login", ...; "unknown"
// for any other code.
const char *CommandName(uint8_t command);
