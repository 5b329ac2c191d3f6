// Frames of both directions for the tests' fake manager, the manager's test
// harness, the benchmarks and the fuzz targets: every header comes from
// WriteFrameHeader in wire/frame.h, every offset from its table. Names are
// encoded here on their own (units big-endian, zero padded), apart from the
// library's encoder, so that a fault in that encoder shows against them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/frame.h"

namespace frames {

using Bytes = std::vector<uint8_t>;
using Address = std::array<uint8_t, ADDRESS_SIZE>;

// The session addresses of a manager stand-in that accepts everything: its
// own, and the one it hands to its client.
inline constexpr Address MANAGER_ADDRESS = {0x01, 0x20, 0x11, 0x00, 0x00, 0x00, 0x78, 0x01};
inline constexpr Address CLIENT_ADDRESS = {0x02, 0x30, 0x21, 0x00, 0x00, 0x00, 0x42, 0x07};

// The sender (bytes 4-11) and receiver (bytes 12-19) of a frame.
struct Ends {
    Address sender{};
    Address receiver{};
};
inline constexpr Ends UNADDRESSED{};
inline constexpr Ends MANAGER_TO_CLIENT{MANAGER_ADDRESS, CLIENT_ADDRESS};

// A frame of total bytes in form, zero after its header.
Bytes Frame(uint8_t command, FrameForm form, size_t total, const Ends &ends = UNADDRESSED);
// A header of form followed by payload.
Bytes Frame(uint8_t command, FrameForm form, const Bytes &payload, const Ends &ends = UNADDRESSED);
inline Bytes ShortFrame(uint8_t command, const Bytes &payload, const Ends &ends = UNADDRESSED) {
    return Frame(command, FrameForm::Short, payload, ends);
}
inline Bytes LongFrame(uint8_t command, const Bytes &payload, const Ends &ends = UNADDRESSED) {
    return Frame(command, FrameForm::Long, payload, ends);
}

// The 30-byte field of a name: its first 15 units big-endian, zeros after them.
Bytes NameField(const std::u16string &name);
Bytes NameField(const char *ascii);

// Replies of a manager that accepts everything.
Bytes ManagerInfo(uint8_t rule, std::array<uint8_t, 4> version,
                  const Ends &ends = UNADDRESSED);                 // 66-byte MSG_MANAGER_INFO
Bytes LoginReply(uint8_t status, const Ends &ends = UNADDRESSED);  // echoes the administrator's name
Bytes Ack(uint8_t command, uint8_t operation, uint8_t status,
          const Ends &ends = UNADDRESSED);  // 22-byte MSG_ACK / MSG_ADMIN_ACK
// Answer to an assignment for user: status at byte 20, the name echo at 21-50.
Bytes RightsControl(const char *user, uint8_t status, const Ends &ends = UNADDRESSED);
// A rights table of count numbered entries for user (with no entry: a status byte).
Bytes RightsTable(const char *user, size_t count, uint8_t status = 1, const Ends &ends = UNADDRESSED);
// A user list (MSG_USER_LIST) or server list (MSG_SERVER_LIST) of count
// numbered entries (with no entry: a status byte).
Bytes List(uint8_t command, size_t count, uint8_t status = 1, const Ends &ends = UNADDRESSED);

// Requests as the library sends them before its first session, to the
// default manager address.
Bytes ProbeRequest();
// The administrator's login, its password bytes still zero (the caller
// places a password block).
Bytes AdminLoginRequest();
// A user list request of the session at session to the manager at manager.
Bytes UserListRequest(const uint8_t *session, const uint8_t *manager);

}  // namespace frames
