// Faults on purpose, and the sending of replies.
#include "common/faults.h"

#include <thread>

#include "platform/platform.h"
#include "wire/frame.h"

namespace {

// Turns fault text such as "delay" or "delay@login" into a plan, tells whether that plan covers a
// given request, and sends a reply misbehaving in the chosen way. ParseFault fills the plan,
// FaultApplies tests it against a request's command code, and SendReply acts on the kind it is
// handed without looking at the plan. The name table serves both parsing and naming, so the two
// agree; the request names come from REQUEST_COMMANDS. No state is kept between calls.
struct FaultEntry {
    FaultKind kind;
    const char *name;
};

constexpr FaultEntry FAULTS[] = {
    {FaultKind::Delay, "delay"},
    {FaultKind::SplitHeader, "split-header"},
    {FaultKind::CloseMidBody, "close-mid-body"},
    {FaultKind::WrongCommand, "wrong-command"},
    {FaultKind::ExtraBytes, "extra-bytes"},
    {FaultKind::NoReply, "no-reply"},
    {FaultKind::Trickle, "trickle"},
};

}  // namespace

std::string FaultTargetNames() {
    std::string names;
    for (const RequestCommand &request : REQUEST_COMMANDS) {
        names += names.empty() ? "" : ", ";
        names += request.logName;
    }
    return names;
}

// Leaves plan->delay as the caller set it, and writes error only on failure. A false return can
// leave the kind already set, when the fault is known but the request is not.
bool ParseFault(std::string_view text, FaultPlan *plan, std::string *error) {
    const size_t at = text.find('@');
    const std::string_view name = text.substr(0, at);
    plan->kind = FaultKind::None;
    plan->command = -1;
    for (const FaultEntry &entry : FAULTS) {
        if (name == entry.name) {
            plan->kind = entry.kind;
        }
    }
    if (plan->kind == FaultKind::None) {
        *error = "unknown fault '" + std::string(name) +
                 "' (delay, split-header, close-mid-body, wrong-command, extra-bytes, no-reply, trickle)";
        return false;
    }
    // Without '@', substr took the whole text as the name and command stays -1, so the fault
    // covers every request.
    if (at == std::string_view::npos) {
        return true;
    }
    const std::string_view command = text.substr(at + 1);
    for (const RequestCommand &request : REQUEST_COMMANDS) {
        if (command == request.logName) {
            plan->command = request.code;
            return true;
        }
    }
    *error = "unknown request '" + std::string(command) + "' (" + FaultTargetNames() + ")";
    return false;
}

const char *FaultName(FaultKind kind) {
    for (const FaultEntry &entry : FAULTS) {
        if (entry.kind == kind) {
            return entry.name;
        }
    }
    // None has no table entry, so it ends here.
    return "none";
}

bool FaultApplies(const FaultPlan &plan, uint8_t requestCommand) {
    return plan.kind != FaultKind::None && (plan.command < 0 || plan.command == requestCommand);
}

// Never closes the socket: for CloseMidBody and NoReply a true result still leaves the closing to
// the caller.
bool SendReply(int socket, const std::vector<uint8_t> &reply, FaultKind kind, std::chrono::milliseconds delay) {
    const auto connection = static_cast<uintptr_t>(socket);
    switch (kind) {
    case FaultKind::None:
        return SendAllOnSocket(connection, reply.data(), reply.size());
    case FaultKind::Delay:
        std::this_thread::sleep_for(delay);
        return SendAllOnSocket(connection, reply.data(), reply.size());
    case FaultKind::SplitHeader:
        if (!SendAllOnSocket(connection, reply.data(), FAULT_SPLIT_AT)) {
            return false;
        }
        std::this_thread::sleep_for(FAULT_SPLIT_PAUSE);
        return SendAllOnSocket(connection, reply.data() + FAULT_SPLIT_AT, reply.size() - FAULT_SPLIT_AT);
    case FaultKind::CloseMidBody:
        // The reply must hold at least a whole header, or the unsigned subtraction wraps. The half
        // rounds down: a 7-byte body sends 3 bytes of it.
        return SendAllOnSocket(connection, reply.data(), FRAME_HEADER_SIZE + (reply.size() - FRAME_HEADER_SIZE) / 2);
    case FaultKind::WrongCommand: {
        std::vector<uint8_t> wrong = reply;
        wrong[FRAME_COMMAND] = FAULT_WRONG_COMMAND;
        return SendAllOnSocket(connection, wrong.data(), wrong.size());
    }
    case FaultKind::ExtraBytes: {
        std::vector<uint8_t> longer = reply;
        // The header is copied unchanged, so the length it declares does not count these bytes.
        longer.insert(longer.end(), FAULT_EXTRA_BYTES, 0xEE);
        return SendAllOnSocket(connection, longer.data(), longer.size());
    }
    case FaultKind::NoReply:
        return true;
    case FaultKind::Trickle:
        // Stops at the first byte the client no longer takes.
        for (size_t i = 0; i < reply.size(); ++i) {
            // Pauses fall only between bytes: a 5-byte reply has 4.
            if (i > 0) {
                std::this_thread::sleep_for(FAULT_TRICKLE_PAUSE);
            }
            if (!SendAllOnSocket(connection, reply.data() + i, 1)) {
                return false;
            }
        }
        return true;
    }
    return false;
}
