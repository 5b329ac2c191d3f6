// The manager's side of the protocol, free of sockets: one request frame in,
// one reply frame out (or none, when the frame cannot be parsed). The server
// moves bytes; everything the manager decides is decided here.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "credentials/credentials.h"
#include "store.h"

using Address = std::array<uint8_t, ADDRESS_SIZE>;
using Clock = std::chrono::steady_clock;

// The manager address that a client uses before its first login.
inline constexpr Address DEFAULT_MANAGER_ADDRESS = {0x01, 0x20, 0x11, 0x00, 0x00, 0x00, 0x78, 0x00};
// The address this manager gives itself in the login reply; every request of
// a session must carry it as receiver.
inline constexpr Address OWN_MANAGER_ADDRESS = {0x4B, 0x56, 0x4D, 0x47, 0x52, 0x00, 0x00, 0x01};

struct ManagerConfig {
    Address address = OWN_MANAGER_ADDRESS;        // the manager's own address
    uint8_t versionRule = 1;                      // probe reply byte 12
    std::array<uint8_t, 4> version = {6, 1, 0, 0};  // probe reply bytes 62-65
    PasswordKey key{};
    uint32_t hashIterations = 600000;
    size_t maxSessions = 1024;
    std::chrono::seconds sessionIdle{1800};  // 0: sessions never expire
};

// The administrator sessions: each a client address handed out at login.
class Sessions {
public:
    // Opens a session under a fresh random address. False when the table is
    // full of live sessions or no random address can be had.
    bool Open(Clock::time_point now, const ManagerConfig &config, Address *address);
    // True when the address names a live session; marks it used at now.
    bool Touch(const Address &address, Clock::time_point now, const ManagerConfig &config);
    // Ends a session; false when there is none under the address.
    bool Close(const Address &address);
    size_t Count();

private:
    void DropExpired(Clock::time_point now, const ManagerConfig &config);

    std::mutex mutex_;
    std::map<Address, Clock::time_point> live_;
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
Outcome HandleRequest(Store &store, Sessions &sessions, const ManagerConfig &config, const uint8_t *frame,
                      size_t length, Clock::time_point now);

// The name of a request's command for the log: "add", "login", ...; "unknown"
// for any other code.
const char *CommandName(uint8_t command);
