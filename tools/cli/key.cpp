// The password key: `key new` writes a new random key to a new private file,
// `key check` says whether the key setting is one the library can use.
#include "cli.h"

#include "core/password_key.h"
#include "support/hex.h"
#include "support/wipe.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace {

// Taken from the library's own key type, so the length of the file written here follows that type.
constexpr std::size_t KEY_BYTES = sizeof(PasswordKey::bytes);

// Fills `bytes` from the system's random source.
void random_bytes(std::uint8_t *bytes, std::size_t count) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from got until the buffer is full.
    std::size_t got = 0;
    while (got < count) {
        const ssize_t now = ::getrandom(bytes + got, count - got, 0);
        if (now < 0 && errno == EINTR) continue;
        if (now <= 0) fail(EXIT_OTHER, std::string("the system's random source failed: ") + std::strerror(errno));
        got += static_cast<std::size_t>(now);
    }
}

// Writes all of `text`, going on after short writes and interrupted calls. On a failure it closes
// fd and removes the file, so no partial key stays behind, and it throws; the caller must not use
// fd after that.
void write_all(int fd, const char *text, std::size_t length, const std::string &path) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t now = ::write(fd, text + done, length - done);
        if (now < 0 && errno == EINTR) continue;
        if (now <= 0) {
            // Saved at once, because close and unlink may overwrite errno before the message is
            // built.
            const int error = errno;
            ::close(fd);
            ::unlink(path.c_str());
            fail(EXIT_OTHER, "cannot write the key to " + path + ": " + std::strerror(error),
                 "make the key in a folder with room on a working disk");
        }
        done += static_cast<std::size_t>(now);
    }
}

// Prints the result of a key command that succeeded; failures do not come through here, they leave
// by an exception.
void report(const Globals &globals, Command command, Output &out) {
    Reporter reporter(globals, command, false);
    Operation operation;
    operation.command = command;
    // ordered_json keeps the order of insertion, so building a new document puts ok and command
    // before the command's own fields.
    nlohmann::ordered_json doc = {{"ok", true}, {"command", command_name(command)}};
    for (const auto &[key, value] : out.doc.items()) doc[key] = value;
    out.doc = std::move(doc);
    reporter.output(operation, out);
    Tally tally;
    // A key command counts as one operation that ran and succeeded.
    tally.ran = tally.succeeded = 1;
    reporter.summary(tally, 1);
}

// The key setting, as the environment holds it: which variable and, for a
// file, whether it can be opened at all. Fails with what is wrong.
void check_setting_present(const char *key, const char *file) {
    const std::string hint = korvane::error_hint(ERR_NO_PASSWORD_KEY);
    // Exactly one of the two must be set. A variable set to an empty text counts as set, since
    // getenv gives null only for a missing one.
    if (key == nullptr && file == nullptr) fail(EXIT_CONFIG, "no password key is set", hint);
    if (key != nullptr && file != nullptr)
        fail(EXIT_CONFIG, "both KORVANE_PASSWORD_KEY and KORVANE_PASSWORD_KEY_FILE are set", hint);
    if (file == nullptr) return;
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO. The
    // descriptor only proves that the file opens; nothing is read from it.
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        fail(EXIT_CONFIG, std::string("cannot read the key file ") + file + " (KORVANE_PASSWORD_KEY_FILE): " +
                              std::strerror(errno),
             hint);
    ::close(fd); // whether others can read it, resolve_settings has said
}

} // namespace

int make_key(const Globals &globals, const std::string &path) {
    if (path.empty()) fail(EXIT_USAGE, "`key new` needs FILE, the key file to make", "see `korvane help key new`");
    // A new file only: an existing key may be the one a manager uses.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // O_EXCL gives this error for a symbolic link as well, even one that leads nowhere, so the key
    // is not written through a link.
    if (fd < 0 && errno == EEXIST)
        fail(EXIT_USAGE, path + " exists already; `korvane key new` never overwrites a file",
             "give the name of a new file; an existing key may be the one the manager uses");
    if (fd < 0)
        fail(EXIT_USAGE, "cannot create the key file " + path + ": " + std::strerror(errno),
             "give a new file in a folder that you can write");
    ::fchmod(fd, 0600); // the mode whatever the umask
    std::uint8_t bytes[KEY_BYTES];
    // Two digits for each byte and one more place for the newline. There is no terminating zero,
    // so the text is written by its size and must not be used as a C string.
    char text[2 * KEY_BYTES + 1];
    random_bytes(bytes, sizeof bytes);
    WriteHexDigits(bytes, sizeof bytes, text);
    text[2 * KEY_BYTES] = '\n';
    write_all(fd, text, sizeof text, path);
    // Both copies of the key are wiped before the check below, which may throw and skip whatever
    // follows it.
    WipeSecret(bytes, sizeof bytes);
    WipeSecret(text, sizeof text);
    // Success is reported only after both calls return 0, because a write that seemed to work may
    // show its disk error only at fsync or close.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(path.c_str());
        fail(EXIT_OTHER, "cannot write the key to " + path + ": " + std::strerror(errno));
    }
    Output out;
    out.doc["file"] = path;
    out.human = "wrote a new password key to " + path + " (mode 0600); give the manager the same key, and set " +
                VAR_PASSWORD_KEY_FILE + "=" + path + "\n";
    report(globals, Command::key_new, out);
    return EXIT_OK;
}

int check_key(const Globals &globals) {
    const char *key = std::getenv(VAR_PASSWORD_KEY);
    const char *file = std::getenv(VAR_PASSWORD_KEY_FILE);
    // After this exactly one of key and file is set, so the tests of file below also tell which
    // variable is in use.
    check_setting_present(key, file);
    // The library's own reading of the setting decides.
    PasswordKey loaded{};
    const bool usable = LoadPasswordKey(&loaded);
    // Wiped before the result is looked at, so that the failing path, which throws, clears the
    // buffer too.
    WipeSecret(&loaded, sizeof loaded);
    if (!usable) {
        // Filled by hand and not through fail, which leaves code empty: here the library's error
        // code goes with the message.
        Failure failure;
        failure.exit_code = EXIT_CONFIG;
        failure.source = "tool";
        failure.code = ERR_NO_PASSWORD_KEY;
        failure.message = file != nullptr ? std::string("the key file ") + file + " holds no key of 48 hexadecimal digits"
                                          : std::string("KORVANE_PASSWORD_KEY is no key of 48 hexadecimal digits");
        failure.hint = "make a key with `korvane key new FILE`, or give the manager's key";
        throw failure;
    }
    Output out;
    out.doc["setting"] = file != nullptr ? VAR_PASSWORD_KEY_FILE : VAR_PASSWORD_KEY;
    // The field is present in both cases, as JSON null when the key stands in the variable itself.
    out.doc["file"] = file != nullptr ? nlohmann::ordered_json(file) : nlohmann::ordered_json(nullptr);
    out.human = file != nullptr ? std::string("the password key setting is usable: ") + VAR_PASSWORD_KEY_FILE +
                                      " names " + file + ", which holds a key of 48 hexadecimal digits\n"
                                : std::string("the password key setting is usable: ") + VAR_PASSWORD_KEY +
                                      " holds a key of 48 hexadecimal digits\n";
    report(globals, Command::key_check, out);
    return EXIT_OK;
}

} // namespace cli
