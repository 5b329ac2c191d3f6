// Frames for the fakes, the harnesses, the benchmarks and the fuzz targets,
// each laid out by the table in wire/frame.h.
#include "support/frames.h"

#include <algorithm>
#include <cstring>

namespace frames {

// Every builder below that takes an Ends, and both fixed requests, start here. The buffer is
// zero-filled first, so any field a builder doesn't set goes out as zero. total is both the buffer
// size and the length passed to the header writer, and it has to cover the header, which is
// written straight into the buffer.
Bytes Frame(uint8_t command, FrameForm form, size_t total, const Ends &ends) {
    Bytes frame(total, 0);
    WriteFrameHeader(frame.data(), form, total, command, ends.sender.data(), ends.receiver.data());
    return frame;
}

// Sizes the frame from the payload, so the length given to the header writer always matches the
// bytes that follow; an empty payload gives a bare header.
Bytes Frame(uint8_t command, FrameForm form, const Bytes &payload, const Ends &ends) {
    Bytes frame = Frame(command, form, FRAME_HEADER_SIZE + payload.size(), ends);
    std::copy(payload.begin(), payload.end(), frame.begin() + FRAME_PAYLOAD);
    return frame;
}

// Stores each UTF-16 unit high byte first, so u"a" becomes 00 61. Units past NAME_UNITS are
// dropped silently, and a shorter name leaves the rest of the field zero.
Bytes NameField(const std::u16string &name) {
    Bytes field(NAME_FIELD_SIZE, 0);
    for (size_t i = 0; i < name.size() && i < NAME_UNITS; ++i) {
        field[2 * i] = static_cast<uint8_t>(name[i] >> 8);
        field[2 * i + 1] = static_cast<uint8_t>(name[i] & 0xFF);
    }
    return field;
}

Bytes NameField(const char *ascii) {
    Bytes field(NAME_FIELD_SIZE, 0);
    // The bound is tested before the character is read, so a string of NAME_UNITS or more
    // characters is never read beyond that count. The high byte of each unit keeps its zero from
    // the fill.
    for (size_t i = 0; i < NAME_UNITS && ascii[i] != 0; ++i) {
        field[2 * i + 1] = static_cast<uint8_t>(ascii[i]);
    }
    return field;
}

namespace {

// Overwrites in place and never grows the frame: the caller must have sized it to hold offset plus
// all of bytes.
void Place(Bytes &frame, size_t offset, const Bytes &bytes) {
    std::copy(bytes.begin(), bytes.end(), frame.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

Bytes ManagerInfo(uint8_t rule, std::array<uint8_t, 4> version, const Ends &ends) {
    Bytes frame = Frame(MSG_MANAGER_INFO, FrameForm::Short, PROBE_REPLY_MIN_SIZE, ends);
    frame[PROBE_REPLY_RULE] = rule;
    std::memcpy(frame.data() + PROBE_REPLY_VERSION, version.data(), version.size());
    return frame;
}

Bytes LoginReply(uint8_t status, const Ends &ends) {
    Bytes frame = Frame(MSG_LOGIN_REPLY, FrameForm::Short, LOGIN_REPLY_MIN_SIZE, ends);
    std::memcpy(frame.data() + LOGIN_NAME, ADMIN_NAME_FIELD.data(), NAME_FIELD_SIZE);
    frame[LOGIN_REPLY_STATUS] = status;
    return frame;
}

Bytes Ack(uint8_t command, uint8_t operation, uint8_t status, const Ends &ends) {
    Bytes frame = Frame(command, FrameForm::Short, ACK_MIN_SIZE, ends);
    frame[ACK_OPERATION] = operation;
    frame[ACK_STATUS] = status;
    return frame;
}

Bytes RightsControl(const char *user, uint8_t status, const Ends &ends) {
    Bytes frame = Frame(MSG_RIGHTS_CONTROL, FrameForm::Short, RIGHTS_CONTROL_MIN_SIZE, ends);
    frame[RIGHTS_CONTROL_STATUS] = status;
    Place(frame, RIGHTS_CONTROL_NAME, NameField(user));
    return frame;
}

// With a count of zero the table carries a single status byte where the entries would start;
// otherwise status is ignored and count entries follow.
Bytes RightsTable(const char *user, size_t count, uint8_t status, const Ends &ends) {
    const size_t total = RIGHTS_TABLE_ENTRIES + (count == 0 ? 1 : RIGHTS_ENTRY_SIZE * count);
    Bytes frame = Frame(MSG_RIGHTS_TABLE, FrameForm::Long, total, ends);
    Place(frame, RIGHTS_TABLE_NAME, NameField(user));
    if (count == 0) {
        frame[RIGHTS_TABLE_STATUS] = status;
    }
    for (size_t i = 0; i < count; ++i) {
        uint8_t *entry = frame.data() + RIGHTS_TABLE_ENTRIES + RIGHTS_ENTRY_SIZE * i;
        entry[0] = 0x10;
        // The entry's index, high byte first, tells entries apart: entry 258 gets 01 02. It
        // repeats after 65536 entries.
        entry[6] = static_cast<uint8_t>(i >> 8);
        entry[7] = static_cast<uint8_t>(i & 0xFF);
        // Levels cycle 0, 1, 2, so a table of three or more entries holds each of them.
        entry[RIGHTS_ENTRY_LEVEL] = static_cast<uint8_t>(i % 3);
    }
    return frame;
}

Bytes List(uint8_t command, size_t count, uint8_t status, const Ends &ends) {
    // Any command other than MSG_USER_LIST gets the server entry size, but only MSG_SERVER_LIST
    // has its value fields filled below.
    const size_t entrySize = command == MSG_USER_LIST ? USER_ENTRY_SIZE : SERVER_ENTRY_SIZE;
    const size_t total = LIST_ENTRIES + (count == 0 ? 1 : entrySize * count);
    Bytes frame = Frame(command, FrameForm::Long, total, ends);
    if (count == 0) {
        frame[LIST_STATUS] = status;
    }
    for (size_t i = 0; i < count; ++i) {
        const size_t entry = LIST_ENTRIES + entrySize * i;
        // The suffix is the index as three base-26 letters: 0 gives node-aaa, 27 node-abb and 676
        // node-baa. Names repeat after 17576 entries.
        const char name[] = {'n',
                             'o',
                             'd',
                             'e',
                             '-',
                             static_cast<char>('a' + i / 676 % 26),
                             static_cast<char>('a' + i / 26 % 26),
                             static_cast<char>('a' + i % 26),
                             0};
        Place(frame, entry, NameField(name));
        if (command == MSG_SERVER_LIST) {
            // The index is split over two fields: entry 300 puts 44 here and 1 in the first byte
            // of the second value.
            frame[entry + SERVER_ENTRY_VALUE1 + 3] = static_cast<uint8_t>(i);
            frame[entry + SERVER_ENTRY_VALUE2] = static_cast<uint8_t>(i >> 8);
        }
    }
    return frame;
}

// The sender address is all zeros; std::to_array copies the built-in default address array into
// the std::array that Ends holds.
Bytes ProbeRequest() {
    Bytes frame = Frame(MSG_MANAGER_INFO_QUERY, FrameForm::Short, PROBE_REQUEST_SIZE,
                        Ends{Address{}, std::to_array(DEFAULT_MANAGER_ADDRESS)});
    frame[FRAME_PAYLOAD] = PROBE_PAYLOAD_0;
    frame[FRAME_PAYLOAD + 1] = PROBE_PAYLOAD_1;
    return frame;
}

Bytes AdminLoginRequest() {
    Bytes frame =
        Frame(MSG_LOGIN, FrameForm::Short, LOGIN_REQUEST_SIZE, Ends{Address{}, std::to_array(DEFAULT_MANAGER_ADDRESS)});
    std::memcpy(frame.data() + LOGIN_NAME, ADMIN_NAME_FIELD.data(), NAME_FIELD_SIZE);
    return frame;
}

// Takes raw pointers rather than an Ends, so it calls the header writer directly. Both must point
// to complete addresses, session as the sender and manager as the receiver.
Bytes UserListRequest(const uint8_t *session, const uint8_t *manager) {
    Bytes frame(LIST_QUERY_REQUEST_SIZE, 0);
    WriteFrameHeader(frame.data(), FrameForm::Short, frame.size(), MSG_LIST_QUERY, session, manager);
    frame[LIST_QUERY_SELECTOR] = LIST_SELECT_USERS;
    return frame;
}

}  // namespace frames
