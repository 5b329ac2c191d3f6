// The manager's address, and one connection of the tool's own to its port.
#pragma once

#include "settings/settings.h"

#include <array>
#include <cstdint>
#include <string>

namespace cli {

// The manager's IPv4 address: a dotted address as it stands, else the first
// IPv4 address that the resolver gives for a host name.
std::array<std::uint8_t, 4> resolve_manager(const Globals &globals);

// The address as four dotted numbers.
std::string dotted(const std::array<std::uint8_t, 4> &address);

// What one connection attempt of the tool's own to the manager's port shows,
// bounded by the smaller of the time-out and 3 s: "connection refused: nothing
// listens on ADDR port 9734", "no route to ADDR", "ADDR did not answer within
// N s", or "" when a connection was made.
std::string probe_connection(const std::array<std::uint8_t, 4> &address, long long timeout_ms);

} // namespace cli
