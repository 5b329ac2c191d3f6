// The library's own version and the probed manager's version, handed to the
// caller as UTF-16 text.
#include "version/version.h"

#include <cstdio>
#include <cstring>

#include "core/locks.h"
#include "core/state.h"
#include "wire/name_field.h"

namespace {

constexpr size_t FILE_VERSION_CAPACITY = 64;
constexpr size_t WIDEN_LIMIT = 30;

// Hands text (at most WIDEN_LIMIT characters) to the caller's buffer under the
// capacity rules. The write goes
// through the guarded copy: a buffer that is not writable memory is reported
// like one that is too small. Success is recorded before the write.
int32_t HandTextToCaller(const char *text, char16_t *buffer, uint32_t *capacity) {
    const size_t length = std::strlen(text);
    const auto needed = static_cast<uint32_t>(length + 1);
    if (*capacity < needed) {
        *capacity = needed;
        RecordError(ERR_INVALID_ARGUMENT);
        return 0;
    }
    char16_t units[WIDEN_LIMIT + 1] = {};
    (void)WidenAnsiText(text, units);
    RecordError(ERR_SUCCESS);
    if (!PlatformWriteGuarded(buffer, units, needed * sizeof(char16_t))) {
        *capacity = needed;
        RecordError(ERR_INVALID_ARGUMENT);
        return 0;
    }
    return 1;
}

}  // namespace

bool FormatFileVersion(const char *fileVersion, char *out, size_t capacity) {
    int major = 0;
    int minor = 0;
    int build = 0;
    int written;
    if (std::sscanf(fileVersion, "%d.%d(%d)", &major, &minor, &build) == 3) {
        written = std::snprintf(out, capacity, "%d.%d.%d.%d", major, minor, 0, build);
    } else {
        written = std::snprintf(out, capacity, "%s", fileVersion);
    }
    return written >= 0 && static_cast<size_t>(written) < capacity;
}

// Reads no shared state, so it takes no lock.
extern "C" KORVANE_API int32_t KORVANE_CALL GetApiVersion(char16_t *buffer, uint32_t *capacity) {
    if (buffer == nullptr || capacity == nullptr) {
        RecordError(ERR_INVALID_ARGUMENT);
        return 0;
    }
    char fileVersion[FILE_VERSION_CAPACITY];
    char text[FILE_VERSION_CAPACITY];
    // A text too long to widen counts as a version that cannot be had.
    if (!PlatformReadFileVersion(fileVersion, sizeof fileVersion) ||
        !FormatFileVersion(fileVersion, text, sizeof text) || std::strlen(text) > WIDEN_LIMIT) {
        RecordError(ERR_NONE);
        return 0;
    }
    return HandTextToCaller(text, buffer, capacity);
}

// Holds the version lock only to copy the text, never the exchange lock: it
// answers while another thread waits on the manager.
extern "C" KORVANE_API int32_t KORVANE_CALL GetMgrVersion(char16_t *buffer, uint32_t *capacity) {
    if (buffer == nullptr || capacity == nullptr) {
        RecordError(ERR_INVALID_ARGUMENT);
        return 0;
    }
    if (!SessionOpen()) {
        RecordError(ERR_NO_SESSION);
        return 0;
    }
    char text[MANAGER_VERSION_TEXT_SIZE];
    {
        const Held held(Guard::ManagerVersion);
        std::memcpy(text, gState.ManagerVersionText, sizeof text);
    }
    return HandTextToCaller(text, buffer, capacity);
}
