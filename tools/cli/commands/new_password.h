// The new password of users add and users passwd: its options, where it
// is read from, its checks, and the prompt for one to be typed.
#pragma once

#include "commands/command.h"

#include <string>

namespace cli {

// Adds --new-password-file, --password-stdin (not on a batch line) and
// --allow-empty-password.
void add_password_options(CLI::App &command, Request &request, bool in_batch);
// Reads the new password of `operation` from a file or standard input as the
// request says; one to be typed is marked `ask_password`, and asked for after
// the administrator's (ask_new_password).
void new_password(const Request &request, Origin &origin, Operation &operation);
// A password's length and text, for the user `shown_name`; fails with EXIT_USAGE.
void check_password(const korvane::Text &password, bool allow_empty, const std::string &shown_name);
// Asks on the terminal for the password of an operation marked `ask_password`.
void ask_new_password(const Globals &globals, Operation &operation);

} // namespace cli
