// Where new users' passwords come from, and the generated ones: 15 printable
// ASCII characters from the system's random source, each recorded in OUT
// (appended, never truncated, mode 0600) and flushed with fsync before its
// add is sent, so that no password the manager accepted is ever lost.
#include "state/passwords.h"
#include "failure.h"
#include "names/names.h"
#include "secrets/secret_files.h"

#include "system/paths.h"
#include "system/system.h"

#include "support/wipe.h"

#include <cerrno>
#include <cstdio>

namespace cli {

namespace {

constexpr std::size_t GENERATED_LENGTH = 15;
static_assert(GENERATED_LENGTH <= korvane::PASSWORD_MAX_UNITS && GENERATED_LENGTH >= korvane::PASSWORD_MIN_UNITS);
// Printable ASCII without the space, which a reader of OUT could not see.
constexpr char FIRST_PRINTABLE = '!';
constexpr char LAST_PRINTABLE = '~';

void check_password_text(const korvane::Text &password, const std::string &where) {
    const std::string hint = "passwords have " + std::to_string(korvane::PASSWORD_MIN_UNITS) + " to " +
                             std::to_string(korvane::PASSWORD_MAX_UNITS) + " UTF-16 units";
    if (const std::string problem = length_problem(password.units(), "the password", korvane::PASSWORD_MIN_UNITS,
                                                   korvane::PASSWORD_MAX_UNITS);
        !problem.empty())
        fail(EXIT_USAGE, where + ": " + problem, hint);
    if (const std::string problem = password_problem(password, false, "the password"); !problem.empty())
        fail(EXIT_USAGE, where + ": " + problem, hint);
}

void write_all(int fd, const std::string &text, const std::string &path) {
    if (!sys::write_all(fd, text.data(), text.size()))
        fail(EXIT_OTHER, "cannot write the generated password to " + path + ": " + sys::error_text(errno),
             "nothing was sent for this user; free the disk or give another --generate-passwords file");
}

std::map<std::u16string, Secret> read_passwords(const std::string &path) {
    std::map<std::u16string, Secret> passwords;
    if (path.empty()) return passwords;
    const Secret text = read_text_file(path, "the passwords", true);
    for_each_password_line(text.value(), path,
                           [&](std::size_t, const std::string &where, std::string_view name, std::string_view password) {
                               passwords.insert_or_assign(unescape_name(std::string(name), where + ": the user name"),
                                                          Secret{std::string(password)});
                           });
    return passwords;
}

} // namespace

PasswordSources::PasswordSources(const std::string &passwords_file, const std::string &generate_file)
    : listed_(read_passwords(passwords_file)), generate_file_(generate_file) {}

PasswordSources::~PasswordSources() {
    if (generate_fd_ >= 0) sys::close_file(generate_fd_);
}

bool PasswordSources::has_source(const DesiredUser &user) const {
    return !user.password_file.empty() || listed_.count(user.name) != 0 || !generate_file_.empty();
}

void PasswordSources::prepare(const Plan &plan) {
    bool generates = false;
    for (const Change &change : plan.changes) {
        if (change.kind != ChangeKind::add_user && change.kind != ChangeKind::set_password) continue;
        const DesiredUser &user = *change.user;
        Secret secret;
        if (!user.password_file.empty()) secret = read_secret_file(user.password_file, "the password of " + user.shown);
        else if (const auto found = listed_.find(user.name); found != listed_.end())
            secret = Secret(std::string(found->second.value()));
        else {
            generates = true;
            continue;
        }
        check_password_text(korvane::Text(secret.value()), user.where + ": the password of " + user.shown);
        prepared_.insert_or_assign(user.name, std::move(secret));
    }
    if (!generates || generate_fd_ >= 0) return;
    const std::string &path = generate_file_;
    const int fd = open_to_write(path, sys::Open::append_private, "the generated passwords",
                                 "give --generate-passwords a regular file " + sys::private_rule() + ", or a new file");
    sys::FileInfo info;
    if (!sys::file_info(fd, path, info) || info.others_may_use) {
        sys::close_file(fd);
        fail(EXIT_USAGE, path + " would hold passwords but is not a regular file " + sys::private_rule(),
             sys::private_command(path, sys::Use::append) + ", or give a new file");
    }
    generate_fd_ = fd;
    // The folder's entry of a new file reaches the disk too.
    sys::sync_folder(paths::folder_of(path));
}

Secret PasswordSources::generate(const Change &change) {
    std::string password;
    while (password.size() < GENERATED_LENGTH) {
        unsigned char bytes[32];
        constexpr std::size_t got = sizeof bytes;
        if (!sys::random_bytes(bytes, got))
            fail(EXIT_OTHER, "the system's random source failed: " + sys::error_text(errno));
        // Only bytes below the largest multiple of the alphabet's size, so that every character is as likely.
        constexpr unsigned alphabet = LAST_PRINTABLE - FIRST_PRINTABLE + 1;
        for (std::size_t i = 0; i < got && password.size() < GENERATED_LENGTH; ++i)
            if (bytes[i] < 256 / alphabet * alphabet)
                password.push_back(static_cast<char>(FIRST_PRINTABLE + bytes[i] % alphabet));
        WipeSecret(bytes, sizeof bytes);
    }
    Secret secret{std::move(password)};
    std::string line = escape_name(change.name) + "\t" + secret.value() + "\n";
    Secret line_secret{std::move(line)};
    sys::FileInfo info;
    if (!sys::file_info(generate_fd_, generate_file_, info))
        fail(EXIT_OTHER, "cannot read the size of " + generate_file_ + ": " + sys::error_text(errno),
             "nothing was sent for this user; check the disk, then run apply again");
    last_ = Generated{change.name, info.size};
    write_all(generate_fd_, line_secret.value(), generate_file_);
    if (!sys::sync_file(generate_fd_))
        fail(EXIT_OTHER, "cannot flush " + generate_file_ + " to disk: " + sys::error_text(errno),
             "nothing was sent for this user; check the disk, then run apply again");
    return secret;
}

bool PasswordSources::settle(const Change &change, const korvane::ErrorInfo &error) {
    if ((change.kind != ChangeKind::add_user && change.kind != ChangeKind::set_password) || !last_ ||
        last_->name != change.name)
        return false;
    const Generated generated = *last_;
    last_.reset();
    std::string failed;
    // No answer in time (168), or no usable one (163): the change may have gone through.
    if (error.outcome_unknown() ||
        (error.source() == korvane::ErrorSource::library && error.code() == ERR_NO_REPLY)) {
        // The manager may hold it: keep the password, and say why it may not be in force.
        const std::string note = "# " + escape_name(change.name) + ": no answer to the " +
                                 (change.kind == ChangeKind::add_user ? "add" : "password change") + " (" +
                                 korvane::error_name(error.code()) + "); this password is in force only if it went "
                                 "through: check with `korvane users list`\n";
        if (sys::write_all(generate_fd_, note.data(), note.size()) && sys::sync_file(generate_fd_)) return false;
        failed = "cannot mark the password of " + change.shown + " in " + generate_file_;
    } else if (error.source() == korvane::ErrorSource::manager) {
        // Refused: the manager never took this password.
        if (sys::truncate_file(generate_fd_, generated.offset) && sys::sync_file(generate_fd_)) return true;
        failed = "cannot take the refused password of " + change.shown + " out of " + generate_file_;
    } else {
        return false;
    }
    std::fprintf(stderr, "korvane: warning: %s: %s\n", failed.c_str(), sys::error_text(errno).c_str());
    return false;
}

korvane::Text PasswordSources::take(const Change &change) {
    if (const auto found = prepared_.find(change.name); found != prepared_.end()) {
        korvane::Text text(found->second.value());
        prepared_.erase(found);
        return text;
    }
    Secret secret = generate(change);
    return korvane::Text(secret.value());
}

} // namespace cli
