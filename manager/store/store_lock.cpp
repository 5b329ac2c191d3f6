// The exclusive lock on the store file.
#include "store/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// The whole of /proc/locks, or empty where it cannot be read.
std::string KernelLocks() {
    std::ifstream file("/proc/locks");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string OpenError(const std::string &db, int saved) {
    if (saved == ELOOP) {
        return "the store " + db + " is a symbolic link; give --db the file it names";
    }
    if (saved == ENOENT) {
        return "there is no store at " + db;
    }
    return "cannot open the store " + db + ": " + std::strerror(saved);
}

}  // namespace

pid_t FlockHolder(const std::string &locks, dev_t device, ino_t inode) {
    // Each line: "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE START END",
    // the device numbers in hexadecimal; a waiter's line has "->" after N:.
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(device), minor(device),
                  static_cast<unsigned long long>(inode));
    std::istringstream lines(locks);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, file;
        long pid = 0;
        if (!(fields >> number >> kind) || kind == "->") {
            continue;
        }
        if (fields >> mode >> access >> pid >> file && kind == "FLOCK" && access == "WRITE" && file == wanted) {
            return static_cast<pid_t>(pid);
        }
    }
    return 0;
}

Descriptor LockStore(const std::string &db, std::string *error) {
    // Not the store's own open: O_NONBLOCK so that a FIFO in its place does
    // not hold the start, O_NOFOLLOW so that a link is not served.
    Descriptor file(::open(db.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!file.valid()) {
        *error = OpenError(db, errno);
        return file;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = "the store " + db + " is no regular file";
        return Descriptor();
    }
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        const int saved = errno;
        if (saved != EWOULDBLOCK) {
            *error = "cannot lock the store " + db + ": " + std::strerror(saved);
            return Descriptor();
        }
        const pid_t holder = FlockHolder(KernelLocks(), info.st_dev, info.st_ino);
        *error = "the store " + db + " is in use by another korvane-manager serve" +
                 (holder > 0 ? ", PID " + std::to_string(holder) : std::string()) +
                 " (it holds the store file's lock, whatever name the file is given); stop it first";
        return Descriptor();
    }
    return file;
}
