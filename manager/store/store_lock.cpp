// The lock file beside the store.
#include "store/store_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

Descriptor LockStore(const std::string &db, std::string *error) {
    const std::string path = db + ".lock";
    Descriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid()) {
        *error = "cannot open the lock file " + path + ": " + std::strerror(errno);
        return file;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(file.get(), F_SETLK, &lock) != 0) {
        const int saved = errno;
        if (saved != EACCES && saved != EAGAIN) {
            *error = "cannot lock " + path + ": " + std::strerror(saved);
            return Descriptor();
        }
        // The kernel names the holder; the file's text says the same.
        struct flock holder {};
        holder.l_type = F_WRLCK;
        holder.l_whence = SEEK_SET;
        const bool known = ::fcntl(file.get(), F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK;
        *error = "the store " + db + " is in use by another korvane-manager serve" +
                 (known ? ", PID " + std::to_string(holder.l_pid) : std::string()) + " (it holds the lock file " +
                 path + "); stop it first";
        return Descriptor();
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(file.get(), 0) != 0 || ::pwrite(file.get(), pid.data(), pid.size(), 0) !=
                                               static_cast<ssize_t>(pid.size())) {
        *error = "cannot write the lock file " + path + ": " + std::strerror(errno);
        return Descriptor();
    }
    return file;
}
