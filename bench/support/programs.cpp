/*
 * Wraps test_process so that a benchmark can start a program and leave it running, or run it to
 * its end, and adds independent file and median helpers.
 */
#include "programs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace bench {

test_process::Process StartProgram(const std::vector<std::string> &args, const std::string &log) {
    test_process::Launch launch;
    launch.argv = args;
    launch.output = test_process::Stream::File(log);
    launch.error = test_process::Stream::ToOutput();
    return test_process::Process(launch);
}

bool RunProgram(const std::vector<std::string> &args, const std::string &log) {
    test_process::Process program = StartProgram(args, log);
    // A program that never started is a failure and is not waited for.
    return program.started() && test_process::Process::ExitCode(program.Wait()) == 0;
}

bool WriteFile(const std::string &path, const std::string &text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A short write counts as failure; it is not continued.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // An even count gives the upper middle value: {1, 2, 3, 4} gives 3.
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace bench
