// One connection attempt of the tool's own to the manager's port, to say why
// a login got no usable reply: nothing listens, no route, no answer.
#include "cli.h"
#include "system/system.h"

#include "wire/frame.h"

#include <algorithm>
#include <cerrno>
#include <sstream>

namespace cli {

namespace {

// The longest the attempt waits, when the time-out allows that much.
constexpr long long PROBE_MAX_MS = 3000;

std::string dotted(const std::array<std::uint8_t, 4> &address) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

} // namespace

std::string probe_connection(const std::array<std::uint8_t, 4> &address, long long timeout_ms) {
    const long long bound_ms = timeout_ms > 0 ? std::min(timeout_ms, PROBE_MAX_MS) : PROBE_MAX_MS;
    const std::string shown = dotted(address);
    const int error = sys::connect_error(address, MANAGER_PORT, bound_ms);
    switch (error) {
    case 0: return {};
    case ECONNREFUSED:
        return "connection refused: nothing listens on " + shown + " port " + std::to_string(MANAGER_PORT);
    case ENETUNREACH:
    case EHOSTUNREACH: return "no route to " + shown;
    case ETIMEDOUT: {
        std::ostringstream seconds;
        seconds << static_cast<double>(bound_ms) / 1000.0;
        return shown + " did not answer within " + seconds.str() + " s";
    }
    default:
        return "connecting to " + shown + " port " + std::to_string(MANAGER_PORT) + " failed: " +
               sys::error_text(error);
    }
}

} // namespace cli
