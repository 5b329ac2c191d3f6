// The manager's side of the protocol, free of sockets: one request frame in,
// one reply frame out (or none, when the frame cannot be parsed). The server
// moves bytes; everything the manager decides is decided here.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "passwords.h"
#include "store.h"
#include "wire/password_block.h"

using Address = std::array<uint8_t, ADDRESS_SIZE>;
using Clock = std::chrono::steady_clock;
// The IPv4 address a connection comes from, as in sin_addr.s_addr (network
// byte order). Sessions and login failures are kept per peer address.
using PeerAddress = uint32_t;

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
    HashRunner runHash;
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

    // True while the peer's logins are refused without a hash.
    bool LoginDelayed(PeerAddress peer, Clock::time_point now, const ManagerConfig &config);
    void LoginFailed(PeerAddress peer, Clock::time_point now, const ManagerConfig &config);
    void LoginSucceeded(PeerAddress peer);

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
    void EndLeastRecentlyUsed(PeerAddress peer);

    std::mutex mutex_;
    std::map<Address, Session> live_;
    std::map<PeerAddress, Failures> failures_;
};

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
