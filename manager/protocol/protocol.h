// The manager's side of the protocol, free of sockets: one request frame in,
// one reply frame out (or none, when the frame cannot be parsed). The server
// moves bytes; everything the manager decides is decided here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "guard/login_guard.h"
#include "protocol/config.h"
#include "protocol/sessions.h"
#include "store/store.h"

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
    std::vector<uint8_t> reply;    // empty: close the connection without a reply
    uint8_t command = 0;           // the request's command code
    int status = 0;                // the status byte of the reply; 0 when none was sent
    int64_t delayLeftSeconds = 0;  // of a login answered delayed: how long it lasts still
    // A successful login's record of its address, trusted from trustedAt
    // (seconds since the epoch), for the store: written by RecordTrust once
    // the reply has gone, so that no login waits for a commit.
    bool recordTrust = false;
    PeerAddress trustedPeer = 0;
    int64_t trustedAt = 0;
};

// Answers one whole request frame of length bytes. Touches no socket: the
// listener and the fuzz target drive it alike, the latter against a store made
// with Store::CreateInMemory. Any bytes at all may be passed; a frame whose
// header does not declare exactly length bytes, or that is not one of the
// requests in its exact length and form, gets no reply.
// peer is the address the frame came from.
Outcome HandleRequest(Store &store, Sessions &sessions, LoginGuard &guard, const ManagerConfig &config,
                      const uint8_t *frame, size_t length, Clock::time_point now, PeerAddress peer = 0);

// True when the frame asks for a change of the store (its answer waits for
// the commit); reads, probes, logins and logouts do not.
bool ChangesStore(const uint8_t *frame, size_t length);

// Writes the outcome's record of a trusted address, when it holds one. A
// record that cannot be written is logged by the store, and the login stands.
void RecordTrust(Store &store, const Outcome &outcome);

// The reply to a login that is not looked at: a login reply with status and
// no session address. Empty when the frame is no whole login request.
Outcome RefuseLogin(const ManagerConfig &config, const uint8_t *frame, size_t length, int status);

// The name of a request's command for the log: "add", "login", ...; "unknown"
// for any other code.
const char *CommandName(uint8_t command);
