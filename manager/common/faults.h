// Faults on purpose: ways in which `serve --inject` makes the manager send its
// replies wrongly, so that a client's handling of a misbehaving manager can be
// tried. The request itself is still carried out; only the reply goes wrong.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class FaultKind {
    None,
    Delay,         // wait before the reply is sent
    SplitHeader,   // send the header in two pieces, with a pause between them
    CloseMidBody,  // send the header and half the body, then close
    WrongCommand,  // reply with the command code 0x7F
    ExtraBytes,    // send 16 bytes beyond the declared length
    NoReply,       // close without a reply
    Trickle,       // send the reply one byte at a time, a pause after each
};

struct FaultPlan {
    FaultKind kind = FaultKind::None;
    int command = -1;  // the request command it applies to; -1: every request
    std::chrono::milliseconds delay{3000};
};

inline constexpr uint8_t FAULT_WRONG_COMMAND = 0x7F;
inline constexpr size_t FAULT_SPLIT_AT = 10;
inline constexpr size_t FAULT_EXTRA_BYTES = 16;
inline constexpr std::chrono::milliseconds FAULT_SPLIT_PAUSE{300};
// Long enough that each byte of a trickled reply leaves as a segment of its
// own, also through a forwarding proxy.
inline constexpr std::chrono::milliseconds FAULT_TRICKLE_PAUSE{1};

// The requests a fault can be aimed at, "probe, login, ..., list": the log
// names of KORVANE_MESSAGES (wire/messages.h), in its order.
std::string FaultTargetNames();

// Parses "NAME" or "NAME@COMMAND": NAME one of delay, split-header,
// close-mid-body, wrong-command, extra-bytes, no-reply, trickle; COMMAND one of
// FaultTargetNames(), the request names of the log.
bool ParseFault(std::string_view text, FaultPlan *plan, std::string *error);
const char *FaultName(FaultKind kind);
bool FaultApplies(const FaultPlan &plan, uint8_t requestCommand);

// Sends reply on a blocking socket, misbehaving as kind says. False when the
// connection failed under it.
bool SendReply(int socket, const std::vector<uint8_t> &reply, FaultKind kind, std::chrono::milliseconds delay);
