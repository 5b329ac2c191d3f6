// Passwords come from files, standard input or the terminal, never from the
// command line, where every user of the machine can read them.
#include "secrets/secrets.h"
#include "failure.h"
#include "output/failures.h"
#include "secrets/secret_files.h"

#include "system/system.h"

#include "support/wipe.h"

#include <algorithm>
#include <cerrno>

namespace cli {

Secret &Secret::operator=(Secret &&other) noexcept {
    if (this != &other) {
        clear();
        value_ = std::move(other.value_);
        other.clear();
    }
    return *this;
}

void Secret::wipe_string(std::string &text) noexcept {
    WipeSecret(text.data(), text.capacity());
    text.clear();
}

void Secret::clear() noexcept { wipe_string(value_); }

namespace {

// No password is longer than 15 UTF-16 units, that is 60 bytes of UTF-8; a
// line longer than this is refused rather than cut.
constexpr std::size_t SECRET_LINE_MAX = 1024;
// A batch or a file of users or rights is far smaller than this.
constexpr std::size_t TEXT_FILE_MAX = 16 * 1024 * 1024;

} // namespace

void for_each_password_line(
    std::string_view text, const std::string &shown,
    const std::function<void(std::size_t, const std::string &, std::string_view, std::string_view)> &each) {
    std::size_t start = 0;
    for (std::size_t number = 1; start < text.size(); ++number) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        const std::string where = shown + ", line " + std::to_string(number);
        const std::size_t tab = line.find('\t');
        // A note: '#' first and no tab (a name may start with '#', but then a tab follows it).
        if (line.front() == '#' && tab == std::string_view::npos) continue;
        if (tab == std::string_view::npos)
            fail(EXIT_USAGE, where + ": no tab between the name and the password", "write each line as NAME<TAB>PASSWORD");
        each(number, where, line.substr(0, tab), line.substr(tab + 1));
    }
}

void warn_if_readable(const std::string &path, int fd) {
    sys::FileInfo info;
    if (sys::file_info(fd, path, info) && info.regular && info.others_may_read)
        warn(path + " can be read by other users; " + sys::private_command(path));
}

void take_utf8_text(std::string &text, const std::string &shown, const std::string &what) {
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 256u; };
    if (byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
        text.erase(0, 3);
        return;
    }
    std::string encoding;
    if (byte(0) == 0xFF && byte(1) == 0xFE) encoding = "UTF-16 little-endian, with a byte-order mark";
    else if (byte(0) == 0xFE && byte(1) == 0xFF) encoding = "UTF-16 big-endian, with a byte-order mark";
    else if (byte(0) != 0 && byte(0) < 0x80 && byte(1) == 0) encoding = "UTF-16 little-endian, without a byte-order mark";
    else if (byte(0) == 0 && byte(1) != 0 && byte(1) < 0x80) encoding = "UTF-16 big-endian, without a byte-order mark";
    if (!encoding.empty())
        fail(EXIT_USAGE, shown + " holds " + what + " in " + encoding + "; the tool reads UTF-8",
             "save the file as UTF-8 (with or without a byte-order mark)");
}

Secret read_text_file(const std::string &path, const std::string &what, bool private_file) {
    const bool from_stdin = path == "-";
    const std::string shown = from_stdin ? std::string("standard input") : path;
    // A named file must be a regular file, opened without waiting (a FIFO
    // is refused at once) and refused past TEXT_FILE_MAX before it is read.
    sys::FileInfo info;
    const int fd = from_stdin ? sys::standard_input()
                              : open_to_read(path, what, TEXT_FILE_MAX, false, info,
                                             private_file ? sys::private_rule() : std::string());
    if (!from_stdin && private_file && info.others_may_use) {
        sys::close_file(fd);
        fail(EXIT_USAGE, path + " holds passwords but is not a regular file " + sys::private_rule(),
             sys::private_command(path) + " (and keep it a regular file)");
    }
    if (from_stdin && sys::is_terminal(fd))
        fail(EXIT_USAGE, "standard input is a terminal; " + what + " would be read from what is typed",
             "give a file, or pipe the text in");
    std::string text;
    char buffer[65536];
    int error = 0;
    while (text.size() <= TEXT_FILE_MAX) {
        const long long got = sys::read_some(fd, buffer, sizeof buffer);
        if (got < 0) error = errno;
        if (got <= 0) break;
        // Grown by hand, so that no copy of a password is left in a freed block.
        if (text.size() + static_cast<std::size_t>(got) > text.capacity()) {
            std::string bigger;
            bigger.reserve(std::max(2 * text.capacity(), text.size() + static_cast<std::size_t>(got)));
            bigger = text;
            Secret::wipe_string(text);
            text.swap(bigger);
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    WipeSecret(buffer, sizeof buffer);
    if (!from_stdin) sys::close_file(fd);
    if (error == 0 && text.size() <= TEXT_FILE_MAX) {
        try {
            take_utf8_text(text, shown, what);
        } catch (...) {
            Secret::wipe_string(text);
            throw;
        }
    }
    Secret secret(std::move(text));
    if (error != 0) fail(EXIT_USAGE, "cannot read " + what + " from " + shown + ": " + sys::error_text(error));
    if (secret.value().size() > TEXT_FILE_MAX)
        fail(EXIT_USAGE, shown + " is longer than " + std::to_string(TEXT_FILE_MAX / (1024 * 1024)) +
                             " MiB, more than " + what + " can be");
    return secret;
}

Secret prompt_secret(const std::string &prompt, const std::string &what, const std::string &hint) {
    std::string line;
    int error = 0;
    const sys::Prompted prompted = sys::read_hidden_line(prompt, SECRET_LINE_MAX, line, error);
    Secret secret(std::move(line));
    switch (prompted) {
    case sys::Prompted::read: break;
    case sys::Prompted::no_console: fail(EXIT_USAGE, "no terminal to ask for " + what, hint);
    case sys::Prompted::too_long: fail(EXIT_USAGE, what + " is too long");
    case sys::Prompted::failed:
        fail(EXIT_USAGE, "cannot read " + what + " from the terminal: " + sys::error_text(error));
    }
    return secret;
}

} // namespace cli
