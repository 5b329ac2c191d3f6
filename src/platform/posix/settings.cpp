// Settings read from the environment and from small files.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

long PlatformReadEnvironment(const char *name, char *out, size_t capacity) {
    const char *value = std::getenv(name);
    if (value == nullptr) {
        return PLATFORM_SETTING_ABSENT;
    }
    size_t length = std::strlen(value);
    if (length >= capacity) {
        return PLATFORM_SETTING_TOO_LONG;
    }
    std::memcpy(out, value, length + 1);
    return static_cast<long>(length);
}

long PlatformReadSmallFile(const char *path, char *out, size_t capacity) {
    if (capacity == 0) {
        return PLATFORM_SETTING_TOO_LONG;
    }
    int handle;
    do {
        // Without blocking: opening a FIFO that has no writer would wait
        // for one, whatever the caller's time-out.
        handle = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) {
        return PLATFORM_SETTING_ABSENT;
    }
    struct stat status;
    if (::fstat(handle, &status) != 0 || !S_ISREG(status.st_mode)) {
        (void)::close(handle);
        return PLATFORM_SETTING_ABSENT;
    }
    size_t held = 0;
    bool failed = false;
    // Read until end of file; one byte more than fits marks the file too long.
    while (held < capacity) {
        ssize_t count = ::read(handle, out + held, capacity - held);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            failed = true;
            break;
        }
        if (count == 0) {
            break;
        }
        held += static_cast<size_t>(count);
    }
    (void)::close(handle);
    if (failed || held >= capacity) {
        std::memset(out, 0, held < capacity ? held : capacity);
        return failed ? PLATFORM_SETTING_ABSENT : PLATFORM_SETTING_TOO_LONG;
    }
    out[held] = '\0';
    return static_cast<long>(held);
}
