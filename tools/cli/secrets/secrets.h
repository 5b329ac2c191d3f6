// Secrets in memory and where they come from: files, standard input and the
// terminal, never the command line, where every user of the machine can read them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace cli {

// A secret held in memory, wiped when it goes away.
class Secret {
public:
    Secret() = default;
    // Takes the text and wipes what the moved-from string still holds (a short
    // string keeps its characters in place after a move).
    explicit Secret(std::string &&value) : value_(std::move(value)) { wipe_string(value); }
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    Secret(Secret &&other) noexcept : value_(std::move(other.value_)) { other.clear(); }
    // Wipes a string's whole buffer, not only its current length.
    static void wipe_string(std::string &text) noexcept;
    Secret &operator=(Secret &&other) noexcept;
    ~Secret() { clear(); }
    const std::string &value() const noexcept { return value_; }
    void clear() noexcept;

private:
    std::string value_;
};

// The first line of a file (without its line end), or of standard input for
// "-"; fails with EXIT_USAGE when it cannot be read.
Secret read_secret_file(const std::string &path, const std::string &what);
// The first line of standard input.
Secret read_secret_stdin(const std::string &what);
// Asks on the terminal (/dev/tty) without echo; fails with EXIT_USAGE and
// `hint` when the process has no terminal.
Secret prompt_secret(const std::string &prompt, const std::string &what, const std::string &hint);
// Warns on stderr when the regular file open on `fd` can be read by other users.
void warn_if_readable(const std::string &path, int fd);
// The whole text of a file, or of standard input for "-". `private_file`
// requires a regular file that only its owner can read or write (mode 0600
// or stricter), as for a file of passwords; the text is then a Secret's.
Secret read_text_file(const std::string &path, const std::string &what, bool private_file = false);
// A file's text as UTF-8: a leading byte-order mark is dropped, and text in
// UTF-16 (with its mark or without) fails with EXIT_USAGE naming the encoding.
void take_utf8_text(std::string &text, const std::string &shown, const std::string &what);
// The lines of a NAME<TAB>PASSWORD text, as `--passwords` and `users add
// --from` read them: blank lines and notes ('#' first, no tab) left out, a
// "\r\n" end taken as "\n". Calls
// each(number, where, name, password) with `where` "SHOWN, line N" and the
// two fields as views into `text`, which the caller keeps as a Secret; a
// line without a tab fails with EXIT_USAGE naming it.
void for_each_password_line(
    std::string_view text, const std::string &shown,
    const std::function<void(std::size_t, const std::string &, std::string_view, std::string_view)> &each);

} // namespace cli
