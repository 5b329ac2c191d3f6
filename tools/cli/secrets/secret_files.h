// The files the tool reads and writes for its user, opened so that no file
// can make the tool wait or write where it should not: a FIFO without a
// writer, a pipe whose writer never ends its line, or a device that never
// answers ends at a deadline or is refused with a message; a file longer
// than what it holds can be is refused; a file written is never reached
// through a symbolic link.
#pragma once

#include "failure.h"
#include "secrets/secrets.h"
#include "system/system.h"

#include <cstddef>
#include <string>

namespace cli {

// The most a password file may hold; more is refused, not cut.
inline constexpr std::size_t SECRET_FILE_MAX = 4096;
// How long a secret file may take when the tool has no time-out.
inline constexpr long long SECRET_WAIT_DEFAULT_MS = 10000;

// path opened for reading without waiting for a FIFO's writer, with what the
// tool knows of it in `info`. Fails with EXIT_USAGE, naming the file and its
// kind ("is a FIFO, not a regular file", "is longer than 4096 bytes"), when
// it is not a regular file (nor a pipe, where `pipe_allowed`: then read
// within secret_wait_ms()) or is longer than `limit` bytes. `what` names
// what it holds; `rule`, what more the regular file must be ("of mode 0600
// or stricter"), for the message.
int open_to_read(const std::string &path, const std::string &what, std::size_t limit, bool pipe_allowed,
                 sys::FileInfo &info, const std::string &rule = {});

// path opened to write (Open::append_private, Open::create_new or
// Open::create_new_private): never through a final symbolic link, never
// waiting for a FIFO's reader, and only a regular file. Fails with
// EXIT_USAGE naming the file and its kind, or with `cannot_exit` when the
// system refuses it (a folder this user may not write); `what` says what
// goes into it ("the generated passwords") and `hint` what to do.
int open_to_write(const std::string &path, sys::Open how, const std::string &what, const std::string &hint,
                  int cannot_exit = EXIT_USAGE);

// How long reading a secret file may take: the tool's time-out (the library's
// KORVANE_TIMEOUT_MS, which the tool sets), else SECRET_WAIT_DEFAULT_MS.
long long secret_wait_ms();

// The first line (without its line end) of the file, pipe or device open on
// `fd`, read within secret_wait_ms(); `shown` names it in messages.
Secret read_secret_line(int fd, const std::string &shown, const std::string &what);

// Warns when the key file that KORVANE_PASSWORD_KEY_FILE names, however it
// was set, can be read by other users.
void warn_if_key_file_readable();

}  // namespace cli
