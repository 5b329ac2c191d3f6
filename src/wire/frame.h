// The manager protocol's frame layout: one table of sizes and byte offsets,
// the command codes and records made from messages.h's lists, the protocol's
// constants, and the one writer and reader of a frame's header. The library,
// the reference manager, the benchmarks, the fuzzers and the tests' fake
// manager all build their frames on it; nothing else writes a header.
// Changing a line here or in messages.h changes the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <korvane/korvane.h>

#include "wire/messages.h"

// Frame header, bytes 0-19 of every frame in both directions.
inline constexpr size_t FRAME_HEADER_SIZE = 20;
inline constexpr size_t FRAME_LONG_LENGTH = 0;   // bytes 0-1, long form only, big-endian
inline constexpr size_t FRAME_SHORT_LENGTH = 2;  // byte 2: length less 3, or LENGTH_ESCAPE
inline constexpr size_t FRAME_COMMAND = 3;
inline constexpr size_t FRAME_SENDER = 4;     // bytes 4-11
inline constexpr size_t FRAME_RECEIVER = 12;  // bytes 12-19
inline constexpr size_t FRAME_PAYLOAD = 20;
inline constexpr size_t ADDRESS_SIZE = 8;
inline constexpr uint8_t LENGTH_ESCAPE = 0xFF;
inline constexpr size_t SHORT_FRAME_MAX = 257;
inline constexpr size_t LONG_FRAME_MAX = 65538;
inline constexpr size_t REQUEST_BUFFER_SIZE = 40000;
inline constexpr uint16_t MANAGER_PORT = 9734;

// The manager address that a client puts in its requests before its first
// login, and again after its logout.
inline constexpr uint8_t DEFAULT_MANAGER_ADDRESS[ADDRESS_SIZE] = {0x01, 0x20, 0x11, 0x00, 0x00, 0x00, 0x78, 0x00};

// Wire forms of names and passwords.
inline constexpr size_t NAME_UNITS = 15;
inline constexpr size_t NAME_FIELD_SIZE = 30;
// A password has 0 units, or 6 to 15 (an administrator's, 6 to 15).
inline constexpr size_t PASSWORD_MIN_UNITS = KORVANE_MIN_PASSWORD_UNITS;
inline constexpr size_t PASSWORD_MAX_UNITS = KORVANE_MAX_PASSWORD_UNITS;
inline constexpr size_t PASSWORD_BLOCK_SIZE = 32;
inline constexpr size_t PASSWORD_KEY_SIZE = 24;
inline constexpr size_t PASSWORD_BODY_BYTES = 30;  // block bytes 0-29 travel in the body

// The fixed administrator account that logins and logouts name.
inline constexpr char ADMIN_NAME[] = "admin";

// Command codes, from the lists of messages.h.
#define KORVANE_REQUEST_CODE(name, code, log, length, form, reply, otherReply, call) \
    inline constexpr uint8_t name = code;
#define KORVANE_REPLY_CODE(name, code, form) inline constexpr uint8_t name = code;
KORVANE_MESSAGES(KORVANE_REQUEST_CODE)
KORVANE_REPLY_MESSAGES(KORVANE_REPLY_CODE)
#undef KORVANE_REQUEST_CODE
#undef KORVANE_REPLY_CODE

// Probe: MSG_MANAGER_INFO_QUERY request and MSG_MANAGER_INFO reply.
inline constexpr size_t PROBE_REQUEST_SIZE = 22;
inline constexpr uint8_t PROBE_PAYLOAD_0 = 1;      // request byte 20
inline constexpr uint8_t PROBE_PAYLOAD_1 = 0x0C;   // request byte 21
inline constexpr size_t PROBE_REPLY_RULE = 12;     // version rule selector
inline constexpr size_t PROBE_REPLY_VERSION = 62;  // bytes 62-65, most significant first
// The version rule: with the selector PROBE_RULE_STRICT the manager's version
// must be at least PROBE_MIN_VERSION_STRICT, with any other selector at least
// PROBE_MIN_VERSION_OTHER; versions compare byte by byte from the left.
inline constexpr uint8_t PROBE_RULE_STRICT = 1;
inline constexpr uint8_t PROBE_MIN_VERSION_STRICT[4] = {6, 0, 0, 5};
inline constexpr uint8_t PROBE_MIN_VERSION_OTHER[4] = {3, 0, 0, 0};
inline constexpr size_t PROBE_REPLY_MIN_SIZE = 66;

// Login: MSG_LOGIN request and MSG_LOGIN_REPLY reply.
inline constexpr size_t LOGIN_REQUEST_SIZE = 86;
inline constexpr size_t LOGIN_NAME = 20;      // bytes 20-49, request and reply
inline constexpr size_t LOGIN_PASSWORD = 50;  // bytes 50-79: password block bytes 0-29
inline constexpr size_t LOGIN_VALUE = 80;     // bytes 80-83, least significant first
inline constexpr size_t LOGIN_REPLY_STATUS = 50;
inline constexpr size_t LOGIN_REPLY_MIN_SIZE = 51;

// Logout: MSG_LOGOUT request and MSG_ADMIN_ACK reply.
inline constexpr size_t LOGOUT_REQUEST_SIZE = 80;
inline constexpr size_t LOGOUT_NAME = 20;        // bytes 20-49
inline constexpr size_t LOGOUT_NAME_AGAIN = 50;  // bytes 50-79
inline constexpr uint8_t ADMIN_ACK_OP_LOGOUT = 7;

// MSG_ACK and MSG_ADMIN_ACK replies.
inline constexpr size_t ACK_OPERATION = 20;
inline constexpr size_t ACK_STATUS = 21;
inline constexpr size_t ACK_MIN_SIZE = 22;
inline constexpr uint8_t ACK_OP_CLEAR_RIGHTS = 0;
inline constexpr uint8_t ACK_OP_UPDATE_USER = 6;
inline constexpr uint8_t ACK_OP_ADD_USER = 7;
inline constexpr uint8_t ACK_OP_DELETE_USER = 8;

// Account requests.
inline constexpr size_t ADD_USER_REQUEST_SIZE = 81;
inline constexpr size_t ADD_USER_NAME = 20;      // bytes 20-49
inline constexpr size_t ADD_USER_PASSWORD = 50;  // bytes 50-79
inline constexpr size_t UPDATE_USER_REQUEST_SIZE = 111;
inline constexpr size_t UPDATE_USER_NAME = 20;      // bytes 20-49
inline constexpr size_t UPDATE_USER_NEW_NAME = 50;  // bytes 50-79
inline constexpr size_t UPDATE_USER_PASSWORD = 80;  // bytes 80-109
inline constexpr size_t DELETE_USER_REQUEST_SIZE = 50;
inline constexpr size_t DELETE_USER_NAME = 20;  // bytes 20-49

// Rights: MSG_RIGHTS_TABLE (both directions) and MSG_RIGHTS_CONTROL.
inline constexpr size_t RIGHTS_TABLE_NAME = 20;     // bytes 20-49
inline constexpr size_t RIGHTS_TABLE_ENTRIES = 50;  // entry i at 50 + 10i
inline constexpr size_t RIGHTS_TABLE_STATUS = 50;   // status byte of a table without entries
inline constexpr size_t RIGHTS_ENTRY_SIZE = 10;
inline constexpr size_t RIGHTS_ENTRY_TARGET_SIZE = 8;
inline constexpr size_t RIGHTS_ENTRY_LEVEL = 8;
inline constexpr uint8_t RIGHTS_LEVEL_MAX = 2;
inline constexpr int32_t RIGHTS_ASSIGN_MAX = 3995;  // (40000 - 50) / 10: what fits the request buffer
inline constexpr int32_t RIGHTS_FETCH_MAX = 1024;
inline constexpr size_t RIGHTS_CONTROL_REQUEST_SIZE = 51;
inline constexpr size_t RIGHTS_CONTROL_MODE = 20;    // request byte 20
inline constexpr size_t RIGHTS_CONTROL_STATUS = 20;  // reply byte 20
inline constexpr size_t RIGHTS_CONTROL_NAME = 21;    // bytes 21-50, request and reply
inline constexpr size_t RIGHTS_CONTROL_MIN_SIZE = 51;
inline constexpr uint8_t RIGHTS_MODE_CLEAR = 0;
inline constexpr uint8_t RIGHTS_MODE_GET = 1;

// User and server lists: MSG_LIST_QUERY and the long-form list replies.
inline constexpr size_t LIST_QUERY_REQUEST_SIZE = 21;
inline constexpr size_t LIST_QUERY_SELECTOR = 20;
inline constexpr uint8_t LIST_SELECT_USERS = 4;
inline constexpr uint8_t LIST_SELECT_SERVERS = 5;
inline constexpr size_t LIST_ENTRIES = 20;  // entry i at 20 + s*i
inline constexpr size_t LIST_STATUS = 20;   // status byte of a list without entries
inline constexpr size_t USER_ENTRY_SIZE = 61;
inline constexpr size_t SERVER_ENTRY_SIZE = 38;
inline constexpr size_t SERVER_ENTRY_VALUE1 = 30;  // entry bytes 30-33
inline constexpr size_t SERVER_ENTRY_VALUE2 = 34;  // entry bytes 34-37
inline constexpr int32_t USER_LIST_MAX = 295;
inline constexpr int32_t SERVER_LIST_MAX = 1024;

static_assert(50 + RIGHTS_ENTRY_SIZE * RIGHTS_ASSIGN_MAX == REQUEST_BUFFER_SIZE,
              "the largest assignment fills the request buffer exactly");
static_assert(LIST_ENTRIES + USER_ENTRY_SIZE * USER_LIST_MAX <= LONG_FRAME_MAX, "a full user list fits a long frame");
static_assert(LIST_ENTRIES + SERVER_ENTRY_SIZE * SERVER_LIST_MAX <= LONG_FRAME_MAX,
              "a full server list fits a long frame");

// The public limits of korvane.h are these frame sizes; the two agree.
static_assert(USER_LIST_MAX == KORVANE_MAX_USERS, "korvane.h's user limit is the user list's");
static_assert(SERVER_LIST_MAX == KORVANE_MAX_SERVERS, "korvane.h's server limit is the server list's");
static_assert(RIGHTS_FETCH_MAX == KORVANE_MAX_RIGHTS_READ, "korvane.h's read-back limit is the rights fetch's");
static_assert(RIGHTS_ASSIGN_MAX == KORVANE_MAX_RIGHTS_ASSIGN, "korvane.h's assignment limit is the request's");
static_assert(NAME_UNITS == KORVANE_MAX_NAME_UNITS, "korvane.h's name length is the name field's");
static_assert(RIGHTS_LEVEL_MAX == KORVANE_MAX_RIGHTS_LEVEL, "korvane.h's highest level is the wire's");
static_assert(NAME_UNITS == KORVANE_MAX_PASSWORD_UNITS,
              "a password block holds at most a name's units, as korvane.h says");

// The NameField of ADMIN_NAME: its units big-endian, zeros after them.
inline constexpr std::array<uint8_t, NAME_FIELD_SIZE> ADMIN_NAME_FIELD = [] {
    std::array<uint8_t, NAME_FIELD_SIZE> field{};
    for (size_t i = 0; ADMIN_NAME[i] != 0; ++i) {
        field[2 * i + 1] = static_cast<uint8_t>(ADMIN_NAME[i]);
    }
    return field;
}();
static_assert(sizeof ADMIN_NAME - 1 <= NAME_UNITS, "the administrator's name fits a name field");

// Total length of a frame from its header: long form when byte 2 is 0xFF.
inline size_t FrameTotalLength(const uint8_t *header) {
    if (header[FRAME_SHORT_LENGTH] == LENGTH_ESCAPE) {
        return (static_cast<size_t>(header[FRAME_LONG_LENGTH]) << 8 | header[FRAME_LONG_LENGTH + 1]) + 3;
    }
    return static_cast<size_t>(header[FRAME_SHORT_LENGTH]) + 3;
}

inline bool IsLongForm(const uint8_t *header) {
    return header[FRAME_SHORT_LENGTH] == LENGTH_ESCAPE;
}

// The two ways a header gives a frame's length: byte 2 alone (short, up to
// SHORT_FRAME_MAX bytes in all), or bytes 0-1 with byte 2 set to LENGTH_ESCAPE
// (long, up to LONG_FRAME_MAX). Each command's form is fixed by the protocol,
// whatever the frame's length.
enum class FrameForm : uint8_t { Short, Long };

// The commands of messages.h as records, for code that looks a command up
// rather than naming it.
struct RequestCommand {
    uint8_t code;
    const char *name;     // "MSG_LOGIN"
    const char *logName;  // "login": the manager's log and `serve --inject`
    size_t length;        // the one length the manager takes; 0: a rights table
    FrameForm form;
    uint8_t reply;       // the command of its reply
    uint8_t otherReply;  // the other one, where the request chooses; 0: none
    const char *call;    // the library's call; "": the request's mode or selector tells
};
struct ReplyCommand {
    uint8_t code;
    const char *name;
    FrameForm form;
};

#define KORVANE_MESSAGE_RECORD(name, code, log, length, form, reply, otherReply, call) \
    RequestCommand{name, #name, log, length, FrameForm::form, reply, otherReply, call},
#define KORVANE_REPLY_RECORD(name, code, form) ReplyCommand{name, #name, FrameForm::form},
inline constexpr RequestCommand REQUEST_COMMANDS[] = {KORVANE_MESSAGES(KORVANE_MESSAGE_RECORD)};
inline constexpr ReplyCommand REPLY_COMMANDS[] = {KORVANE_REPLY_MESSAGES(KORVANE_REPLY_RECORD)};
#undef KORVANE_MESSAGE_RECORD
#undef KORVANE_REPLY_RECORD

// The request of command code, or null when code is no request's.
constexpr const RequestCommand *FindRequest(uint8_t code) {
    for (const RequestCommand &request : REQUEST_COMMANDS) {
        if (request.code == code) {
            return &request;
        }
    }
    return nullptr;
}

// Whether some request takes a reply of command code.
constexpr bool IsReplyCommand(uint8_t code) {
    for (const RequestCommand &request : REQUEST_COMMANDS) {
        if (request.reply == code || (request.otherReply != 0 && request.otherReply == code)) {
            return true;
        }
    }
    return false;
}

// The form in which command code travels as a reply: a command of
// KORVANE_REPLY_MESSAGES in its own, a request's command in its request's.
// False when no request takes code as its reply.
constexpr bool FindReplyForm(uint8_t code, FrameForm *form) {
    if (!IsReplyCommand(code)) {
        return false;
    }
    for (const ReplyCommand &reply : REPLY_COMMANDS) {
        if (reply.code == code) {
            *form = reply.form;
            return true;
        }
    }
    *form = FindRequest(code)->form;
    return true;
}

// "MSG_LOGIN" of any command of messages.h, or null.
constexpr const char *CommandConstantName(uint8_t code) {
    if (const RequestCommand *request = FindRequest(code)) {
        return request->name;
    }
    for (const ReplyCommand &reply : REPLY_COMMANDS) {
        if (reply.code == code) {
            return reply.name;
        }
    }
    return nullptr;
}

// The lists agree with themselves: no code twice, every reply a command of
// theirs, every command of KORVANE_REPLY_MESSAGES some request's reply, and
// a length given exactly where the form is short.
inline constexpr bool COMMAND_LISTS_AGREE = [] {
    for (const RequestCommand &request : REQUEST_COMMANDS) {
        for (const RequestCommand &other : REQUEST_COMMANDS) {
            if (&other != &request && other.code == request.code) {
                return false;
            }
        }
        if (CommandConstantName(request.reply) == nullptr ||
            (request.otherReply != 0 && CommandConstantName(request.otherReply) == nullptr)) {
            return false;
        }
        if ((request.length == 0) != (request.form == FrameForm::Long)) {
            return false;  // a fixed length is a short frame's, the rights table's the long form's
        }
    }
    for (const ReplyCommand &reply : REPLY_COMMANDS) {
        size_t same = 0;
        for (const ReplyCommand &other : REPLY_COMMANDS) {
            same += other.code == reply.code ? 1 : 0;
        }
        if (same != 1 || FindRequest(reply.code) != nullptr || !IsReplyCommand(reply.code)) {
            return false;
        }
    }
    return true;
}();
static_assert(COMMAND_LISTS_AGREE, "messages.h: a code twice, a reply no request takes, or a shape of two minds");

// Writes the whole 20-byte header of a frame of total bytes: the length in
// form (a short frame's bytes 0-1 are zero), the command, and the sender and
// receiver addresses (null: eight zero bytes). total is at least
// FRAME_HEADER_SIZE and at most the form's maximum.
inline void WriteFrameHeader(uint8_t *frame, FrameForm form, size_t total, uint8_t command, const uint8_t *sender,
                             const uint8_t *receiver) {
    const size_t field = total - 3;
    if (form == FrameForm::Long) {
        frame[FRAME_LONG_LENGTH] = static_cast<uint8_t>(field >> 8);
        frame[FRAME_LONG_LENGTH + 1] = static_cast<uint8_t>(field & 0xFF);
        frame[FRAME_SHORT_LENGTH] = LENGTH_ESCAPE;
    } else {
        frame[FRAME_LONG_LENGTH] = 0;
        frame[FRAME_LONG_LENGTH + 1] = 0;
        frame[FRAME_SHORT_LENGTH] = static_cast<uint8_t>(field);
    }
    frame[FRAME_COMMAND] = command;
    if (sender != nullptr) {
        std::memcpy(frame + FRAME_SENDER, sender, ADDRESS_SIZE);
    } else {
        std::memset(frame + FRAME_SENDER, 0, ADDRESS_SIZE);
    }
    if (receiver != nullptr) {
        std::memcpy(frame + FRAME_RECEIVER, receiver, ADDRESS_SIZE);
    } else {
        std::memset(frame + FRAME_RECEIVER, 0, ADDRESS_SIZE);
    }
}
