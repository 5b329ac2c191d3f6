// The start-up checks of serve.
#include "server/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/files.h"
#include "conventions/messages.h"
#include "core/password_key.h"
#include "korvane/korvane.h"
#include "support/wipe.h"

namespace {

// A key is 48 digits and a line end; a file far longer holds none.
constexpr int KEY_FILE_LIMIT = 4096;

// A key file must be a regular file for its owner's eyes only: false, with
// the reason on stderr, when it is not. A file that cannot be looked at is
// left to the read, which fails. source names where the path came from.
bool KeyFileIsPrivate(const char *path, const char *source) {
    struct stat info {};
    if (::stat(path, &info) != 0) {
        return true;
    }
    if (!S_ISREG(info.st_mode)) {
        // A FIFO would hang the read, and serve only once: the key is read
        // again for every password block.
        std::fprintf(stderr, "korvane-manager: the key file %s (%s) is %s; it must be a regular file\n", path, source,
                     conventions::file_kind(info.st_mode));
        return false;
    }
    if (info.st_size > KEY_FILE_LIMIT) {
        std::fprintf(stderr,
                     "korvane-manager: the key file %s (%s) is longer than %d bytes; it must hold the 48 hexadecimal "
                     "digits that korvane key new FILE writes\n",
                     path, source, KEY_FILE_LIMIT);
        return false;
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        std::fprintf(stderr,
                     "korvane-manager: the key file %s (%s) can be read or changed by others than its owner; "
                     "restrict it with: chmod 600 %s\n",
                     path, source, path);
        return false;
    }
    return true;
}

// Once the key is read, its text leaves the process's environment: it is
// overwritten where it stands (the block that /proc/PID/environ shows and a
// core dump holds), then the variable is removed.
void ForgetKeyVariable() {
    char *value = std::getenv(KORVANE_PASSWORD_KEY_SETTING);
    if (value != nullptr) {
        WipeSecret(value, std::strlen(value));
    }
    ::unsetenv(KORVANE_PASSWORD_KEY_SETTING);
}

void SayNoKey() {
    std::fprintf(stderr,
                 "korvane-manager: no usable password key: set exactly one of " KORVANE_PASSWORD_KEY_SETTING
                 " (48 hexadecimal digits) or " KORVANE_PASSWORD_KEY_FILE_SETTING
                 " (a file holding them), or, under systemd, hand the service the credential %s "
                 "(LoadCredential=%s:FILE; it is read from $%s/%s); make a key file with: korvane key new FILE\n",
                 KEY_CREDENTIAL_NAME, KEY_CREDENTIAL_NAME, CREDENTIALS_DIRECTORY_SETTING, KEY_CREDENTIAL_NAME);
}

// The key from one of the two settings, as the library reads them.
bool ReadKeySetting(PasswordKey *key) {
    const char *file = std::getenv(KORVANE_PASSWORD_KEY_FILE_SETTING);
    if (file != nullptr && *file != '\0' && !KeyFileIsPrivate(file, KORVANE_PASSWORD_KEY_FILE_SETTING)) {
        return false;
    }
    if (!LoadPasswordKey(key)) {
        SayNoKey();
        return false;
    }
    return true;
}

// The key from the credential, when neither setting is set.
bool ReadKeyCredential(PasswordKey *key) {
    const char *folder = std::getenv(CREDENTIALS_DIRECTORY_SETTING);
    const std::string path =
        folder != nullptr && *folder != '\0' ? std::string(folder) + "/" + KEY_CREDENTIAL_NAME : std::string();
    struct stat info {};
    const bool found = !path.empty() && ::stat(path.c_str(), &info) == 0;
    const int lookError = found ? 0 : errno;
    if (!found && (path.empty() || lookError == ENOENT)) {
        SayNoKey();
        return false;
    }
    const std::string source = std::string("the credential ") + KEY_CREDENTIAL_NAME;
    if (!found) {
        std::fprintf(stderr, "korvane-manager: cannot read the key file %s (%s): %s\n", path.c_str(), source.c_str(),
                     std::strerror(lookError));
        return false;
    }
    if (!KeyFileIsPrivate(path.c_str(), source.c_str())) {
        return false;
    }
    if (!LoadPasswordKeyFile(path.c_str(), key)) {
        std::fprintf(stderr,
                     "korvane-manager: the key file %s (%s) holds no usable password key: it must hold 48 "
                     "hexadecimal digits, as korvane key new FILE writes them\n",
                     path.c_str(), source.c_str());
        return false;
    }
    return true;
}

// The files that make up the store at db and exist, for a chown line.
std::string StoreFilesText(const std::string &db) {
    std::string text = db;
    for (const char *suffix : {"-wal", "-shm"}) {
        const std::string name = db + suffix;
        if (::access(name.c_str(), F_OK) == 0) {
            text += " " + name;
        }
    }
    return text;
}

}  // namespace

bool ReadServeKey(PasswordKey *key) {
    const bool settingSet = std::getenv(KORVANE_PASSWORD_KEY_SETTING) != nullptr ||
                            std::getenv(KORVANE_PASSWORD_KEY_FILE_SETTING) != nullptr;
    const bool read = settingSet ? ReadKeySetting(key) : ReadKeyCredential(key);
    ForgetKeyVariable();
    // Served still (the tools hold the same key), but said at every start.
    if (const char *weakness = read ? PasswordKeyWeakness(*key) : nullptr) {
        std::fprintf(stderr,
                     "korvane-manager: warning: the password key is weak: %s; make a new one with korvane key new "
                     "FILE and give it to the manager and the tools\n",
                     weakness);
    }
    return read;
}

bool StoreIsTheManagers(const std::string &db, std::string *error) {
    const uid_t self = ::geteuid();
    const std::string user = UserText(self);
    const std::string uid = std::to_string(self);
    const std::string folder = FolderOf(db);
    struct stat info {};
    // Root may change any file: a folder of root's gives no one else a hand
    // in the store (/var/lib, say).
    if (::stat(folder.c_str(), &info) == 0 && info.st_uid != self && info.st_uid != 0) {
        *error = "the folder " + folder + " of the store " + db + " is owned by " + UserText(info.st_uid) +
                 ", but the manager runs as " + user +
                 ": another user could replace the store under the manager; give the folder to the manager's "
                 "user with: chown " +
                 uid + " " + folder;
        return false;
    }
    if (::stat(db.c_str(), &info) != 0) {
        const int saved = errno;
        *error = saved == ENOENT ? "there is no store at " + db + "; make one with: korvane-manager init --db " + db +
                                       " --admin-password-file FILE"
                                 : "cannot read the store " + db + ": " + std::strerror(saved) + " (as " + user +
                                       "); the manager's user must reach its folder " + folder;
        return false;
    }
    if (info.st_uid != self) {
        *error = "the store " + db + " is owned by " + UserText(info.st_uid) + ", but the manager runs as " + user +
                 ": a store another user owns can be changed under the manager; give it to the manager's user "
                 "with: chown " +
                 uid + " " + StoreFilesText(db);
        return false;
    }
    // (Whether it can be written is checked once it is open.)
    if (::access(db.c_str(), R_OK) != 0) {
        *error = "cannot read the store " + db + ": " + std::strerror(errno) + " (as " + user +
                 "); let its owner read and write it with: chmod 600 " + db;
        return false;
    }
    return true;
}
