// The console's administrator session (desk.h).
#include "console/desk.h"

#include "output/escape.h"
#include "output/failures.h"
#include "session/connection.h"
#include "session/login_retry.h"

namespace cli::console {

using Clock = std::chrono::steady_clock;

// defaults_ stays as given for the object's life, while globals_ is reset from it at each login,
// so a manager typed on the page does not carry over to the next login.
Desk::Desk(const Globals &globals) : defaults_(globals), globals_(globals) {}

Desk::~Desk() {
    log_out();
}

std::optional<Failure> Desk::log_in(const std::string &manager, const korvane::Text &password) {
    std::lock_guard lock(mutex_);
    last_ = Clock::now();
    // The open session ends first, because the process may hold only one; it stays ended even when
    // the new login fails.
    close_locked();
    globals_ = defaults_;
    if (!manager.empty()) {
        globals_.manager = manager;
        globals_.manager_origin = "the console's page";
    }
    try {
        if (globals_.manager.empty())
            fail(EXIT_USAGE, "no manager given", "give the manager's address, or start the console with --manager");
        const std::array<std::uint8_t, 4> address = resolve_manager(globals_);
        if (const std::optional<Failure> fault = key_setting_fault()) throw *fault;
        // The link stays local until the login succeeds, so link_ is not set after a failed one.
        SessionLink link{globals_, dotted(address)};
        try {
            retry_while_busy(globals_.timeout_ms,
                             [&] { traced_call(link, "login", [&] { session_.emplace(address, password); }); });
        } catch (const korvane::ErrorInfo &error) {
            session_.reset();
            return call_failure(error, "logging in to the manager at " + link.address, link, nullptr);
        }
        link_.emplace(std::move(link));
    } catch (const Failure &failure) {
        return failure;
    }
    return std::nullopt;
}

// The caller must hold mutex_. It is not recursive, so log_in calls this and not log_out, which
// would lock it a second time. A failed logout only warns, and both members are emptied either
// way.
void Desk::close_locked() {
    if (session_ && link_) {
        try {
            traced_call(*link_, "logout", [&] { session_->logout(); });
        } catch (const korvane::ErrorInfo &error) {
            warn("logging out failed: " + call_failure(error, "logging out", *link_, nullptr).message);
        }
    }
    session_.reset();
    link_.reset();
}

void Desk::log_out() {
    std::lock_guard lock(mutex_);
    close_locked();
}

bool Desk::log_out_if_idle(std::chrono::seconds idle) {
    std::lock_guard lock(mutex_);
    // The lock is held during the test, so a session is not closed under a running body.
    if (!session_ || Clock::now() - last_ < idle) return false;
    close_locked();
    return true;
}

void Desk::run(const std::function<void(korvane::Session &, const SessionLink &)> &body) {
    std::lock_guard lock(mutex_);
    last_ = Clock::now();
    if (!session_ || !link_)
        fail(EXIT_USAGE, "not logged in to a manager",
             "log in with the manager's address and the administrator's password");
    try {
        body(*session_, *link_);
    } catch (const Failure &failure) {
        // The connection to the manager is gone: a new login starts again.
        if (failure.exit_code == EXIT_NETWORK) {
            // No logout call here, unlike in close_locked: it would need the connection that was
            // just lost.
            session_.reset();
            link_.reset();
        }
        throw;
    }
    // Counted again from the end, so that a body that ran longer than the idle time does not have
    // its session closed right after it.
    last_ = Clock::now();
}

bool Desk::logged_in() {
    std::lock_guard lock(mutex_);
    return session_.has_value();
}

std::string Desk::manager() {
    std::lock_guard lock(mutex_);
    return link_ ? link_->address : std::string();
}

}  // namespace cli::console
