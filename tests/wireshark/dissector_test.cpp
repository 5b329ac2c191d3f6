// The Wireshark dissector (tools/wireshark/korvane.lua, as the build makes
// it) under tshark: every request and reply of the protocol with its
// fields and Info line, frames split into 1-byte segments, bytes past a
// frame's declared total, frames that declare every total length in both
// length forms, random bytes, and the frames of the fuzz corpus. Every
// frame is built on support/frames.h and the table of wire/frame.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "capture.h"
#include "support/frames.h"
#include "wire/frame.h"

namespace {

using capture::Capture;
using capture::Reading;
using capture::Way;
using frames::Bytes;

// Every kind of expert info the dissector gives.
const std::vector<std::string> EXPERTS = {
    "below_minimum", "cut_short", "too_short", "wrong_size", "wrong_form", "wrong_direction", "unknown_command",
    "unknown_value", "no_status", "too_many",  "trailing",   "past_total", "refused",   "too_old"};

// Turns a kind from EXPERTS into the name of its tshark field: "too_old" becomes
// "korvane.expert.too_old".
std::string Expert(const std::string &kind) {
    return "korvane.expert." + kind;
}

// The field names to ask tshark for. Marks can only find kinds whose fields were asked for, so a
// test that checks marks must pass these to Dissect.
std::vector<std::string> ExpertFields() {
    std::vector<std::string> names;
    for (const std::string &kind : EXPERTS) {
        names.push_back(Expert(kind));
    }
    return names;
}

// The kinds of expert info of a row.
std::set<std::string> Marks(const capture::Row &row) {
    // Only the presence of a kind counts, not how often it occurs or with what text. Being a set,
    // the result compares without regard to order.
    std::set<std::string> marks;
    for (const std::string &kind : EXPERTS) {
        if (row.Has(Expert(kind))) {
            marks.insert(kind);
        }
    }
    return marks;
}

// Lower case and without separators, the form in which the expected values write byte fields such
// as korvane.target. The tests compare its result directly with what tshark prints.
std::string Hex(const uint8_t *bytes, size_t length) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0xF];
    }
    return text;
}

// Overwrites bytes in place and does not grow the frame, so offset plus the number of bytes must
// lie within it.
void Place(Bytes &frame, size_t offset, const Bytes &bytes) {
    std::copy(bytes.begin(), bytes.end(), frame.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Frames of a session between the library and a manager, beyond those of
// support/frames.h.
const frames::Ends CLIENT_TO_MANAGER{frames::CLIENT_ADDRESS, frames::MANAGER_ADDRESS};

// A stand-in for a password block: 32 bytes that no field may show.
Bytes PasswordBlock() {
    Bytes block(PASSWORD_BLOCK_SIZE);
    for (size_t i = 0; i < block.size(); ++i) {
        // Multiplying by 29 gives 32 different bytes, starting C3, DE, F9, and none of them is
        // zero. The block therefore cannot be taken for the zero bytes of a request without a
        // password, and a piece of it is easy to recognise in a field.
        block[i] = static_cast<uint8_t>(0xC3 ^ (i * 29));
    }
    return block;
}

// The block does not lie in one piece. Its first PASSWORD_BODY_BYTES go to offset and the next two
// into the header's long length field. Only a short-form frame may be passed, since in a long one
// those two bytes are the frame's length. The frame's header must be written before this call, or
// it could overwrite them.
void PlacePassword(Bytes &frame, size_t offset) {
    const Bytes block = PasswordBlock();
    std::copy(block.begin(), block.begin() + PASSWORD_BODY_BYTES, frame.begin() + static_cast<std::ptrdiff_t>(offset));
    frame[FRAME_LONG_LENGTH] = block[PASSWORD_BODY_BYTES];
    frame[FRAME_LONG_LENGTH + 1] = block[PASSWORD_BODY_BYTES + 1];
}

Bytes LoginRequest(uint32_t value) {
    Bytes frame = frames::AdminLoginRequest();
    PlacePassword(frame, LOGIN_PASSWORD);
    for (size_t i = 0; i < 4; ++i) {
        // The value goes in with its lowest byte first: 0x01020304 is stored as 04 03 02 01, and
        // the login_request case expects it to be read back as 16909060.
        frame[LOGIN_VALUE + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return frame;
}

Bytes LogoutRequest() {
    Bytes frame = frames::Frame(MSG_LOGOUT, FrameForm::Short, LOGOUT_REQUEST_SIZE, CLIENT_TO_MANAGER);
    // The request carries the name in two places, which is why its case expects "admin|admin" for
    // korvane.user.
    std::memcpy(frame.data() + LOGOUT_NAME, ADMIN_NAME_FIELD.data(), NAME_FIELD_SIZE);
    std::memcpy(frame.data() + LOGOUT_NAME_AGAIN, ADMIN_NAME_FIELD.data(), NAME_FIELD_SIZE);
    return frame;
}

// total changes the size of the frame and the length it declares together, leaving the name and
// password where they are. The add_user_wrong_size case uses this to send one byte too many.
Bytes AddUserRequest(const std::u16string &name, size_t total = ADD_USER_REQUEST_SIZE) {
    Bytes frame = frames::Frame(MSG_ADD_USER, FrameForm::Short, total, CLIENT_TO_MANAGER);
    Place(frame, ADD_USER_NAME, frames::NameField(name));
    PlacePassword(frame, ADD_USER_PASSWORD);
    return frame;
}

// Leaves the password bytes zero, which the dissector is expected to show as "none given (zero
// bytes)".
Bytes RenameRequest(const char *name, const char *newName) {
    Bytes frame = frames::Frame(MSG_UPDATE_USER, FrameForm::Short, UPDATE_USER_REQUEST_SIZE, CLIENT_TO_MANAGER);
    Place(frame, UPDATE_USER_NAME, frames::NameField(name));
    Place(frame, UPDATE_USER_NEW_NAME, frames::NameField(newName));
    return frame;
}

// The counterpart of RenameRequest: the new name stays zero and only the password is filled in, so
// korvane.new_name is expected to be empty.
Bytes NewPasswordRequest(const char *name) {
    Bytes frame = frames::Frame(MSG_UPDATE_USER, FrameForm::Short, UPDATE_USER_REQUEST_SIZE, CLIENT_TO_MANAGER);
    Place(frame, UPDATE_USER_NAME, frames::NameField(name));
    PlacePassword(frame, UPDATE_USER_PASSWORD);
    return frame;
}

Bytes DeleteRequest(const char *name) {
    Bytes frame = frames::Frame(MSG_DELETE_USER, FrameForm::Short, DELETE_USER_REQUEST_SIZE, CLIENT_TO_MANAGER);
    Place(frame, DELETE_USER_NAME, frames::NameField(name));
    return frame;
}

// Sets only the outer bytes of the target and its level; the bytes between stay zero.
// RightsEntry(0x88, 0xEF, 1) is the target 88000000000000ef with level 1. With 0 for both ends the
// target is all zero, which the assign_zero_target case expects to be marked.
Bytes RightsEntry(uint8_t first, uint8_t last, uint8_t level) {
    Bytes entry(RIGHTS_ENTRY_SIZE, 0);
    entry[0] = first;
    entry[RIGHTS_ENTRY_TARGET_SIZE - 1] = last;
    entry[RIGHTS_ENTRY_LEVEL] = level;
    return entry;
}

// The name field comes first and the entries follow without a count, so their number shows only in
// the frame's length. Three entries make 80 bytes: 20 of header, 30 of name and 10 for each entry.
Bytes AssignRequest(const char *name, const std::vector<Bytes> &entries) {
    Bytes payload = frames::NameField(name);
    for (const Bytes &entry : entries) {
        payload.insert(payload.end(), entry.begin(), entry.end());
    }
    return frames::LongFrame(MSG_RIGHTS_TABLE, payload, CLIENT_TO_MANAGER);
}

// The same request reads or clears a user's rights; the mode byte alone decides which call the
// dissector should name.
Bytes RightsControlRequest(const char *name, uint8_t mode) {
    Bytes frame = frames::Frame(MSG_RIGHTS_CONTROL, FrameForm::Short, RIGHTS_CONTROL_REQUEST_SIZE, CLIENT_TO_MANAGER);
    frame[RIGHTS_CONTROL_MODE] = mode;
    Place(frame, RIGHTS_CONTROL_NAME, frames::NameField(name));
    return frame;
}

// Users and servers are asked for with one command, told apart by this byte. It is overwritten
// without a check, so a test can also send a selector the protocol lacks, such as 9.
Bytes ListQuery(uint8_t selector) {
    Bytes frame =
        frames::UserListRequest(frames::CLIENT_ADDRESS.data(), frames::MANAGER_ADDRESS.data());
    frame[LIST_QUERY_SELECTOR] = selector;
    return frame;
}

// A header whose length field declares total bytes in its form, fewer than
// WriteFrameHeader accepts.
Bytes DeclaringTotal(Bytes frame, size_t total) {
    // Only the length field changes; the frame keeps its real size. The field counts the bytes
    // after the first three, so a declared total of 17 is stored as 14 and total must be at least
    // 3.
    if (IsLongForm(frame.data())) {
        frame[FRAME_LONG_LENGTH] = static_cast<uint8_t>((total - 3) >> 8);
        frame[FRAME_LONG_LENGTH + 1] = static_cast<uint8_t>((total - 3) & 0xFF);
    } else {
        frame[FRAME_SHORT_LENGTH] = static_cast<uint8_t>(total - 3);
    }
    return frame;
}

// Cuts the frame or fills it up with zero bytes. The length in its header is not touched, so a
// caller that needs it to match has to build the header afterwards.
Bytes Resized(Bytes frame, size_t total) {
    frame.resize(total, 0);
    return frame;
}

// The user list reply with bytes appended past its last whole entry, its
// length field counting them.
Bytes ListWithTail(size_t count, size_t tail) {
    // Takes the payload out of a finished list, lengthens it with zeros and frames it again, so
    // that the new header counts the tail. The tail must be shorter than an entry to stay a tail:
    // USER_ENTRY_SIZE - 1 is the longest that does not make another entry.
    const Bytes list = frames::List(MSG_USER_LIST, count);
    return frames::LongFrame(MSG_USER_LIST, Resized(Bytes(list.begin() + FRAME_PAYLOAD, list.end()),
                                                    list.size() - FRAME_PAYLOAD + tail),
                             frames::MANAGER_TO_CLIENT);
}

const std::string MANAGER_HEX = Hex(frames::MANAGER_ADDRESS.data(), ADDRESS_SIZE);
const std::string CLIENT_HEX = Hex(frames::CLIENT_ADDRESS.data(), ADDRESS_SIZE);
const std::string DEFAULT_MANAGER_HEX = Hex(DEFAULT_MANAGER_ADDRESS, ADDRESS_SIZE);
// The text the dissector should show in place of the block's bytes.
const std::string PASSWORD_SHOWN = "encrypted password block (32 bytes)";

// One frame with what tshark should show for it. Only the fields listed are compared, and an
// expected "" says that the frame has no value for that field.
struct KindCase {
    const char *name;
    Bytes frame;
    Way way;
    // field, and its values in the capture joined with '|'
    std::vector<std::pair<std::string, std::string>> fields;
    // Looked for as a part of the column, so it need not be the whole line. An empty text matches
    // any line and checks nothing.
    std::string info;                // the Info column
    std::set<std::string> marks;     // the kinds of expert info, exactly
};

// googletest prints a parameter with this operator when a test fails; the name says more than the
// bytes of the struct.
std::ostream &operator<<(std::ostream &out, const KindCase &c) {
    return out << c.name;
}

const Way TO = Way::ToManager;
const Way FROM = Way::FromManager;

// Names must be unique and consist of letters, digits and underscores, because the suite below
// makes test names of them. A frame sent the wrong way belongs here too: direction is part of a
// case, and the same command can be a request one way and a reply the other.
std::vector<KindCase> KindCases() {
    using frames::MANAGER_TO_CLIENT;
    const std::string manager = MANAGER_HEX, client = CLIENT_HEX;
    // In the first case the length 19 and the total 22 differ by the three bytes the length does
    // not count. The cases go through the protocol call by call, with good frames first and
    // refused, oversized and damaged ones among them. Those over a limit use the limit plus one,
    // so 296 users and 1025 rights entries are the smallest counts that must be marked too_many.
    // The last two declare totals of 17 and 3, below the header's 20 bytes.
    return {
        {"probe_request", frames::ProbeRequest(), TO,
         {{"korvane.direction", "request"}, {"korvane.form", "short"}, {"korvane.length", "19"},
          {"korvane.total", "22"}, {"korvane.command", "0x80"}, {"korvane.call", "LoginAdministrator"},
          {"korvane.sender", "0000000000000000"}, {"korvane.receiver", DEFAULT_MANAGER_HEX},
          {"korvane.probe_payload", "010c"}},
         "LoginAdministrator: version probe", {}},
        {"manager_info", frames::ManagerInfo(1, {6, 1, 0, 0}, MANAGER_TO_CLIENT), FROM,
         {{"korvane.direction", "reply"}, {"korvane.command", "0x8c"}, {"korvane.version", "6.1.0.0"},
          {"korvane.version_bytes", "06010000"}, {"korvane.version_rule", "1"}, {"korvane.version_accepted", "1"}},
         "reply: manager version 6.1.0.0, rule 1", {}},
        {"manager_too_old", frames::ManagerInfo(1, {6, 0, 0, 4}, MANAGER_TO_CLIENT), FROM,
         {{"korvane.version", "6.0.0.4"}, {"korvane.version_accepted", "0"}},
         "reply: manager version 6.0.0.4, rule 1, too old for the library", {"too_old"}},
        {"manager_other_rule", frames::ManagerInfo(2, {3, 0, 0, 0}, MANAGER_TO_CLIENT), FROM,
         {{"korvane.version", "3.0.0.0"}, {"korvane.version_rule", "2"}, {"korvane.version_accepted", "1"}},
         "reply: manager version 3.0.0.0, rule 2", {}},
        {"login_request", LoginRequest(0x01020304), TO,
         {{"korvane.command", "0x82"}, {"korvane.user", "admin"}, {"korvane.password", PASSWORD_SHOWN},
          {"korvane.login_value", "16909060"}, {"korvane.total", "86"}},
         "LoginAdministrator admin, login value 16909060", {}},
        {"login_accepted", frames::LoginReply(1, MANAGER_TO_CLIENT), FROM,
         {{"korvane.command", "0x83"}, {"korvane.user", "admin"}, {"korvane.status", "1"},
          {"korvane.status_name", "MANAGER_STATUS_OK"}, {"korvane.sender", manager}, {"korvane.receiver", client}},
         "reply: the manager carried out the request (1) to LoginAdministrator", {}},
        {"login_refused", frames::LoginReply(18, MANAGER_TO_CLIENT), FROM,
         {{"korvane.status", "18"}, {"korvane.status_name", "MANAGER_STATUS_LOGIN_REFUSED"}},
         "reply: login refused (18) to LoginAdministrator", {"refused"}},
        {"logout_request", LogoutRequest(), TO,
         {{"korvane.command", "0x89"}, {"korvane.user", "admin|admin"}, {"korvane.call", "LogoutAdministrator"},
          {"korvane.sender", client}, {"korvane.receiver", manager}},
         "LogoutAdministrator admin", {}},
        {"logout_reply", frames::Ack(MSG_ADMIN_ACK, ADMIN_ACK_OP_LOGOUT, 1, MANAGER_TO_CLIENT), FROM,
         {{"korvane.command", "0x81"}, {"korvane.operation", "7"}, {"korvane.call", "LogoutAdministrator"},
          {"korvane.status", "1"}},
         "reply: the manager carried out the request (1) to LogoutAdministrator", {}},
        {"add_user", AddUserRequest(u"alice"), TO,
         {{"korvane.command", "0x62"}, {"korvane.user", "alice"}, {"korvane.password", PASSWORD_SHOWN},
          {"korvane.call", "AddMatrixUser"}},
         "AddMatrixUser alice", {}},
        {"add_user_wide_name", AddUserRequest(u"Zo\u00eb \u4e2d\u6587"), TO,
         {{"korvane.user", "Zo\xc3\xab \xe4\xb8\xad\xe6\x96\x87"}}, "AddMatrixUser Zo\xc3\xab \xe4\xb8\xad\xe6\x96\x87",
         {}},
        {"add_user_fifteen_units", AddUserRequest(u"fifteen-units-x"), TO, {{"korvane.user", "fifteen-units-x"}},
         "AddMatrixUser fifteen-units-x", {}},
        {"add_user_exists", frames::Ack(MSG_ACK, ACK_OP_ADD_USER, 20, MANAGER_TO_CLIENT), FROM,
         {{"korvane.command", "0x61"}, {"korvane.operation", "7"}, {"korvane.status", "20"},
          {"korvane.status_name", "MANAGER_STATUS_USER_EXISTS"}, {"korvane.call", "AddMatrixUser"}},
         "reply: user exists (20) to AddMatrixUser", {"refused"}},
        {"user_limit", frames::Ack(MSG_ACK, ACK_OP_ADD_USER, 25, MANAGER_TO_CLIENT), FROM,
         {{"korvane.status_name", "MANAGER_STATUS_USER_LIMIT"}}, "reply: user limit reached (25) to AddMatrixUser",
         {"refused"}},
        {"rename_user", RenameRequest("alice", "alicia"), TO,
         {{"korvane.command", "0x63"}, {"korvane.user", "alice"}, {"korvane.new_name", "alicia"},
          {"korvane.password", "none given (zero bytes)"}},
         "UpdateMatrixUser alice, new name alicia", {}},
        {"new_password", NewPasswordRequest("alice"), TO,
         {{"korvane.user", "alice"}, {"korvane.new_name", ""}, {"korvane.password", PASSWORD_SHOWN}},
         "UpdateMatrixUser alice, new password", {}},
        {"update_acknowledged", frames::Ack(MSG_ACK, ACK_OP_UPDATE_USER, 1, MANAGER_TO_CLIENT), FROM,
         {{"korvane.call", "UpdateMatrixUser"}, {"korvane.status", "1"}},
         "reply: the manager carried out the request (1) to UpdateMatrixUser", {}},
        {"delete_user", DeleteRequest("bob"), TO, {{"korvane.command", "0x64"}, {"korvane.user", "bob"}},
         "DeleteMatrixUser bob", {}},
        {"delete_no_such_user", frames::Ack(MSG_ACK, ACK_OP_DELETE_USER, 19, MANAGER_TO_CLIENT), FROM,
         {{"korvane.status", "19"}, {"korvane.status_name", "MANAGER_STATUS_NO_SUCH_USER"},
          {"korvane.call", "DeleteMatrixUser"}},
         "reply: no such user (19) to DeleteMatrixUser", {"refused"}},
        {"not_logged_in", frames::Ack(MSG_ACK, ACK_OP_DELETE_USER, 17, MANAGER_TO_CLIENT), FROM,
         {{"korvane.status_name", "MANAGER_STATUS_NOT_LOGGED_IN"}}, "reply: not logged in (17) to DeleteMatrixUser",
         {"refused"}},
        {"assign_rights",
         AssignRequest("alice", {RightsEntry(0x10, 1, 0), RightsEntry(0x88, 0xEF, 1), RightsEntry(0x01, 0x7F, 2)}),
         TO,
         {{"korvane.form", "long"}, {"korvane.length", "77"}, {"korvane.total", "80"}, {"korvane.command", "0x67"},
          {"korvane.user", "alice"}, {"korvane.entries", "3"},
          {"korvane.target", "1000000000000001|88000000000000ef|010000000000007f"}, {"korvane.level", "0|1|2"},
          {"korvane.call", "AssignMatrixUserPermissions"}},
         "AssignMatrixUserPermissions alice, 3 entries", {}},
        {"assign_zero_target", AssignRequest("alice", {RightsEntry(0, 0, 1)}), TO, {{"korvane.entries", "1"}},
         "AssignMatrixUserPermissions alice, 1 entries", {"unknown_value"}},
        {"assign_answer", frames::RightsControl("alice", 1, MANAGER_TO_CLIENT), FROM,
         {{"korvane.command", "0x6c"}, {"korvane.direction", "reply"}, {"korvane.status", "1"},
          {"korvane.user", "alice"}, {"korvane.call", "AssignMatrixUserPermissions"}},
         "reply: the manager carried out the request (1) to AssignMatrixUserPermissions alice", {}},
        {"assign_bad_rights", frames::RightsControl("alice", 23, MANAGER_TO_CLIENT), FROM,
         {{"korvane.status_name", "MANAGER_STATUS_BAD_RIGHTS"}},
         "reply: bad rights entry (23) to AssignMatrixUserPermissions alice", {"refused"}},
        {"get_rights", RightsControlRequest("alice", RIGHTS_MODE_GET), TO,
         {{"korvane.command", "0x6c"}, {"korvane.direction", "request"}, {"korvane.mode", "1"},
          {"korvane.user", "alice"}, {"korvane.call", "GetMatrixUserRights"}},
         "GetMatrixUserRights alice", {}},
        {"clear_rights", RightsControlRequest("alice", RIGHTS_MODE_CLEAR), TO,
         {{"korvane.mode", "0"}, {"korvane.call", "ClearMatrixUserRights"}}, "ClearMatrixUserRights alice", {}},
        {"clear_acknowledged", frames::Ack(MSG_ACK, ACK_OP_CLEAR_RIGHTS, 1, MANAGER_TO_CLIENT), FROM,
         {{"korvane.operation", "0"}, {"korvane.call", "ClearMatrixUserRights"}},
         "reply: the manager carried out the request (1) to ClearMatrixUserRights", {}},
        {"rights_table", frames::RightsTable("alice", 3, 1, MANAGER_TO_CLIENT), FROM,
         {{"korvane.direction", "reply"}, {"korvane.form", "long"}, {"korvane.user", "alice"},
          {"korvane.entries", "3"}, {"korvane.target", "1000000000000000|1000000000000001|1000000000000002"},
          {"korvane.level", "0|1|2"}, {"korvane.status", ""}, {"korvane.call", "GetMatrixUserRights"}},
         "reply: alice holds 3 rights entries", {}},
        {"rights_table_empty", frames::RightsTable("alice", 0, 1, MANAGER_TO_CLIENT), FROM,
         {{"korvane.status", "1"}, {"korvane.target", ""}, {"korvane.total", "51"}},
         "reply: the manager carried out the request (1), no rights entries for alice", {}},
        {"rights_table_refused", frames::RightsTable("bob", 0, 19, MANAGER_TO_CLIENT), FROM,
         {{"korvane.status", "19"}}, "reply: no such user (19), no rights entries for bob", {"refused"}},
        {"rights_table_short_form",
         frames::ShortFrame(MSG_RIGHTS_TABLE, Resized(frames::NameField("alice"), NAME_FIELD_SIZE + 1),
                            MANAGER_TO_CLIENT),
         FROM, {{"korvane.form", "short"}}, "no rights entries for alice", {"wrong_form", "refused"}},
        {"rights_table_over_limit", frames::RightsTable("alice", RIGHTS_FETCH_MAX + 1, 1, MANAGER_TO_CLIENT), FROM,
         {{"korvane.entries", "1025"}}, "reply: alice holds 1025 rights entries", {"too_many"}},
        {"user_list_query", ListQuery(LIST_SELECT_USERS), TO,
         {{"korvane.command", "0x60"}, {"korvane.selector", "4"}, {"korvane.call", "GetMatrixUserList"}},
         "GetMatrixUserList", {}},
        {"server_list_query", ListQuery(LIST_SELECT_SERVERS), TO,
         {{"korvane.selector", "5"}, {"korvane.call", "GetMatrixServerList"}}, "GetMatrixServerList", {}},
        {"list_query_bad_selector", ListQuery(9), TO, {{"korvane.selector", "9"}}, "", {"unknown_value"}},
        {"user_list", frames::List(MSG_USER_LIST, 3, 1, MANAGER_TO_CLIENT), FROM,
         {{"korvane.command", "0x69"}, {"korvane.entries", "3"}, {"korvane.user_entry", "node-aaa|node-aab|node-aac"},
          {"korvane.call", "GetMatrixUserList"}},
         "reply: 3 users: node-aaa, node-aab, node-aac", {}},
        {"user_list_empty", frames::List(MSG_USER_LIST, 0, 1, MANAGER_TO_CLIENT), FROM,
         {{"korvane.status", "1"}, {"korvane.total", "21"}},
         "reply: the manager carried out the request (1), no users", {}},
        {"user_list_tail", ListWithTail(1, USER_ENTRY_SIZE - 1), FROM,
         {{"korvane.entries", "1"}, {"korvane.user_entry", "node-aaa"}}, "reply: 1 users: node-aaa", {"trailing"}},
        {"user_list_header_only", frames::LongFrame(MSG_USER_LIST, {}, MANAGER_TO_CLIENT), FROM,
         {{"korvane.total", "20"}, {"korvane.status", ""}}, "no users", {"no_status"}},
        {"user_list_short_form", frames::ShortFrame(MSG_USER_LIST, {1}, MANAGER_TO_CLIENT), FROM,
         {{"korvane.form", "short"}, {"korvane.status", "1"}}, "no users", {"wrong_form"}},
        {"user_list_over_limit", frames::List(MSG_USER_LIST, USER_LIST_MAX + 1, 1, MANAGER_TO_CLIENT), FROM,
         {{"korvane.entries", "296"}}, "reply: 296 users: node-aaa, node-aab, node-aac, node-aad, node-aae, ...",
         {"too_many"}},
        {"server_list", frames::List(MSG_SERVER_LIST, 2, 1, MANAGER_TO_CLIENT), FROM,
         {{"korvane.command", "0x6b"}, {"korvane.entries", "2"}, {"korvane.server", "node-aaa|node-aab"},
          {"korvane.server.value1", "0|16777216"}, {"korvane.server.value2", "0|0"},
          {"korvane.call", "GetMatrixServerList"}},
         "reply: 2 servers: node-aaa, node-aab", {}},
        {"ack_cut_short", frames::ShortFrame(MSG_ACK, {ACK_OP_ADD_USER}, MANAGER_TO_CLIENT), FROM,
         {{"korvane.total", "21"}, {"korvane.operation", "7"}, {"korvane.status", ""}}, "", {"too_short"}},
        {"login_reply_cut_short", frames::ShortFrame(MSG_LOGIN_REPLY, frames::NameField("admin"), MANAGER_TO_CLIENT),
         FROM, {{"korvane.user", "admin"}, {"korvane.status", ""}}, "", {"too_short"}},
        {"unknown_command", frames::Frame(0x7F, FrameForm::Short, ACK_MIN_SIZE, MANAGER_TO_CLIENT), FROM,
         {{"korvane.command", "0x7f"}}, "reply: unknown command 0x7F", {"unknown_command"}},
        {"request_from_manager", AddUserRequest(u"alice"), FROM, {{"korvane.direction", "reply"}},
         "reply: MSG_ADD_USER in the wrong direction", {"wrong_direction"}},
        {"reply_to_manager", frames::Ack(MSG_ACK, ACK_OP_ADD_USER, 1), TO, {{"korvane.direction", "request"}},
         "request: MSG_ACK in the wrong direction", {"wrong_direction"}},
        {"add_user_wrong_size", AddUserRequest(u"alice", ADD_USER_REQUEST_SIZE + 1), TO,
         {{"korvane.total", "82"}, {"korvane.user", "alice"}}, "AddMatrixUser alice", {"wrong_size"}},
        {"ack_header_only", frames::Frame(MSG_ACK, FrameForm::Short, FRAME_HEADER_SIZE, MANAGER_TO_CLIENT), FROM,
         {{"korvane.total", "20"}, {"korvane.status", ""}}, "", {"too_short"}},
        {"length_below_header", DeclaringTotal(frames::Frame(MSG_ACK, FrameForm::Short, FRAME_HEADER_SIZE), 17), FROM,
         {{"korvane.total", "17"}, {"korvane.length", "14"}, {"korvane.command", "0x61"}},
         "reply: MSG_ACK, length 17 below the header", {"below_minimum"}},
        {"long_length_below_header", DeclaringTotal(frames::Frame(MSG_ACK, FrameForm::Long, FRAME_HEADER_SIZE), 3),
         FROM, {{"korvane.total", "3"}, {"korvane.length", "0"}, {"korvane.form", "long"}}, "length 3 below the header",
         {"below_minimum"}},
    };
}

// The values of every field of a reading, joined over its packets.
std::string Values(const Reading &reading, const std::string &field) {
    // Packets without the field leave no gap in the result. A frame spread over many packets,
    // whose fields appear in one of them, therefore gives the same text as the frame sent whole,
    // which the split tests depend on.
    std::string joined;
    for (const capture::Row &row : reading.rows) {
        const std::string values = row.Joined(field);
        if (!values.empty()) {
            joined += (joined.empty() ? "" : "|") + values;
        }
    }
    return joined;
}

// The union over the packets. It tells which kinds occurred but not where, so a test that cares
// about the packet uses Marks on its row.
std::set<std::string> AllMarks(const Reading &reading) {
    std::set<std::string> marks;
    for (const capture::Row &row : reading.rows) {
        const std::set<std::string> own = Marks(row);
        marks.insert(own.begin(), own.end());
    }
    return marks;
}

// No Lua error and no exception in any packet.
void ExpectNoErrors(const Reading &reading) {
    // ASSERT_TRUE ends this helper only, and the calling test goes on. With ran false the rows may
    // be missing or incomplete, and the diagnostics printed here are the first thing to read.
    ASSERT_TRUE(reading.ran) << reading.diagnostics;
    for (const capture::Row &row : reading.rows) {
        // Both fields are in BASE_FIELDS, so they are present in a reading whatever names the test
        // asked for.
        EXPECT_FALSE(row.Has("_ws.lua.error")) << "packet " << row.Joined("frame.number") << ": "
                                               << row.Joined("_ws.col.Info");
        EXPECT_FALSE(row.Has("_ws.malformed")) << "packet " << row.Joined("frame.number") << ": "
                                               << row.Joined("_ws.col.Info");
    }
}

// EveryKind searches each of these fields for bytes of the password block, and SplitFrames
// compares each between the whole and the split frame. A field the dissector gains is covered by
// both checks only once it is listed here, even if no case names an expected value for it.
const std::vector<std::string> KIND_FIELDS = {
    "korvane.form",         "korvane.length",          "korvane.total",         "korvane.command",
    "korvane.call",         "korvane.sender",          "korvane.receiver",      "korvane.user",
    "korvane.new_name",     "korvane.password",        "korvane.login_value",   "korvane.probe_payload",
    "korvane.version_rule", "korvane.version",         "korvane.version_bytes", "korvane.version_accepted",
    "korvane.operation",    "korvane.status",          "korvane.status_name",   "korvane.mode",
    "korvane.selector",     "korvane.entries",         "korvane.target",        "korvane.level",
    "korvane.user_entry",   "korvane.server",          "korvane.server.value1", "korvane.server.value2",
    "korvane.trailing",     "korvane.password.piece",  "korvane.past_total",    "korvane.status_hint"};

// Takes names by value, so the shared KIND_FIELDS stays as it is while the expert fields are added
// to the copy.
std::vector<std::string> WithExperts(std::vector<std::string> names) {
    const std::vector<std::string> experts = ExpertFields();
    names.insert(names.end(), experts.begin(), experts.end());
    return names;
}

class EveryKind : public testing::TestWithParam<KindCase> {};

// Sends one frame on a connection of its own and compares three things: the listed fields, a part
// of the Info column and the exact set of marks. After that it makes sure that the password block
// has not leaked into a field.
TEST_P(EveryKind, FieldsInfoAndMarks) {
    const KindCase &c = GetParam();
    Capture capture;
    // Goes out in segments of 1400 bytes, so the largest cases, such as 1025 rights entries, take
    // several packets and depend on the reassembly that Dissect turns on by default.
    capture.Open().Send(c.way, c.frame);
    const Reading reading = capture::Dissect(capture, WithExperts(KIND_FIELDS));
    ExpectNoErrors(reading);
    for (const auto &[field, expected] : c.fields) {
        EXPECT_EQ(Values(reading, field), expected) << field;
    }
    EXPECT_NE(Values(reading, "_ws.col.Info").find(c.info), std::string::npos)
        << Values(reading, "_ws.col.Info") << " lacks " << c.info;
    // Compares whole sets: a mark too many fails just as a missing one does, and a good frame must
    // have none.
    EXPECT_EQ(AllMarks(reading), c.marks);
    // The password block never shows as bytes: no field holds its hex.
    const Bytes block = PasswordBlock();
    // Bytes 4 to 11 of the block, 16 hex digits. A piece from inside is enough to find the block,
    // and it is also found in a field that shows only part of the block around it.
    const std::string blockHex = Hex(block.data() + 4, 8);
    for (const std::string &field : KIND_FIELDS) {
        EXPECT_EQ(Values(reading, field).find(blockHex), std::string::npos) << field;
    }
}

// The generator names each test after its case, so a single kind can be run with a filter and a
// failure names the frame.
INSTANTIATE_TEST_SUITE_P(Dissector, EveryKind, testing::ValuesIn(KindCases()),
                         [](const testing::TestParamInfo<KindCase> &param) { return std::string(param.param.name); });

// A whole exchange on one connection: the request, then its reply.
TEST(Dissector, RequestAndReplyOnOneConnectionAreToldApartByDirection) {
    Capture capture;
    capture::Connection connection = capture.Open();
    // Each of the two frames fits one segment, so packet 1 is the request and packet 2 the reply,
    // and the rows below can be read by index.
    connection.Send(TO, AssignRequest("carol", {RightsEntry(0x22, 2, 2)}));
    connection.Send(FROM, frames::RightsControl("carol", 1, frames::MANAGER_TO_CLIENT));
    const Reading reading = capture::Dissect(capture, WithExperts(KIND_FIELDS));
    ExpectNoErrors(reading);
    // An ASSERT, because the lines after it index two rows.
    ASSERT_EQ(reading.rows.size(), 2u);
    EXPECT_EQ(reading.rows[0].Joined("korvane.direction"), "request");
    EXPECT_EQ(reading.rows[0].Joined("korvane.command"), "0x67");
    EXPECT_EQ(reading.rows[1].Joined("korvane.direction"), "reply");
    EXPECT_EQ(reading.rows[1].Joined("korvane.command"), "0x6c");
    // A sound exchange has no marks. In particular, the reply must not count as bytes past the
    // request, though both travel on one connection.
    EXPECT_EQ(AllMarks(reading), std::set<std::string>{});
}

// Frames split into segments: each is dissected once, in the packet that
// completes it, with the same fields as when it travels whole.
struct SplitCase {
    const char *name;
    Bytes frame;
    Way way;
    // Bytes in each packet; it must be smaller than the frame, or nothing is split.
    size_t segment;
};

std::ostream &operator<<(std::ostream &out, const SplitCase &c) {
    return out << c.name;
}

class SplitFrames : public testing::TestWithParam<SplitCase> {};

// Sends the same frame whole and in pieces, reads both captures with the same fields and expects
// equal values. The whole frame serves as the expectation, so no field values need to be written
// down for these cases.
TEST_P(SplitFrames, AreReassembledWithTheFieldsOfTheWholeFrame) {
    const SplitCase &c = GetParam();
    Capture whole;
    // With the frame's own size as the segment, the frame is one packet. It must therefore fit
    // into a single IPv4 packet.
    whole.Open().Send(c.way, c.frame, c.frame.size());
    Capture split;
    split.Open().Send(c.way, c.frame, c.segment);
    // Without this a case whose segment is too large would compare two identical captures and
    // pass.
    ASSERT_GT(split.packets(), 1u);
    const std::vector<std::string> names = WithExperts(KIND_FIELDS);
    const Reading expected = capture::Dissect(whole, names);
    const Reading reading = capture::Dissect(split, names);
    ExpectNoErrors(expected);
    ExpectNoErrors(reading);
    // names includes the expert fields, so a mark that appears only for the split frame, or only
    // for the whole one, fails here.
    for (const std::string &field : names) {
        EXPECT_EQ(Values(reading, field), Values(expected, field)) << field;
    }
    // Only the last packet carries the frame.
    for (size_t i = 0; i + 1 < reading.rows.size(); ++i) {
        EXPECT_FALSE(reading.rows[i].Has("korvane.direction")) << "packet " << i + 1;
    }
    EXPECT_TRUE(reading.rows.back().Has("korvane.direction"));
    // The total appears exactly once. A frame dissected again in a second packet would give the
    // number twice, joined with '|'.
    EXPECT_EQ(Values(reading, "korvane.total"), std::to_string(c.frame.size()));
}

// In the cases with 1-byte segments even the header arrives piece by piece, so the length cannot
// be read from the first packet. The last two take the largest user list and the largest
// assignment in ordinary segments of 1400 bytes. The direction varies too, since requests and
// replies have their own sequence numbers.
INSTANTIATE_TEST_SUITE_P(
    Dissector, SplitFrames,
    testing::Values(SplitCase{"rights_table_reply_by_bytes", frames::RightsTable("alice", 3, 1, frames::MANAGER_TO_CLIENT),
                              FROM, 1},
                    SplitCase{"login_reply_by_bytes", frames::LoginReply(18, frames::MANAGER_TO_CLIENT), FROM, 1},
                    SplitCase{"empty_user_list_by_bytes", frames::List(MSG_USER_LIST, 0, 1, frames::MANAGER_TO_CLIENT),
                              FROM, 1},
                    SplitCase{"assignment_by_bytes", AssignRequest("dave", {RightsEntry(1, 2, 1)}), TO, 1},
                    SplitCase{"full_user_list_in_segments",
                              frames::List(MSG_USER_LIST, USER_LIST_MAX, 1, frames::MANAGER_TO_CLIENT), FROM, 1400},
                    SplitCase{"largest_assignment_in_segments",
                              AssignRequest("erin", std::vector<Bytes>(RIGHTS_ASSIGN_MAX, RightsEntry(3, 4, 2))), TO,
                              1400}),
    [](const testing::TestParamInfo<SplitCase> &param) { return std::string(param.param.name); });

// Bytes that follow a whole frame on its connection lie past its declared
// total, in the frame's own segment or in one of their own.
TEST(Dissector, BytesPastTheDeclaredTotalAreMarkedAndTheFrameKept) {
    const Bytes reply = frames::Ack(MSG_ACK, ACK_OP_ADD_USER, 1, frames::MANAGER_TO_CLIENT);
    // One repeated value that is easy to tell from the reply; its hex is expected as a whole in
    // korvane.past_total.
    const Bytes extra(16, 0xEE);
    for (const bool ownSegment : {false, true}) {
        SCOPED_TRACE(ownSegment ? "in a segment of their own" : "in the frame's segment");
        Capture capture;
        capture::Connection connection = capture.Open();
        // The request travels the other way, so it must not shift where the reply starts in its
        // own direction.
        connection.Send(TO, AddUserRequest(u"alice"));
        if (ownSegment) {
            connection.Send(FROM, reply);
            connection.Send(FROM, extra);
        } else {
            // One Send puts the reply and the extra bytes in the same segment, as when a sender
            // writes both at once. The branch above makes two packets of them.
            Bytes both = reply;
            both.insert(both.end(), extra.begin(), extra.end());
            connection.Send(FROM, both);
        }
        const Reading reading = capture::Dissect(capture, WithExperts(KIND_FIELDS));
        ExpectNoErrors(reading);
        // Exactly one status: the extra bytes must not be read as another frame, and the reply
        // before them keeps its fields.
        EXPECT_EQ(Values(reading, "korvane.status"), "1");
        EXPECT_EQ(Values(reading, "korvane.past_total"), Hex(extra.data(), extra.size()));
        EXPECT_EQ(AllMarks(reading), std::set<std::string>{"past_total"});
        EXPECT_NE(Values(reading, "_ws.col.Info").find("16 bytes past the declared total"), std::string::npos);
    }
}

// Where a frame stands in its connection comes from the segments' own
// sequence numbers, whatever Wireshark's sequence settings: a frame split
// into segments is put together, and bytes past the first frame are told.
TEST(Dissector, FramesStandWhereTheirStreamPutsThemWhateverTheSequenceSettings) {
    const Bytes reply = frames::Ack(MSG_ACK, ACK_OP_ADD_USER, 1, frames::MANAGER_TO_CLIENT);
    const Bytes extra(16, 0xEE);
    const Bytes table = frames::RightsTable("alice", 3, 1, frames::MANAGER_TO_CLIENT);
    // One capture for the four readings below, so any difference between them can only come from
    // tshark's settings.
    Capture capture;
    capture::Connection connection = capture.Open();
    connection.Send(TO, AddUserRequest(u"alice"));
    connection.Send(FROM, reply);
    connection.Send(FROM, extra);
    capture::Connection split = capture.Open();
    // The second connection holds a reply cut into 5-byte pieces. Its later pieces also lie beyond
    // the first segment, yet they belong to the frame and must not count as bytes past it.
    split.Send(FROM, table, 5);
    for (const bool relative : {true, false}) {
        for (const bool analyze : {true, false}) {
            SCOPED_TRACE(std::string(relative ? "relative" : "absolute") + (analyze ? ", analysed" : ", not analysed"));
            // Reassembly stays on throughout; only the two sequence settings vary, in all four
            // combinations.
            const Reading reading = capture::Dissect(capture, WithExperts(KIND_FIELDS),
                                                     {.reassemble = true, .relative = relative, .analyze = analyze});
            ExpectNoErrors(reading);
            // Exactly the 16 extra bytes of the first connection. Had a piece of the split table
            // been taken for bytes past a frame, its hex would be joined to this value.
            EXPECT_EQ(Values(reading, "korvane.past_total"), Hex(extra.data(), extra.size()));
            EXPECT_EQ(AllMarks(reading), std::set<std::string>{"past_total"});
            // A search and not a comparison, since the totals of the other frames stand in the
            // same text.
            EXPECT_NE(Values(reading, "korvane.total").find(std::to_string(table.size())), std::string::npos)
                << Values(reading, "korvane.total");
        }
    }
}

// A reply that ends before its declared total, seen without reassembly
// (a capture that stops early, or tshark -o tcp.desegment_tcp_streams:FALSE).
TEST(Dissector, AReplyCutShortIsMarked) {
    const Bytes reply = frames::RightsTable("alice", 40, 1, frames::MANAGER_TO_CLIENT);
    Capture capture;
    // Half of a 40-entry reply still fits one segment of 1400 bytes, so the capture has a single
    // packet. The header and the name lie in that half, which is why the total and the user can be
    // checked below.
    capture.Open().Send(FROM, Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(reply.size() / 2)));
    // With reassembly on, tshark would hold the piece back and wait for the rest, which does not
    // come.
    const Reading reading = capture::Dissect(capture, WithExperts(KIND_FIELDS), {.reassemble = false});
    ExpectNoErrors(reading);
    // The declared total, not the number of bytes that arrived.
    EXPECT_EQ(Values(reading, "korvane.total"), std::to_string(reply.size()));
    EXPECT_EQ(Values(reading, "korvane.user"), "alice");
    // Only the presence of this mark is asked for; the dissector may give others for the same
    // piece.
    EXPECT_TRUE(AllMarks(reading).count("cut_short"));
}

// Frames that declare every total length, each alone on its connection and
// seen without reassembly: frames of up to COMPLETE_UP_TO bytes travel
// whole, longer ones only with their first bytes. A header cannot declare
// fewer than 3 bytes; the 1- and 2-byte pieces stand for those totals.
constexpr size_t COMPLETE_UP_TO = 600;
// The sweep is dealt out over this many tests, each with its own capture and tshark run. The
// number is also the end of the parameter range below, so both change together.
constexpr size_t SWEEP_SLICES = 8;

// What the sweep needs to know to predict a mark: with exact, any total but size is wrong, and
// without it only a smaller one is.
struct Command {
    uint8_t code;
    Way way;
    size_t size;     // a request's one size, or a reply's smallest
    bool exact;      // a request of one size
};

// Every command in each direction it travels, and one the protocol lacks.
const std::vector<Command> SWEEP_COMMANDS = {
    {MSG_MANAGER_INFO_QUERY, TO, PROBE_REQUEST_SIZE, true},
    {MSG_LOGIN, TO, LOGIN_REQUEST_SIZE, true},
    {MSG_LOGOUT, TO, LOGOUT_REQUEST_SIZE, true},
    {MSG_ADD_USER, TO, ADD_USER_REQUEST_SIZE, true},
    {MSG_UPDATE_USER, TO, UPDATE_USER_REQUEST_SIZE, true},
    {MSG_DELETE_USER, TO, DELETE_USER_REQUEST_SIZE, true},
    {MSG_RIGHTS_TABLE, TO, RIGHTS_TABLE_ENTRIES, false},
    {MSG_RIGHTS_CONTROL, TO, RIGHTS_CONTROL_REQUEST_SIZE, true},
    {MSG_LIST_QUERY, TO, LIST_QUERY_REQUEST_SIZE, true},
    {MSG_MANAGER_INFO, FROM, PROBE_REPLY_MIN_SIZE, false},
    {MSG_LOGIN_REPLY, FROM, LOGIN_REPLY_MIN_SIZE, false},
    {MSG_ADMIN_ACK, FROM, ACK_MIN_SIZE, false},
    {MSG_ACK, FROM, ACK_MIN_SIZE, false},
    {MSG_RIGHTS_CONTROL, FROM, RIGHTS_CONTROL_MIN_SIZE, false},
    {MSG_RIGHTS_TABLE, FROM, RIGHTS_TABLE_ENTRIES + 1, false},
    {MSG_USER_LIST, FROM, LIST_ENTRIES + 1, false},
    {MSG_SERVER_LIST, FROM, LIST_ENTRIES + 1, false},
    {0x7F, FROM, FRAME_HEADER_SIZE, false},
};

// The declared total and the bytes sent are kept apart, because most long frames of the sweep are
// sent only in part.
struct SweepFrame {
    size_t total;       // declared; 1 and 2: a piece of that many bytes
    FrameForm form;
    Command command;
    size_t held;        // bytes sent
};

// Goes through the whole sweep in each call and keeps the frames of one slice. Together the slices
// hold each frame exactly once.
std::vector<SweepFrame> SweepFrames(size_t slice) {
    std::vector<SweepFrame> list;
    size_t n = 0;
    auto add = [&](size_t total, FrameForm form) {
        // The command depends on n, the frame's place in the whole sweep, so it is the same
        // whatever slice is asked for. With 18 commands and 8 slices, slice 0 takes frames 0, 8,
        // 16 and 24, and so the commands at 0, 8, 16 and 6. Even slices meet the commands at even
        // places and odd slices the others, so all are covered only by the slices together.
        const Command command = SWEEP_COMMANDS[n % SWEEP_COMMANDS.size()];
        // A total of 17 is sent as a full header of 20 bytes, and one of 600 as 600 bytes. A total
        // of 601 is sent as 20 + 601 % 101 = 116 bytes. Above COMPLETE_UP_TO between 20 and 120
        // bytes are sent, always fewer than declared, which keeps the capture small over the many
        // long totals.
        const size_t held = total < 3 ? total
                            : total < FRAME_HEADER_SIZE ? FRAME_HEADER_SIZE
                            : total <= COMPLETE_UP_TO   ? total
                                                        : FRAME_HEADER_SIZE + total % 101;
        // n must advance for frames of other slices too, or the slices would overlap and the
        // commands would shift.
        if (n++ % SWEEP_SLICES == slice) {
            list.push_back({total, form, command, held});
        }
    };
    // The form has no meaning for these two, as no header is written for them.
    for (size_t total = 1; total < 3; ++total) {
        add(total, FrameForm::Short);
    }
    for (size_t total = 3; total <= SHORT_FRAME_MAX; ++total) {
        add(total, FrameForm::Short);
    }
    // Starts at 3 again, so totals that fit both forms are sent in each.
    for (size_t total = 3; total <= LONG_FRAME_MAX; ++total) {
        add(total, FrameForm::Long);
    }
    return list;
}

Bytes SweepBytes(const SweepFrame &f) {
    // At least a header's room even for a piece of 1 or 2 bytes, since WriteFrameHeader fills the
    // whole header. The resize at the end brings the frame to the bytes really sent.
    Bytes bytes(std::max(f.held, FRAME_HEADER_SIZE), 0);
    if (f.total >= 3) {
        // Writes a valid header first, with the total raised to 20 where it is smaller, and the
        // lines below then put the declared length over it. The addresses are the same for
        // requests and replies; the direction comes from the Send that carries the frame.
        WriteFrameHeader(bytes.data(), f.form, std::max(f.total, FRAME_HEADER_SIZE), f.command.code,
                         frames::CLIENT_ADDRESS.data(), frames::MANAGER_ADDRESS.data());
        // The header's length as declared, below 20 too.
        const size_t field = f.total - 3;
        if (f.form == FrameForm::Long) {
            bytes[FRAME_LONG_LENGTH] = static_cast<uint8_t>(field >> 8);
            bytes[FRAME_LONG_LENGTH + 1] = static_cast<uint8_t>(field & 0xFF);
        } else {
            bytes[FRAME_SHORT_LENGTH] = static_cast<uint8_t>(field);
        }
    }
    // For totals of 1 and 2 this leaves that many zero bytes. The rest of the payload is zero as
    // well.
    bytes.resize(f.held);
    return bytes;
}

class EveryTotalLength : public testing::TestWithParam<size_t> {};

// Each frame of the slice has to give a row with the total, form and command it was built with,
// and the marks that follow from its size. The expectations are worked out from the sweep's own
// data, so there is no table of results to keep up to date.
TEST_P(EveryTotalLength, IsDissectedWithoutErrorAndEveryBadFrameMarked) {
    const std::vector<SweepFrame> list = SweepFrames(GetParam());
    Capture capture;
    for (const SweepFrame &f : list) {
        // A connection for each frame keeps it at the start of its stream, so it cannot count as
        // bytes past an earlier one. The large segment puts each frame into a single packet, and
        // so row i belongs to frame i.
        capture.Open().Send(f.command.way, SweepBytes(f), LONG_FRAME_MAX);
    }
    const Reading reading =
        capture::Dissect(capture, WithExperts({"korvane.total", "korvane.form", "korvane.command"}),
                         {.reassemble = false});
    ExpectNoErrors(reading);
    // An ASSERT, because the loop pairs rows and frames by index.
    ASSERT_EQ(reading.rows.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const SweepFrame &f = list[i];
        const capture::Row &row = reading.rows[i];
        SCOPED_TRACE(testing::Message() << "total " << f.total << (f.form == FrameForm::Long ? " long" : " short")
                                        << " command " << int(f.command.code) << ", " << f.held << " bytes: "
                                        << row.Joined("_ws.col.Info"));
        // Also for a single byte: the dissector has to claim the packet rather than leave it
        // alone.
        ASSERT_TRUE(row.Has("korvane.direction"));
        const std::set<std::string> marks = Marks(row);
        // One or two bytes hold no complete length, so there is no total, form or command to
        // compare.
        if (f.total < 3) {
            EXPECT_TRUE(marks.count("cut_short"));
            continue;
        }
        EXPECT_EQ(row.Joined("korvane.total"), std::to_string(f.total));
        EXPECT_EQ(row.Joined("korvane.form"), f.form == FrameForm::Long ? "long" : "short");
        char code[8];
        std::snprintf(code, sizeof code, "0x%02x", f.command.code);
        EXPECT_EQ(row.Joined("korvane.command"), code);
        // A total below the header makes the size rules of the command pointless, so only this
        // mark is asked for.
        if (f.total < FRAME_HEADER_SIZE) {
            EXPECT_TRUE(marks.count("below_minimum"));
            continue;
        }
        // Checked apart from the branches below: a long frame is cut short and may have the wrong
        // size for its command as well.
        if (f.held < f.total) {
            EXPECT_TRUE(marks.count("cut_short"));
        }
        // The order matters. An unknown command has no size to judge, a request of one size is
        // wrong above and below it, and the last branch covers the rest only below their smallest
        // size. There either mark will do: a user list of just a header, for example, is marked
        // no_status and a short acknowledgement too_short.
        if (f.command.code == 0x7F) {
            EXPECT_TRUE(marks.count("unknown_command"));
        } else if (f.command.exact && f.total != f.command.size) {
            EXPECT_TRUE(marks.count("wrong_size"));
        } else if (f.total < f.command.size) {
            EXPECT_TRUE(marks.count("too_short") || marks.count("no_status"));
        }
        // This also holds for frames that none of the branches above covers, such as a whole reply
        // longer than its smallest size.
        EXPECT_FALSE(marks.empty()) << "every frame of this sweep is wrong in some way";
    }
}

// Range leaves out its end, so the slices are 0 to 7, the remainders that SweepFrames compares
// with.
INSTANTIATE_TEST_SUITE_P(Dissector, EveryTotalLength, testing::Range<size_t>(0, SWEEP_SLICES));

// Bytes of no frame at all, from a fixed seed, in both directions, with
// and without reassembly.
TEST(Dissector, RandomBytesOnTheManagerPortRaiseNoError) {
    // The same build draws the same bytes in each run, so a failure can be repeated. Another draw
    // added anywhere in the loop changes all the bytes after it.
    std::mt19937 random(9734);
    Capture capture;
    for (int c = 0; c < 600; ++c) {
        capture::Connection connection = capture.Open();
        const int segments = 1 + static_cast<int>(random() % 4);
        for (int s = 0; s < segments; ++s) {
            // From 1 to 1500 bytes. At least one is needed, since Send makes no packet of empty
            // bytes.
            Bytes bytes(1 + random() % 1500);
            for (uint8_t &byte : bytes) {
                byte = static_cast<uint8_t>(random());
            }
            // The direction is drawn for each Send, so a connection can have random bytes both
            // ways. The segment is 1 to 1500 and so never zero, which Send could not step by.
            connection.Send(random() % 2 == 0 ? TO : FROM, bytes, 1 + random() % 1500);
        }
    }
    // The capture is built once and read twice, so both settings see the same bytes.
    for (const bool reassemble : {true, false}) {
        SCOPED_TRACE(reassemble ? "reassembled" : "segment by segment");
        const Reading reading = capture::Dissect(capture, ExpertFields(), {.reassemble = reassemble});
        ExpectNoErrors(reading);
        size_t dissected = 0;
        for (const capture::Row &row : reading.rows) {
            // Random bytes have no expected fields; what counts is that the dissector looked at
            // some packets. Without this count the test would also pass if it had claimed none.
            dissected += row.Has("korvane.direction") ? 1 : 0;
        }
        EXPECT_GT(dissected, 0u);
    }
}

// The frames of the fuzz seeds (fuzz/make_corpus.py) and 10000 frames made
// from them by flipping, cutting and lengthening, from a fixed seed.
struct CorpusFrame {
    Bytes bytes;
    Way way;
};

// Reads the seed files back into single frames with the direction each travels. The folder a file
// lies in tells its layout: a row of requests, or a row of replies after two leading bytes.
std::vector<CorpusFrame> CorpusFrames() {
    std::vector<CorpusFrame> list;
    std::vector<std::filesystem::path> paths;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(KORVANE_CORPUS_DIR)) {
        if (entry.is_regular_file()) {
            paths.push_back(entry.path());
        }
    }
    // Directory iteration has no fixed order. The mutation test picks seeds by index from a fixed
    // random sequence, so without sorting it could make other frames on another file system.
    std::sort(paths.begin(), paths.end());
    for (const std::filesystem::path &path : paths) {
        const std::string target = path.parent_path().filename().string();
        std::ifstream in(path, std::ios::binary);
        // The extra parentheses around the first iterator are needed: without them the line would
        // declare a function and not a vector.
        const Bytes seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (target == "fuzz_credentials") {
            continue;  // names and keys, no frames
        }
        size_t at = 0;
        if (target == "fuzz_manager_requests") {
            // (flags, length high, length low, frame) after one another
            while (at + 3 <= seed.size()) {
                // The length has its high byte first: 01 02 means 258 bytes. The loop's condition
                // guarantees that the three bytes can be read; the flags byte is passed over.
                const size_t length = static_cast<size_t>(seed[at + 1] << 8 | seed[at + 2]);
                at += 3;
                // A length that points past the end of the file gives the bytes that are left.
                const size_t end = std::min(seed.size(), at + length);
                // A length of 0 makes no frame but still moves on by three bytes, so the loop
                // comes to an end.
                if (end > at) {
                    list.push_back({Bytes(seed.begin() + static_cast<std::ptrdiff_t>(at),
                                          seed.begin() + static_cast<std::ptrdiff_t>(end)),
                                    TO});
                }
                at = end;
            }
            continue;
        }
        // a receive cap and an allocation byte, then replies, each but the
        // last after its 16-bit length
        at = 2;
        std::vector<Bytes> replies;
        while (at < seed.size()) {
            Bytes reply;
            if (at + 2 <= seed.size()) {
                const size_t length = static_cast<size_t>(seed[at] << 8 | seed[at + 1]);
                // Strictly less: a reply with a length must have at least one byte after it, as
                // otherwise it would be the last one. In a file of 10 bytes with at 2, a length of
                // 5 ends at 9 and is taken. A length of 6 would end at 10, so all 8 remaining
                // bytes, the two of the length included, become the last frame.
                if (length > 0 && at + 2 + length < seed.size()) {
                    reply.assign(seed.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                 seed.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
                    at += 2 + length;
                    list.push_back({reply, FROM});
                    continue;
                }
            }
            // The last reply has no length before it and takes the rest. The loop's condition
            // ensures that this is at least one byte.
            list.push_back({Bytes(seed.begin() + static_cast<std::ptrdiff_t>(at), seed.end()), FROM});
            break;
        }
    }
    return list;
}

TEST(Dissector, CorpusFramesAndTheirMutationsRaiseNoError) {
    const std::vector<CorpusFrame> seeds = CorpusFrames();
    // A wrong or empty corpus folder fails here and does not pass with nothing to dissect. The
    // draw of a seed below also divides by this number, which must not be zero.
    ASSERT_GT(seeds.size(), 50u);
    std::mt19937 random(65538);
    // The seeds go in unchanged first, and the mutated frames follow.
    std::vector<CorpusFrame> list = seeds;
    constexpr size_t MUTATED = 10000;
    for (size_t i = 0; i < MUTATED; ++i) {
        // A copy, so mutations do not pile up on a seed: each frame is one change away from its
        // original, apart from the limit on its size.
        CorpusFrame f = seeds[random() % seeds.size()];
        if (f.bytes.size() > 4000) {
            f.bytes.resize(4000 + random() % 200);  // cut short, keeping the capture small
        }
        switch (random() % 5) {
        case 0:  // flip bits
            // Up to four flips, and two of them may hit the same bit and cancel out. The check for
            // empty bytes keeps the remainder from dividing by zero.
            for (int k = 0; k < 4 && !f.bytes.empty(); ++k) {
                f.bytes[random() % f.bytes.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
            }
            break;
        case 1:  // cut
            // Adding 1 lets the result be anything from empty to the full frame, and also avoids a
            // remainder by zero for an empty one.
            f.bytes.resize(random() % (f.bytes.size() + 1));
            break;
        case 2:  // another length in the header
            // One of the first three bytes is replaced, so they must exist.
            if (f.bytes.size() >= 3) {
                f.bytes[random() % 3] = static_cast<uint8_t>(random());
            }
            break;
        case 3:  // bytes appended
            // Between 0 and 299 bytes. They follow whatever length the frame declares, so they can
            // end up past its total or complete a frame that was too short.
            for (size_t k = random() % 300; k > 0; --k) {
                f.bytes.push_back(static_cast<uint8_t>(random()));
            }
            break;
        default:  // the other direction
            f.way = f.way == TO ? FROM : TO;
            break;
        }
        // A cut can leave nothing, and Send would make no packet of it, so the list can end up
        // with fewer than 10000 mutated frames.
        if (!f.bytes.empty()) {
            list.push_back(f);
        }
    }
    Capture capture;
    for (const CorpusFrame &f : list) {
        // Each frame starts a connection, so a damaged one cannot disturb the reading of the next.
        // Segments of 1 to 1460 bytes let frames arrive whole as well as in many pieces.
        capture.Open().Send(f.way, f.bytes, 1 + random() % 1460);
    }
    for (const bool reassemble : {true, false}) {
        SCOPED_TRACE(reassemble ? "reassembled" : "segment by segment");
        // The marks themselves are not compared, since a mutated frame may rightly have any of
        // them. Asking for the expert fields still makes tshark produce them for each packet.
        const Reading reading = capture::Dissect(capture, ExpertFields(), {.reassemble = reassemble});
        ExpectNoErrors(reading);
    }
}

}  // namespace
