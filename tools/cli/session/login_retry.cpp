#include "session/login_retry.h"

#include <korvane/korvane.hpp>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds NO_TIMEOUT_BUDGET{10000};
constexpr milliseconds FIRST_WAIT{100};
constexpr milliseconds LONGEST_WAIT{1000};

bool is_busy(const korvane::ErrorInfo &error) {
    return error.source() == korvane::ErrorSource::manager && error.code() == korvane::status::busy;
}

}  // namespace

void retry_while_busy(long long timeout_ms, const std::function<void()> &attempt) {
    const milliseconds budget = timeout_ms > 0 ? milliseconds(timeout_ms) : NO_TIMEOUT_BUDGET;
    const Clock::time_point deadline = Clock::now() + budget;
    std::minstd_rand jitter(std::random_device{}());
    milliseconds wait = FIRST_WAIT;
    for (;;) {
        try {
            attempt();
            return;
        } catch (const korvane::ErrorInfo &error) {
            // Half to the whole of the wait, so that many clients turned
            // away at once do not all come back at once.
            const milliseconds pause(std::uniform_int_distribution<long long>(wait.count() / 2, wait.count())(jitter));
            if (!is_busy(error) || Clock::now() + pause >= deadline) throw;
            std::this_thread::sleep_for(pause);
            wait = std::min(wait * 2, LONGEST_WAIT);
        }
    }
}

}  // namespace cli
