// Files that hold secrets, read so that no file can make the tool wait: a
// FIFO without a writer, a pipe whose writer never ends its line, or a device
// that never answers ends at a deadline with a message, and a file longer
// than a secret can be is refused.
#pragma once

#include "secrets/secrets.h"

#include <cstddef>
#include <string>

namespace cli {

// The most a password file may hold; more is refused, not cut.
inline constexpr std::size_t SECRET_FILE_MAX = 4096;
// How long a secret file may take when the tool has no time-out.
inline constexpr long long SECRET_WAIT_DEFAULT_MS = 10000;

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
