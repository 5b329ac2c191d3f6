// The process-wide state and the last error.
#include "session/state.h"

#include <cstring>

#include "credentials/credentials.h"

LibraryState gState;

namespace {
// Loading the library gives every field its initial value.
[[maybe_unused]] const bool loaded = (ResetLibraryState(), true);
}  // namespace

void ResetLibraryState() {
    std::memset(&gState, 0, sizeof gState);
    std::memcpy(gState.ManagerAddress, DEFAULT_MANAGER_ADDRESS, ADDRESS_SIZE);
    gState.ExchangeSocket = 0;
    gState.LastError = ERR_NONE;
}

static void WriteHeader(uint8_t *frame, uint8_t command, bool withSender) {
    frame[FRAME_COMMAND] = command;
    if (withSender) {
        std::memcpy(frame + FRAME_SENDER, gState.ClientAddress, ADDRESS_SIZE);
    }
    std::memcpy(frame + FRAME_RECEIVER, gState.ManagerAddress, ADDRESS_SIZE);
}

uint8_t *BeginRequest(uint8_t command, size_t total, bool withSender) {
    uint8_t *frame = gState.RequestBuffer;
    // Only the frame's own bytes: the rest of the buffer is never sent.
    std::memset(frame, 0, total);
    frame[FRAME_SHORT_LENGTH] = static_cast<uint8_t>(total - 3);
    WriteHeader(frame, command, withSender);
    return frame;
}

uint8_t *BeginLongRequest(uint8_t command, size_t total) {
    uint8_t *frame = gState.RequestBuffer;
    // No fill: the header is written whole here, and the caller writes every
    // byte of the body, so each byte of the frame is written once.
    frame[FRAME_LONG_LENGTH] = static_cast<uint8_t>((total - 3) >> 8);
    frame[FRAME_LONG_LENGTH + 1] = static_cast<uint8_t>((total - 3) & 0xFF);
    frame[FRAME_SHORT_LENGTH] = LENGTH_ESCAPE;
    WriteHeader(frame, command, true);
    return frame;
}

void WipeSentPasswordBlock(size_t bodyOffset) {
    WipeSecret(gState.RequestBuffer, 2);
    WipeSecret(gState.RequestBuffer + bodyOffset, PASSWORD_BODY_BYTES);
}

extern "C" KORVANE_API int32_t KORVANE_CALL MatrixGetLastError(void) { return gState.LastError; }
