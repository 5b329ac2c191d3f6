// A login that the manager answers busy (status 29: more logins waiting for
// a password hash than it takes) is tried again after a short, growing,
// jittered wait, for as long as the tool's time-out allows in all.
#pragma once

#include <functional>

namespace cli {

// Runs attempt, and again while it throws the manager's busy status, until
// timeout_ms (10 s when 0) have passed since the first try; then lets the
// last answer through. Any other outcome ends it at once.
void retry_while_busy(long long timeout_ms, const std::function<void()> &attempt);

}  // namespace cli
