// The tool's one interface to the operating system: files, the console,
// the environment, random bytes, the command line, the manager's port and
// the Unicode tables. system_posix.cpp implements it for Linux,
// system_win32.cpp for Windows; the tool's other files include no system
// header of their own for these.
#pragma once

#include "system/texts.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cli::sys {

// The command line as UTF-8 words (on Windows, an unpaired surrogate of an
// argument in its three-byte form, as utf8_keeping_surrogates writes it);
// false with `problem` set when the command line cannot be read.
bool arguments(int argc, char **argv, std::vector<std::string> &words, std::string &problem);
// Sets up standard output and error: on a Windows console, text is written
// as UTF-16 (so that every character shows whatever the code page), and no
// stream turns "\n" into "\r\n". SIGPIPE is ignored: a write to a pipe
// whose reader went away fails instead of ending the tool.
void prepare_streams();
// True when standard output or standard error is a pipe whose reader has
// gone (on Windows also a write that failed with ERROR_NO_DATA or
// ERROR_BROKEN_PIPE).
bool output_reader_gone() noexcept;

// How a file is opened. Every way opens the path as UTF-8 text, with no
// limit on its length.
enum class Open {
    read_no_wait,        // reading; a FIFO is opened without waiting for its writer
    create_new_private,  // a new file only its owner may use (fails with EEXIST when it exists)
    // Appending, created only its owner may use when new. A FIFO is opened
    // without waiting for a reader (ENXIO without one), and a final symbolic
    // link is not followed (ELOOP on POSIX; on Windows the link itself is
    // opened, which file_info calls "a symbolic link").
    append_private,
    create_new,  // a new file, readable by all (fails with EEXIST when anything, a link too, has the name)
};
// A descriptor, or -1 with errno set.
int open_file(const std::string &path, Open how);
int close_file(int fd);
// Reads at most `length` bytes: the count, 0 at the end, -1 with errno
// (EAGAIN when a descriptor set to not wait has nothing yet).
long long read_some(int fd, void *buffer, std::size_t length);
// Writes all of `length` bytes; false with errno set.
bool write_all(int fd, const void *bytes, std::size_t length);
// Writes the file's data to the disk; false with errno set.
bool sync_file(int fd);
// Cuts the file to its first `size` bytes; false with errno set.
bool truncate_file(int fd, unsigned long long size);
// Writes a folder's entries to the disk, so that a new file's name stays
// after a crash (nothing to do where the system does it itself).
void sync_folder(const std::string &folder);
bool rename_file(const std::string &from, const std::string &to);
// Makes a folder only its owner may use; false with errno set (EEXIST when
// something of that name is there).
bool make_private_folder(const std::string &path);
void remove_file(const std::string &path);
int standard_input();
bool is_terminal(int fd);
// True when what is written to `fd` goes to a terminal that shows ANSI
// colours (on a Windows console, once its escapes are turned on).
bool shows_colour(int fd);
// True when nobody reads `fd` any longer: a pipe whose reader has closed it
// (on Windows standard output and error only, as output_reader_gone tells).
bool reader_gone(int fd) noexcept;

// What the tool asks of an open file.
struct FileInfo {
    std::string kind;  // for messages: "a regular file", "a FIFO", "a directory", "a device", ...
    bool regular = false;
    bool directory = false;
    bool fifo = false;             // a FIFO, which reads as ended until a writer comes
    bool pipe = false;             // a FIFO, or a pipe on Windows
    unsigned long long size = 0;   // of a regular file
    bool others_may_read = false;  // someone besides the owner (and the system's administrators)
    bool others_may_use = false;   // may read, write or run it
    // May write it: for a folder, make, rename or remove its files (not in
    // a sticky folder such as /tmp, where each user keeps to their own).
    bool others_may_write = false;
    std::string access;            // who may, for messages: "mode 0644", "Everyone may read it"
    // Owned by another user than the one running the tool, and not by the
    // system's administrators (root; SYSTEM or the Administrators on Windows).
    bool owned_by_other = false;
    std::string owner;  // for messages: "alice (uid 1000)", "HOST\alice"
};
// false with errno set when the file cannot be asked.
bool file_info(int fd, const std::string &path, FileInfo &info);
// What the tool does with a file of secrets.
enum class Use { read, append };
// The command that leaves a file to its owner alone ("chmod 600 PATH"; on
// Windows icacls, with the account the tool runs as and the access it needs).
std::string private_command(const std::string &path, Use use = Use::read);
// What a file of secrets must be, for messages ("of mode 0600 or stricter").
inline std::string private_rule() {
    return KORVANE_TEXT_PRIVATE_RULE;
}

// While it lives, reads of a descriptor return EAGAIN instead of waiting.
class NoWait {
public:
    explicit NoWait(int fd);
    ~NoWait();
    NoWait(const NoWait &) = delete;
    NoWait &operator=(const NoWait &) = delete;

private:
    int fd_;
    int saved_;
};
// Waits at most `ms` milliseconds for the descriptor to have something to
// read (or its end); false when the time passed first.
bool wait_readable(int fd, long long ms);

// The folder of the profiles ("$XDG_CONFIG_HOME/korvane/", "%APPDATA%\korvane\");
// "" with `missing` naming what is not set.
std::string profile_folder(std::string &missing);
// How people write the profile folder in messages ("~/.config/korvane").
std::string profile_folder_shown();

// The environment, as UTF-8; nullptr when unset.
const char *environment(const char *name);
void set_environment(const char *name, const std::string &value);
// Removes the variable, wiping the process's copy of its value.
void remove_environment(const char *name);
// The whole environment, as NAME=VALUE entries.
std::vector<std::string> environment_entries();

// Fills `bytes` from the system's random source; false when it failed.
bool random_bytes(void *bytes, std::size_t length);
// The text of an errno value.
std::string error_text(int error);

// The outcome of a prompt without echo.
enum class Prompted { read, no_console, too_long, failed };
// Writes `prompt` to the console and reads a line typed without echo, of at
// most `max` bytes of UTF-8; a signal meanwhile leaves the echo restored.
Prompted read_hidden_line(const std::string &prompt, std::size_t max, std::string &line, int &error);

// One attempt to connect to the manager's port within `bound_ms`: 0, or
// ECONNREFUSED, ENETUNREACH, EHOSTUNREACH, ETIMEDOUT or another errno value.
int connect_error(const std::array<std::uint8_t, 4> &address, std::uint16_t port, long long bound_ms);

// True when a UTF-8 text is in Unicode Normalization Form C. A text that the
// system's tables cannot read counts as normalized: the name's own checks judge it.
bool is_nfc(const std::string &utf8);

// The path of the tool's own program.
std::string own_program();

// A child process with its standard output and error read through pipes.
struct Child {
    long long id = 0;     // the process
    long long handle = 0; // its handle, on Windows
    int out = -1;         // its standard output, -1 once it has ended
    int err = -1;         // its standard error
    std::string out_text; // what it printed so far
    std::string err_text;
};
// Starts `argv` (argv[0] the program) with `env` as its whole environment,
// in a group of its own, and writes `input` to its standard input, which is
// then closed; false with `error` set when it could not start.
bool start_child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                 const std::string &input, Child &child, std::string &error);
// Waits (without limit) until one of the children has printed more or ended,
// and reads what it printed; a signal ends the wait early.
void wait_children(const std::vector<Child *> &children);
// The exit code of a child whose streams have both ended (128 + the signal
// that ended it).
int reap_child(Child &child);
// Passes an interruption on to a child's group (from a signal handler).
void interrupt_child(long long id, int signal_number) noexcept;

// Calls `handler` with SIGINT or SIGTERM for each interruption (on Windows:
// Ctrl-C and Ctrl-Break as SIGINT, closing the console as SIGTERM) until
// restore_interruptions(); the handlers before come back then.
void catch_interruptions(void (*handler)(int));
void restore_interruptions();
// Writes to standard error from a handler.
void say_now(const char *text) noexcept;
// Ends the process at once with `code`, from a handler.
[[noreturn]] void end_now(int code) noexcept;

} // namespace cli::sys
