// The words of the tool's help and messages that name something of the
// system it runs on: how a setting is written, where the profiles are, what
// a file of secrets must be, what stops a run, and how a path is written in
// TOML. Each is written here once for Linux and once for Windows; the rest
// of the tool's text is the same on both. Macros, so that the command
// tables' texts join them at compile time.
#pragma once

#ifdef _WIN32

// An environment variable as the console writes its value.
#define KORVANE_TEXT_VARIABLE(name) "%" name "%"
#define KORVANE_TEXT_PROFILE_FILE "%APPDATA%\\korvane\\NAME.conf"
#define KORVANE_TEXT_PROFILE_NAME_RULE "holds '/', '\\' or ':'"
#define KORVANE_TEXT_CONSOLE "the console"
// What a file of secrets must be: the check, a file the tool makes, and the note on one it made.
#define KORVANE_TEXT_PRIVATE_RULE "that only its owner, SYSTEM and the Administrators may use"
#define KORVANE_TEXT_PRIVATE_FILE "that only its owner may use"
#define KORVANE_TEXT_PRIVATE_MADE "only its owner may use it"
// What stops a run: the first interruption (SIGINT's part), the end of the
// console or of the session (SIGTERM's), a reader gone (SIGPIPE's).
#define KORVANE_TEXT_STOP_INTERRUPT "Ctrl-C or Ctrl-Break"
#define KORVANE_TEXT_STOP_END "the console closing or the session ending"
#define KORVANE_TEXT_STOP_PIPE "a closed output pipe"
#define KORVANE_TEXT_STOP_AGAIN "a second Ctrl-C or Ctrl-Break"
#define KORVANE_TEXT_STOP_CODES                                                                  \
    "one that\n"                                                                                 \
    "Ctrl-C or Ctrl-Break stopped exits with 130, one stopped by the console closing or the\n"   \
    "session ending with 143, and a run whose output's reader went away (a closed pipe) exits\n" \
    "with 141."
// A path in a TOML file: single quotes, where a backslash is itself; and the
// note that the hint of a state file's password_file adds.
#define KORVANE_TEXT_TOML_PATH "'C:\\keys\\alice.pw' (in single quotes, where a backslash is itself)"
#define KORVANE_TEXT_TOML_PATH_NOTE \
    "; in TOML a Windows path goes in single quotes: password_file = 'C:\\keys\\alice.pw'"

#else

#define KORVANE_TEXT_VARIABLE(name) "$" name
#define KORVANE_TEXT_PROFILE_FILE "$XDG_CONFIG_HOME/korvane/NAME.conf"
#define KORVANE_TEXT_PROFILE_NAME_RULE "holds a '/'"
#define KORVANE_TEXT_CONSOLE "the terminal"
#define KORVANE_TEXT_PRIVATE_RULE "of mode 0600 or stricter"
#define KORVANE_TEXT_PRIVATE_FILE "of mode 0600"
#define KORVANE_TEXT_PRIVATE_MADE "mode 0600"
#define KORVANE_TEXT_STOP_INTERRUPT "SIGINT"
#define KORVANE_TEXT_STOP_END "SIGTERM"
#define KORVANE_TEXT_STOP_PIPE "SIGPIPE"
#define KORVANE_TEXT_STOP_AGAIN "a second signal"
#define KORVANE_TEXT_STOP_CODES                                                          \
    "one that a signal\n"                                                                \
    "stopped (SIGINT, SIGTERM) exits with 130 or 143, and a run whose output's reader\n" \
    "went away (a closed pipe, SIGPIPE) exits with 141."
#define KORVANE_TEXT_TOML_PATH "\"PATH\""
#define KORVANE_TEXT_TOML_PATH_NOTE ""

#endif
