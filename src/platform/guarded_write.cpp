// A copy into a caller's buffer that reports a bad address instead of
// faulting: the kernel writes into this process's own memory and answers
// EFAULT when the destination is not writable.
#include <cerrno>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/platform.h"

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
        return written == static_cast<ssize_t>(length);
    }
}
