// The password key: `key new` writes a new random key to a new private file,
// `key check` says whether the key setting is one the library can use.
#include "commands/rows.h"
#include "failure.h"
#include "output/failures.h"
#include "output/reporter.h"
#include "settings/settings.h"
#include "system/paths.h"
#include "system/system.h"
#include "system/texts.h"

#include "core/password_key.h"
#include "support/hex.h"
#include "support/wipe.h"

#include <CLI/CLI.hpp>

#include <cerrno>

namespace cli {

namespace {

constexpr std::size_t KEY_BYTES = sizeof(PasswordKey::bytes);

// Fills `bytes` from the system's random source.
void random_bytes(std::uint8_t *bytes, std::size_t count) {
    if (!sys::random_bytes(bytes, count))
        fail(EXIT_OTHER, "the system's random source failed: " + sys::error_text(errno));
}

void write_all(int fd, const char *text, std::size_t length, const std::string &path) {
    if (!sys::write_all(fd, text, length)) {
        const int error = errno;
        sys::close_file(fd);
        sys::remove_file(path);
        fail(EXIT_OTHER, "cannot write the key to " + path + ": " + sys::error_text(error),
             "make the key in a folder with room on a working disk");
    }
}

#if defined(_WIN32)
constexpr const char *FOLDER_SEPARATORS = "/\\";
#else
constexpr const char *FOLDER_SEPARATORS = "/";
#endif

// Makes the folders above `path` that are missing, each private (0700), as a
// user expects of a key's folder (`key new ~/.config/korvane/key` on a fresh
// home). A folder that is there is left as it is, and any other refusal (a
// drive's root, a folder that may not be written) is left to the opening of
// the file to report; a missing folder that then cannot be made fails here,
// naming it.
void make_missing_folders(const std::string &path) {
    const std::size_t slash = path.find_last_of(FOLDER_SEPARATORS);
    if (slash == std::string::npos || slash == 0) return;
    const std::string folder = path.substr(0, slash);
    if (sys::make_private_folder(folder) || errno != ENOENT) return;
    make_missing_folders(folder);
    if (!sys::make_private_folder(folder) && errno != EEXIST)
        fail(EXIT_USAGE, "cannot make the folder " + folder + " for the key file: " + sys::error_text(errno),
             "give a new file in a folder that you can write");
}

void report(const Globals &globals, const Command &command, Output &out) {
    Reporter reporter(globals, &command, false);
    Operation operation;
    operation.command = &command;
    nlohmann::ordered_json doc = {{"ok", true}, {"command", command.name}};
    for (const auto &[key, value] : out.doc.items()) doc[key] = value;
    out.doc = std::move(doc);
    reporter.output(operation, out);
    Tally tally;
    tally.ran = tally.succeeded = 1;
    reporter.summary(tally, 1);
}

// Another user who may write the key file's folder may put a key of their
// own in its place (rename it away, make a new one by its name).
void warn_if_folder_writable(const std::string &path) {
    std::string folder = paths::folder_of(path);
    if (folder.empty()) folder = ".";
    const int fd = sys::open_file(folder, sys::Open::read_no_wait);
    if (fd < 0) return;
    sys::FileInfo info;
    if (sys::file_info(fd, folder, info) && info.directory && info.others_may_write)
        warn("the folder " + folder + " can be written by other users (" + info.access +
             "), who could put another key in place of " + path + "; keep the key in a folder only you may write");
    sys::close_file(fd);
}

} // namespace

void key_new_options(CLI::App &command, Request &request, bool) {
    command.add_option("FILE", request.key_file, "the key file to make; an existing file is never overwritten")
        ->type_name("FILE");
}

// Needs no setting: the key is made, not read.
int key_new_run(const Invocation &run) {
    const std::string &path = run.request.key_file;
    if (path.empty()) fail(EXIT_USAGE, "`key new` needs FILE, the key file to make", "see `korvane help key new`");
    make_missing_folders(path);
    // A new file only: an existing key may be the one a manager uses.
    const int fd = sys::open_file(path, sys::Open::create_new_private);
    if (fd < 0 && errno == EEXIST)
        fail(EXIT_USAGE, path + " exists already; `korvane key new` never overwrites a file",
             "give the name of a new file; an existing key may be the one the manager uses");
    if (fd < 0)
        fail(EXIT_USAGE, "cannot create the key file " + path + ": " + sys::error_text(errno),
             "give a new file in a folder that you can write");
    warn_if_folder_writable(path);
    std::uint8_t bytes[KEY_BYTES];
    char text[2 * KEY_BYTES + 1];
    random_bytes(bytes, sizeof bytes);
    WriteHexDigits(bytes, sizeof bytes, text);
    text[2 * KEY_BYTES] = '\n';
    write_all(fd, text, sizeof text, path);
    WipeSecret(bytes, sizeof bytes);
    WipeSecret(text, sizeof text);
    if (!sys::sync_file(fd) || sys::close_file(fd) != 0) {
        sys::remove_file(path);
        fail(EXIT_OTHER, "cannot write the key to " + path + ": " + sys::error_text(errno));
    }
    Output out;
    out.doc["file"] = path;
    out.human = "wrote a new password key to " + path +
                " (" KORVANE_TEXT_PRIVATE_MADE "); give the manager the same key, and set " + VAR_PASSWORD_KEY_FILE +
                "=" + path + "\n";
    report(run.globals, *run.request.command, out);
    return EXIT_OK;
}

int key_check_run(const Invocation &run) {
    resolve_settings(run.flags, run.globals, false);
    const char *file = sys::environment(VAR_PASSWORD_KEY_FILE);
    if (std::optional<Failure> fault = key_setting_fault()) throw *fault;
    if (const std::string weakness = key_weakness(); !weakness.empty()) {
        const std::string where = file != nullptr ? std::string("the key file ") + file : std::string(VAR_PASSWORD_KEY);
        fail(EXIT_CONFIG, where + " holds a weak key: " + weakness, WEAK_KEY_HINT);
    }
    Output out;
    out.doc["setting"] = file != nullptr ? VAR_PASSWORD_KEY_FILE : VAR_PASSWORD_KEY;
    out.doc["file"] = file != nullptr ? nlohmann::ordered_json(file) : nlohmann::ordered_json(nullptr);
    out.human = file != nullptr ? std::string("the password key setting is usable: ") + VAR_PASSWORD_KEY_FILE +
                                      " names " + file + ", which holds a key of 48 hexadecimal digits\n"
                                : std::string("the password key setting is usable: ") + VAR_PASSWORD_KEY +
                                      " holds a key of 48 hexadecimal digits\n";
    report(run.globals, *run.request.command, out);
    return EXIT_OK;
}

} // namespace cli
