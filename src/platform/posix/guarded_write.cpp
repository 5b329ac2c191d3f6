// A copy into a caller's buffer that reports a bad address instead of
// faulting: the kernel writes into this process's own memory and answers
// EFAULT when the destination is not writable. process_vm_writev is Linux's
// own call, so this file is the one of posix/ that is Linux only.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>

#include "platform/platform.h"

namespace {

// Where process_vm_writev is not permitted (some sandboxes filter it), the
// bytes go through a pipe: read() into a bad destination fails with EFAULT.
bool WriteThroughPipe(void *destination, const void *source, size_t length) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    bool written = true;
    const auto *from = static_cast<const uint8_t *>(source);
    auto *to = static_cast<uint8_t *>(destination);
    size_t done = 0;
    constexpr size_t CHUNK = 4096;  // below the pipe's capacity: never blocks
    while (written && done < length) {
        const size_t part = length - done < CHUNK ? length - done : CHUNK;
        ssize_t in;
        do {
            in = ::write(ends[1], from + done, part);
        } while (in < 0 && errno == EINTR);
        ssize_t out = -1;
        if (in == static_cast<ssize_t>(part)) {
            do {
                out = ::read(ends[0], to + done, part);
            } while (out < 0 && errno == EINTR);
        }
        written = out == static_cast<ssize_t>(part);
        done += part;
    }
    (void)::close(ends[0]);
    (void)::close(ends[1]);
    return written;
}

}  // namespace

bool PlatformWriteGuarded(void *destination, const void *source, size_t length) {
    if (length == 0) {
        return true;
    }
    iovec local{const_cast<void *>(source), length};
    iovec remote{destination, length};
    for (;;) {
        ssize_t written = ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == ENOSYS || errno == EPERM)) {
            return WriteThroughPipe(destination, source, length);
        }
        return written == static_cast<ssize_t>(length);
    }
}
