// Reply frames of a manager that accepts everything, built from the wire
// layout, for the benchmarks, the fuzz seeds and the soak test.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wire/frame.h"

namespace frames {

using Bytes = std::vector<uint8_t>;

inline constexpr std::array<uint8_t, 8> MANAGER_ADDRESS = {0x01, 0x20, 0x11, 0x00,
                                                           0x00, 0x00, 0x78, 0x01};
inline constexpr std::array<uint8_t, 8> CLIENT_ADDRESS = {0x02, 0x30, 0x21, 0x00,
                                                          0x00, 0x00, 0x42, 0x07};

// A frame of total bytes, command at byte 3, the length in the short form
// (total at most 257) or in the long form.
inline Bytes Frame(uint8_t command, size_t total, bool longForm) {
    Bytes frame(total, 0);
    if (longForm) {
        frame[FRAME_LONG_LENGTH] = static_cast<uint8_t>((total - 3) >> 8);
        frame[FRAME_LONG_LENGTH + 1] = static_cast<uint8_t>((total - 3) & 0xFF);
        frame[FRAME_SHORT_LENGTH] = LENGTH_ESCAPE;
    } else {
        frame[FRAME_SHORT_LENGTH] = static_cast<uint8_t>(total - 3);
    }
    frame[FRAME_COMMAND] = command;
    std::memcpy(frame.data() + FRAME_SENDER, MANAGER_ADDRESS.data(), ADDRESS_SIZE);
    std::memcpy(frame.data() + FRAME_RECEIVER, CLIENT_ADDRESS.data(), ADDRESS_SIZE);
    return frame;
}

// The 30-byte field of an ASCII name: big-endian units, zero padded.
inline std::array<uint8_t, NAME_FIELD_SIZE> NameField(const char *name) {
    std::array<uint8_t, NAME_FIELD_SIZE> field{};
    for (size_t i = 0; i < NAME_UNITS && name[i] != 0; ++i) {
        field[2 * i + 1] = static_cast<uint8_t>(name[i]);
    }
    return field;
}

inline Bytes ManagerInfo(uint8_t rule, std::array<uint8_t, 4> version) {
    Bytes frame = Frame(MSG_MANAGER_INFO, PROBE_REPLY_MIN_SIZE, false);
    frame[PROBE_REPLY_RULE] = rule;
    std::memcpy(frame.data() + PROBE_REPLY_VERSION, version.data(), version.size());
    return frame;
}

inline Bytes LoginReply(uint8_t status) {
    Bytes frame = Frame(MSG_LOGIN_REPLY, LOGIN_REPLY_MIN_SIZE, false);
    const auto admin = NameField("admin");
    std::memcpy(frame.data() + LOGIN_NAME, admin.data(), admin.size());
    frame[LOGIN_REPLY_STATUS] = status;
    return frame;
}

inline Bytes Ack(uint8_t command, uint8_t operation, uint8_t status) {
    Bytes frame = Frame(command, ACK_MIN_SIZE, false);
    frame[ACK_OPERATION] = operation;
    frame[ACK_STATUS] = status;
    return frame;
}

// Answer to an assignment for user; status at byte 20, the name echo at 21-50.
inline Bytes RightsControl(const char *user, uint8_t status) {
    Bytes frame = Frame(MSG_RIGHTS_CONTROL, RIGHTS_CONTROL_MIN_SIZE, false);
    frame[RIGHTS_CONTROL_STATUS] = status;
    const auto name = NameField(user);
    std::memcpy(frame.data() + RIGHTS_CONTROL_NAME, name.data(), name.size());
    return frame;
}

// A rights table of count entries for user (with no entry: a status byte).
inline Bytes RightsTable(const char *user, size_t count, uint8_t status = 1) {
    const size_t total = RIGHTS_TABLE_ENTRIES + (count == 0 ? 1 : RIGHTS_ENTRY_SIZE * count);
    Bytes frame = Frame(MSG_RIGHTS_TABLE, total, true);
    const auto name = NameField(user);
    std::memcpy(frame.data() + RIGHTS_TABLE_NAME, name.data(), name.size());
    if (count == 0) {
        frame[RIGHTS_TABLE_STATUS] = status;
    }
    for (size_t i = 0; i < count; ++i) {
        uint8_t *entry = frame.data() + RIGHTS_TABLE_ENTRIES + RIGHTS_ENTRY_SIZE * i;
        entry[0] = 0x10;
        entry[6] = static_cast<uint8_t>(i >> 8);
        entry[7] = static_cast<uint8_t>(i & 0xFF);
        entry[RIGHTS_ENTRY_LEVEL] = static_cast<uint8_t>(i % 3);
    }
    return frame;
}

// A user list (MSG_USER_LIST) or server list (MSG_SERVER_LIST) of count entries.
inline Bytes List(uint8_t command, size_t count, uint8_t status = 1) {
    const size_t entrySize = command == MSG_USER_LIST ? USER_ENTRY_SIZE : SERVER_ENTRY_SIZE;
    const size_t total = LIST_ENTRIES + (count == 0 ? 1 : entrySize * count);
    Bytes frame = Frame(command, total, true);
    if (count == 0) {
        frame[LIST_STATUS] = status;
    }
    for (size_t i = 0; i < count; ++i) {
        uint8_t *entry = frame.data() + LIST_ENTRIES + entrySize * i;
        const char name[] = {'n', 'o', 'd', 'e', '-', static_cast<char>('a' + i / 676 % 26),
                             static_cast<char>('a' + i / 26 % 26), static_cast<char>('a' + i % 26),
                             0};
        const auto field = NameField(name);
        std::memcpy(entry, field.data(), field.size());
        if (command == MSG_SERVER_LIST) {
            entry[SERVER_ENTRY_VALUE1 + 3] = static_cast<uint8_t>(i);
            entry[SERVER_ENTRY_VALUE2] = static_cast<uint8_t>(i >> 8);
        }
    }
    return frame;
}

}  // namespace frames
