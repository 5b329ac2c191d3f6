// Opening the log files, and naming owners in messages.
#include "common/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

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

}  // namespace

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
    if (errno == EEXIST) {
        file.Reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY));
    }
    if (!file.valid()) {
        *error = CannotOpenText(path, errno);
    }
    return file;
}
