// Opening the log files, and naming owners in messages.
#include "common/files.h"

#include "conventions/messages.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "support/wipe.h"

namespace {

// What this user may do about a log file that cannot be opened: the folder
// or the file named, with its owner and the command that gives it to this
// user.
std::string CannotOpenText(const std::string &path, int error) {
    const std::string user = UserText(::geteuid());
    const std::string folder = FolderOf(path);
    const std::string head = "cannot open the log file " + path + ": " + std::strerror(error);
    struct stat info {};
    if (error == ENOENT && ::stat(folder.c_str(), &info) != 0) {
        return head + "; the folder " + folder + " does not exist: make it with: install -d -o " +
               std::to_string(::geteuid()) + " " + folder;
    }
    if (error != EACCES && error != EPERM) {
        return head;
    }
    if (::stat(path.c_str(), &info) == 0) {
        return head + "; the file is owned by " + UserText(info.st_uid) + " and " + user +
               " (the manager) may not write it: give it to the manager with: chown " + std::to_string(::geteuid()) +
               " " + path;
    }
    const bool folderKnown = ::stat(folder.c_str(), &info) == 0;
    return head + "; " + user + " (the manager) may not make files in the folder " + folder +
           (folderKnown ? " (owned by " + UserText(info.st_uid) + ")" : std::string()) +
           ": give the folder to the manager with: chown " + std::to_string(::geteuid()) + " " + folder;
}

// Reads fd into buffer until its end or buffer's size: 0, or the errno of a
// failed read (EAGAIN from a file that would make the manager wait).
int ReadAll(int fd, std::string *buffer, size_t *used) {
    while (*used < buffer->size()) {
        const ssize_t got = ::read(fd, buffer->data() + *used, buffer->size() - *used);
        if (got == 0) return 0;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        *used += static_cast<size_t>(got);
    }
    return 0;
}

}  // namespace

bool ReadFirstLine(const std::string &path, const std::string &what, size_t limit, std::string *line,
                   std::string *error) {
    const std::string cannot = "cannot read " + what + " " + path + ": ";
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0) {
        *error = cannot + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = what + " " + path + " is " + conventions::file_kind(info.st_mode) + "; it must be a regular file";
        return false;
    }
    if (static_cast<unsigned long long>(info.st_size) > limit) {
        *error = what + " " + path + " is longer than " + std::to_string(limit) + " bytes";
        return false;
    }
    // One byte past the limit tells a file that grew since fstat.
    std::string buffer(limit + 1, '\0');
    size_t used = 0;
    const int failure = ReadAll(file.get(), &buffer, &used);
    const size_t end = std::min(buffer.find_first_of("\r\n"), used);
    if (failure == 0 && used <= limit) {
        line->assign(buffer, 0, end);
    }
    WipeSecret(buffer.data(), buffer.size());
    if (failure != 0) {
        *error = cannot + std::strerror(failure);
        return false;
    }
    if (used > limit) {
        *error = what + " " + path + " is longer than " + std::to_string(limit) + " bytes";
        return false;
    }
    return true;
}

Descriptor CreateNewFile(const std::string &path, mode_t mode, std::string *error) {
    // O_EXCL: nothing may stand at path, a symbolic link (dangling or not) neither.
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
    if (file.valid()) {
        ::fchmod(file.get(), mode);
        return file;
    }
    const int failure = errno;
    struct stat info {};
    if (failure == EEXIST && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        *error = path + " is a symbolic link; the file is made new, never through a link";
    } else if (failure == EEXIST) {
        *error = "the file exists already: " + path;
    } else {
        *error = "cannot make " + path + ": " + std::strerror(failure);
    }
    return file;
}

std::string UserText(uid_t uid) {
    passwd entry{};
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    }
    return "uid " + std::to_string(uid);
}

std::string FolderOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

Descriptor OpenLogFile(const std::string &path, mode_t mode, std::string *error) {
    // A new file gets mode as given, whatever the umask: made apart, so that
    // a file that exists keeps its own mode.
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOCTTY, mode));
    if (file.valid()) {
        ::fchmod(file.get(), mode);
        return file;
    }
    if (errno != EEXIST) {
        *error = CannotOpenText(path, errno);
        return file;
    }
    // An existing file: never a link's target (ELOOP), never a FIFO's wait
    // for a reader (ENXIO without one; refused below with one).
    file.Reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    struct stat info {};
    if (!file.valid() && errno == ELOOP) {
        *error = "cannot open the log file " + path + ": it is a symbolic link; give the file itself";
    } else if (!file.valid() && errno == ENXIO) {
        *error = "cannot open the log file " + path + ": it is a FIFO; the log goes into a regular file";
    } else if (!file.valid()) {
        *error = CannotOpenText(path, errno);
    } else if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = "cannot open the log file " + path + ": it is " + conventions::file_kind(info.st_mode) +
                 "; the log goes into a regular file";
        file.Close();
    } else if ((info.st_mode & 077 & ~mode) != 0) {
        // An existing file is kept to what a new one would be given.
        ::fchmod(file.get(), info.st_mode & 07777 & ~(077 & ~mode));
    }
    return file;
}
