// The process-wide state and the last error.
#include "core/state.h"

#include <cstring>

#include "support/wipe.h"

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
    PlatformForgetThreadCode();
}

uint8_t *BeginRequest(uint8_t command, size_t total, bool withSender) {
    uint8_t *frame = gState.RequestBuffer;
    // Only the frame's own bytes: the rest of the buffer is never sent.
    std::memset(frame + FRAME_HEADER_SIZE, 0, total - FRAME_HEADER_SIZE);
    WriteFrameHeader(frame, FrameForm::Short, total, command, withSender ? gState.ClientAddress : nullptr,
                     gState.ManagerAddress);
    return frame;
}

uint8_t *BeginLongRequest(uint8_t command, size_t total) {
    uint8_t *frame = gState.RequestBuffer;
    // No fill: the header is written whole here, and the caller writes every
    // byte of the body, so each byte of the frame is written once.
    WriteFrameHeader(frame, FrameForm::Long, total, command, gState.ClientAddress, gState.ManagerAddress);
    return frame;
}

void WipeSentPasswordBlock(size_t bodyOffset) {
    WipeSecret(gState.RequestBuffer, 2);
    WipeSecret(gState.RequestBuffer + bodyOffset, PASSWORD_BODY_BYTES);
}

// The calling thread's last outcome, or the process's for a thread that has
// made no call (or whose outcome a reset forgot). No lock: a thread that
// reads it while another waits on the manager is answered at once.
extern "C" KORVANE_API int32_t KORVANE_CALL MatrixGetLastError(void) {
    int32_t code = ERR_NONE;
    if (PlatformGetThreadCode(&code)) {
        return code;
    }
    return std::atomic_ref<int32_t>(gState.LastError).load(std::memory_order_relaxed);
}
