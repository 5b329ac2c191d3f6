// The signal handlers of an interruptible run. They only record the signal,
// pass it on to the children, and on a second signal end the process with
// _exit: everything else happens in the run's own code, between calls.
#include "interrupt.h"

#include <array>
#include <csignal>
#include <cstring>

#include <unistd.h>

namespace cli::interrupt {

namespace {

constexpr std::size_t MAX_CHILDREN = 256;

volatile std::sig_atomic_t requested_signal = 0;
// Written by the run between signals, read by the handler: plain pids in
// slots, 0 for a free one.
std::array<volatile pid_t, MAX_CHILDREN> children{};
struct sigaction saved_int {}, saved_term {};
int guards = 0;

void say(const char *text) {
    [[maybe_unused]] const ssize_t wrote = ::write(STDERR_FILENO, text, std::strlen(text));
}

extern "C" void on_signal(int signal_number) {
    for (const volatile pid_t &child : children)
        if (child > 0) ::kill(-child, signal_number);
    if (requested_signal != 0) {
        say("korvane: stopped at once by a second signal; the call under way may or may not have been applied\n");
        ::_exit(128 + signal_number);
    }
    requested_signal = signal_number;
    say(signal_number == SIGINT
            ? "korvane: interrupted (SIGINT): finishing the call under way, then logging out; Ctrl-C again stops at once\n"
            : "korvane: interrupted (SIGTERM): finishing the call under way, then logging out\n");
}

} // namespace

Guard::Guard() {
    if (guards++ > 0) return;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    // No SA_RESTART: a wait of the tool's own (poll for children) wakes up;
    // the library retries its interrupted calls itself.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, &saved_int);
    sigaction(SIGTERM, &action, &saved_term);
}

Guard::~Guard() {
    if (--guards > 0) return;
    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGTERM, &saved_term, nullptr);
}

int requested() noexcept { return requested_signal; }

int exit_code(int signal) noexcept { return 128 + signal; }

std::string signal_name(int signal) {
    if (signal == SIGINT) return "SIGINT";
    if (signal == SIGTERM) return "SIGTERM";
    return "signal " + std::to_string(signal);
}

void add_child(pid_t child) noexcept {
    for (volatile pid_t &slot : children)
        if (slot == 0) {
            slot = child;
            return;
        }
}

void remove_child(pid_t child) noexcept {
    for (volatile pid_t &slot : children)
        if (slot == child) slot = 0;
}

} // namespace cli::interrupt
