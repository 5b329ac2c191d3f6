// Running the project's programs from a benchmark, and the small file and
// figure helpers that go with it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// Runs args[0] with its arguments, standard output and error appended to
// log. With started, returns at once with the child's pid there; otherwise
// waits and returns true when the program exited 0.
bool RunProgram(const std::vector<std::string> &args, const std::string &log, pid_t *started = nullptr);

// Writes text to a file of mode 0600 (created or truncated); true on success.
bool WriteFile(const std::string &path, const std::string &text);

// The median of values (0 when there are none).
double Median(std::vector<double> values);

}  // namespace bench
