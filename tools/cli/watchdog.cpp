// The library waits for the manager as long as the manager takes, so the tool
// guards its own process: a thread that waits for the command to finish and,
// when the deadline passes first, prints the prepared failure and ends the
// process with EXIT_NETWORK. No signal handling is touched.
#include "cli.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace cli {

namespace {

std::mutex watchdog_mutex;
std::condition_variable watchdog_wake;
bool watchdog_done = false;
std::thread watchdog_thread;
// Prepared before the thread starts, read only by it.
std::string watchdog_stderr;
std::string watchdog_stdout;

void write_all(int fd, const std::string &text) {
    const char *p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t wrote = ::write(fd, p, left);
        if (wrote <= 0) return;
        p += wrote;
        left -= static_cast<std::size_t>(wrote);
    }
}

} // namespace

void arm_watchdog(double seconds, const Failure &failure, bool json) {
    if (seconds <= 0 || watchdog_thread.joinable()) return;
    watchdog_stderr = "korvane: error: " + failure.message + "\n";
    if (!failure.hint.empty()) watchdog_stderr += "korvane: what to do: " + failure.hint + "\n";
    watchdog_stdout.clear();
    if (json) {
        const nlohmann::ordered_json doc = {{"ok", false},
                                    {"error",
                                     {{"message", failure.message},
                                      {"source", failure.source},
                                      {"hint", failure.hint},
                                      {"exit_code", failure.exit_code},
                                      {"code", nullptr}}}};
        watchdog_stdout = doc.dump(2) + "\n";
    }
    watchdog_done = false;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    watchdog_thread = std::thread([deadline] {
        std::unique_lock<std::mutex> lock(watchdog_mutex);
        if (watchdog_wake.wait_until(lock, deadline, [] { return watchdog_done; })) return;
        // The command is still waiting for the manager: its blocking call
        // cannot be interrupted, so the process ends here.
        write_all(STDERR_FILENO, watchdog_stderr);
        write_all(STDOUT_FILENO, watchdog_stdout);
        ::_exit(EXIT_NETWORK);
    });
}

void disarm_watchdog() {
    if (!watchdog_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(watchdog_mutex);
        watchdog_done = true;
    }
    watchdog_wake.notify_all();
    watchdog_thread.join();
}

} // namespace cli
