// The exit codes of korvane-manager, whichever command it runs.
#pragma once

inline constexpr int EXIT_FAILED = 1;  // the command could not run, or failed
inline constexpr int EXIT_USAGE = 2;   // a wrong command line
