// The manager's address, resolved, and one connection attempt of the tool's
// own to the manager's port, to say why a login got no usable reply: nothing
// listens, no route, no answer.
#include "session/connection.h"
#include "failure.h"
#include "output/escape.h"
#include "system/system.h"

#include <korvane/cpp/resolve.hpp>
#include <korvane/korvane.hpp>

#include "wire/frame.h"

#include <algorithm>
#include <cerrno>
#include <sstream>

namespace cli {

namespace {

// The longest the attempt waits, when the time-out allows that much.
constexpr long long PROBE_MAX_MS = 3000;

}  // namespace

std::string dotted(const std::array<std::uint8_t, 4> &address) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

std::string probe_connection(const std::array<std::uint8_t, 4> &address, long long timeout_ms) {
    const long long bound_ms = timeout_ms > 0 ? std::min(timeout_ms, PROBE_MAX_MS) : PROBE_MAX_MS;
    const std::string shown = dotted(address);
    const int error = sys::connect_error(address, MANAGER_PORT, bound_ms);
    switch (error) {
    case 0:
        return {};
    case ECONNREFUSED:
        return "connection refused: nothing listens on " + shown + " port " + std::to_string(MANAGER_PORT);
    case ENETUNREACH:
    case EHOSTUNREACH:
        return "no route to " + shown;
    case ETIMEDOUT: {
        std::ostringstream seconds;
        seconds << static_cast<double>(bound_ms) / 1000.0;
        return shown + " did not answer within " + seconds.str() + " s";
    }
    default:
        return "connecting to " + shown + " port " + std::to_string(MANAGER_PORT) +
               " failed: " + sys::error_text(error);
    }
}

std::array<std::uint8_t, 4> resolve_manager(const Globals &globals) {
    const bool from_flag = globals.manager_origin == "--manager";
    const std::string where = from_flag ? std::string() : " (from " + globals.manager_origin + ")";
    const int exit_code = from_flag ? EXIT_USAGE : EXIT_CONFIG;
    const std::string &text = globals.manager;
    try {
        return korvane::resolve_ipv4(text);
    } catch (const korvane::ArgumentError &error) {
        fail(exit_code, error.context() + where,
             "give the manager's IPv4 address as four numbers 0-255, for example 127.0.0.1, or a host name");
    } catch (const korvane::ErrorInfo &error) {
        // The context is "resolving 'NAME'", with the resolver's reason in
        // parentheses where the system gives one.
        std::string reason = error.context().substr(std::min(error.context().size(), text.size() + 12));
        if (reason.size() > 3 && reason.front() == ' ')
            reason = reason.substr(2, reason.size() - 3);
        else
            reason = error.text();
        fail(exit_code, "cannot find an IPv4 address for " + echoed(text) + where + ": " + reason,
             "give the manager's IPv4 address or a host name that resolves to one");
    }
}

}  // namespace cli
