// Running the project's programs from a benchmark, and the small file and
// figure helpers that go with it.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace bench {

// Starts args[0] with its arguments, standard output and error appended to
// log; started() tells whether it runs.
test_process::Process StartProgram(const std::vector<std::string> &args, const std::string &log);

// Runs args[0] like StartProgram and waits for its end: true when it exited 0.
bool RunProgram(const std::vector<std::string> &args, const std::string &log);

// Writes text to a file of mode 0600 (created or truncated); true on success.
bool WriteFile(const std::string &path, const std::string &text);

// The median of values (0 when there are none).
double Median(std::vector<double> values);

}  // namespace bench
