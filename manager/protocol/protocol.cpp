// Requests as frames: the header check, the shape of each command, and the
// dispatch to its handler.
#include "protocol/protocol.h"

#include "protocol/request.h"
#include "wire/frame.h"

using namespace requests;

namespace {

// Whether the frame is one of KORVANE_MESSAGES in the length and form the
// manager takes it: a fixed length, or a rights table of 50 bytes and 10
// per entry.
bool HasShape(const uint8_t *frame, size_t length) {
    const RequestCommand *request = FindRequest(frame[FRAME_COMMAND]);
    if (request == nullptr || IsLongForm(frame) != (request->form == FrameForm::Long)) {
        return false;
    }
    if (request->length == 0) {
        return length >= RIGHTS_TABLE_ENTRIES && (length - RIGHTS_TABLE_ENTRIES) % RIGHTS_ENTRY_SIZE == 0;
    }
    return length == request->length;
}

}  // namespace

HeaderCheck CheckRequestHeader(const uint8_t *header, size_t *total) {
    *total = FrameTotalLength(header);
    if (*total < FRAME_HEADER_SIZE) {
        return HeaderCheck::TooShort;
    }
    if (*total > REQUEST_BUFFER_SIZE && header[FRAME_COMMAND] != MSG_RIGHTS_TABLE) {
        return HeaderCheck::TooLong;
    }
    return HeaderCheck::Good;
}

Outcome HandleRequest(Store &store, Sessions &sessions, LoginGuard &guard, const ManagerConfig &config,
                      const uint8_t *frame, size_t length, Clock::time_point now, PeerAddress peer) {
    Outcome dropped;
    if (frame == nullptr || length < FRAME_HEADER_SIZE) {
        return dropped;
    }
    dropped.command = frame[FRAME_COMMAND];
    size_t total = 0;
    if (CheckRequestHeader(frame, &total) != HeaderCheck::Good || total != length || !HasShape(frame, length)) {
        return dropped;
    }
    const Request request{store, sessions, guard, config, frame, length, now, peer};
    switch (frame[FRAME_COMMAND]) {
#define KORVANE_DISPATCH(name, code, log, length, form, reply, otherReply, call) \
    case name:                                                                   \
        return Handle<name>(request);
        KORVANE_MESSAGES(KORVANE_DISPATCH)
#undef KORVANE_DISPATCH
    default:
        return dropped;
    }
}

bool ChangesStore(const uint8_t *frame, size_t length) {
    if (frame == nullptr || length <= FRAME_COMMAND) {
        return false;
    }
    switch (frame[FRAME_COMMAND]) {
    case MSG_ADD_USER:
    case MSG_UPDATE_USER:
    case MSG_DELETE_USER:
    case MSG_RIGHTS_TABLE:
        return true;
    case MSG_RIGHTS_CONTROL:
        return length > RIGHTS_CONTROL_MODE && frame[RIGHTS_CONTROL_MODE] != RIGHTS_MODE_GET;
    default:
        return false;
    }
}

void RecordTrust(Store &store, const Outcome &outcome) {
    if (outcome.recordTrust) {
        store.RecordTrustedPeer(outcome.trustedPeer, outcome.trustedAt);
    }
}

Outcome RefuseLogin(const ManagerConfig &config, const uint8_t *frame, size_t length, int status) {
    size_t total = 0;
    if (frame == nullptr || length < FRAME_HEADER_SIZE || frame[FRAME_COMMAND] != MSG_LOGIN ||
        CheckRequestHeader(frame, &total) != HeaderCheck::Good || total != length || !HasShape(frame, length)) {
        return Outcome{};
    }
    return LoginReply(config, frame, status, Address{});
}

const char *CommandName(uint8_t command) {
    const RequestCommand *request = FindRequest(command);
    return request != nullptr ? request->logName : "unknown";
}
