// The signal handlers of an interruptible run. They only record the signal,
// pass it on to the children, and on a second signal end the process with
// _exit: everything else happens in the run's own code, between calls.
#include "session/interrupt.h"
#include "system/system.h"
#include "system/texts.h"

#include <array>
#include <csignal>

namespace cli::interrupt {

namespace {

constexpr std::size_t MAX_CHILDREN = 256;

volatile std::sig_atomic_t requested_signal = 0;
// Written by the run between signals, read by the handler: plain pids in
// slots, 0 for a free one.
std::array<volatile long long, MAX_CHILDREN> children{};
int guards = 0;

extern "C" void on_signal(int signal_number) {
    for (const volatile long long &child : children)
        if (child > 0) sys::interrupt_child(child, signal_number);
    // A closed output asked the run to stop already; a signal after it is still the first one.
    if (requested_signal != 0 && requested_signal != BROKEN_PIPE) {
        sys::say_now("korvane: stopped at once by " KORVANE_TEXT_STOP_AGAIN
                     "; the call under way may or may not have been applied\n");
        sys::end_now(128 + signal_number);
    }
    requested_signal = signal_number;
    sys::say_now(signal_number == SIGINT
                     ? "korvane: interrupted (" KORVANE_TEXT_STOP_INTERRUPT
                       "): finishing the call under way, then logging out; Ctrl-C again stops at once\n"
                     : "korvane: interrupted (" KORVANE_TEXT_STOP_END
                       "): finishing the call under way, then logging out\n");
}

} // namespace

Guard::Guard() {
    if (guards++ > 0) return;
    sys::catch_interruptions(on_signal);
}

Guard::~Guard() {
    if (--guards > 0) return;
    sys::restore_interruptions();
}

int requested() noexcept {
    if (requested_signal == 0 && sys::output_reader_gone()) {
        requested_signal = BROKEN_PIPE;
        for (const volatile long long &child : children)
            if (child > 0) sys::interrupt_child(child, SIGTERM);
    }
    return requested_signal;
}

int exit_code(int signal) noexcept { return 128 + signal; }

std::string signal_name(int signal) {
    if (signal == SIGINT) return "SIGINT";
    if (signal == SIGTERM) return "SIGTERM";
    if (signal == BROKEN_PIPE) return "SIGPIPE";
    return "signal " + std::to_string(signal);
}

std::string stop_cause(int signal) {
    if (signal == SIGINT) return KORVANE_TEXT_STOP_INTERRUPT;
    if (signal == SIGTERM) return KORVANE_TEXT_STOP_END;
    if (signal == BROKEN_PIPE) return KORVANE_TEXT_STOP_PIPE;
    return signal_name(signal);
}

void add_child(long long child) noexcept {
    for (volatile long long &slot : children)
        if (slot == 0) {
            slot = child;
            return;
        }
}

void remove_child(long long child) noexcept {
    for (volatile long long &slot : children)
        if (slot == child) slot = 0;
}

} // namespace cli::interrupt
