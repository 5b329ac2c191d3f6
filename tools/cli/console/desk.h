// The console's one administrator session, as the library allows one per
// process: shared by every tab of the browser, one manager call at a time
// (the tool's code keeps process-wide settings), logged out on the page's
// button, after an idle time and when the console stops.
#pragma once

#include "failure.h"
#include "session/run.h"
#include "settings/settings.h"

#include <korvane/korvane.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace cli::console {

class Desk {
public:
    // `globals`: the tool's resolved settings; their manager is the page's default.
    explicit Desk(const Globals &globals);
    Desk(const Desk &) = delete;
    Desk &operator=(const Desk &) = delete;
    ~Desk();

    // Logs in to `manager` ("" for the settings' own), the password wiped
    // when it is done; a failure as the tool words it.
    std::optional<Failure> log_in(const std::string &manager, const korvane::Text &password);
    // Logs out when a session is open; a failed log-out is a warning on stderr.
    void log_out();
    // Logs out when nothing came for `idle`; true when it did.
    bool log_out_if_idle(std::chrono::seconds idle);

    // Runs `body` in the open session, one at a time. Throws a Failure when
    // no session is open; a call that lost the manager ends the session, so
    // that the page can log in again.
    void run(const std::function<void(korvane::Session &, const SessionLink &)> &body);

    bool logged_in();
    std::string manager();  // the address of the open session, "" when none
    std::string default_manager() const { return defaults_.manager; }

private:
    void close_locked();

    const Globals defaults_;
    std::mutex mutex_;
    Globals globals_;  // the settings, with the manager in use
    std::optional<SessionLink> link_;
    std::optional<korvane::Session> session_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace cli::console
