// The exit codes of korvane-manager, whichever command it runs, and the
// list of them that its --help ends with (docs/manager.md and
// korvane-manager(8) say the same).
#pragma once

inline constexpr int EXIT_FAILED = 1;  // the command could not run, or failed
inline constexpr int EXIT_USAGE = 2;   // a wrong command line, or no usable password key

inline constexpr const char *EXIT_CODES_HELP = R"(Exit codes:
  0  success; for serve and proxy, a stop by SIGINT or SIGTERM; for check, a sound store
  1  the work failed: the store (missing, unreadable, another user's, damaged, held by
     another serve), the log file, the listener, a refused server change, a backup
  2  a wrong command line (an unknown command or option, a missing or malformed value,
     a value out of range, an argument too many), or serve has no usable password key
     (the setting or credential missing, malformed or open to others); nothing was done)";
