// The settings of korvane-manager's request handling and login guard (the
// server's own are in options.h), and the login counters they share.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/peers.h"
#include "protocol/passwords.h"
#include "wire/frame.h"
#include "wire/password_block.h"

using Address = std::array<uint8_t, ADDRESS_SIZE>;

// What the manager counts of the logins it sees, for tests, the benchmark
// and the log. Shared by every copy of one ManagerConfig.
struct LoginCounters {
    std::atomic<uint64_t> hashed{0};          // logins whose password was hashed
    std::atomic<uint64_t> hashedFailed{0};    // of those, wrong passwords
    std::atomic<uint64_t> busy{0};            // answered 29 (untrusted peers)
    std::atomic<uint64_t> busyTrusted{0};     // answered 29 to a trusted address
    std::atomic<uint64_t> delayed{0};         // answered 30 during the peer's delay
    std::atomic<uint64_t> turnedAway{0};      // answered 30 while the budget was spent
    std::atomic<uint64_t> gone{0};            // dropped unanswered, its client gone: a login or a request
    std::atomic<uint64_t> refusedTrusted{0};  // connections of a trusted address refused for want of room
};

// Runs a password hash somewhere else and waits for it: the server passes
// its hash pool, so that hashes never run on the request workers. Empty: the
// hash runs on the calling thread (tests, fuzzing).
using HashRunner = std::function<void(const std::function<void()> &hash)>;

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
