// The decoding proxy's reading of frames: the fields of each request and
// reply, by the offsets of the frame table, each read checked against the
// bytes given.
#include "proxy/proxy_decode.h"

#include <korvane/codes.h>
#include <korvane/korvane.hpp>

#include <algorithm>
#include <cstdio>

#include "support/hex.h"
#include "support/hidden.h"
#include "wire/frame.h"
#include "wire/name_field.h"

namespace {

// A frame as given, and the JSON object of its fields as it grows (when
// fields are wanted). Every field is read through Has, which refuses bytes
// past the end.
class Reader {
public:
    Reader(const uint8_t *frame, size_t length, DecodedFrame *out, bool fields)
        : frame_(frame), length_(length), out_(out), fields_(fields) {}

    bool fields() const { return fields_; }

    bool Has(size_t offset, size_t size) const { return offset <= length_ && size <= length_ - offset; }
    uint8_t Byte(size_t offset) const { return frame_[offset]; }
    const uint8_t *At(size_t offset) const { return frame_ + offset; }
    size_t length() const { return length_; }

    void Key(std::string_view key) {
        if (!fields_) {
            return;
        }
        out_->fields += out_->fields.empty() ? "{" : ",";
        AppendJsonString(out_->fields, key);
        out_->fields += ':';
    }
    void Number(std::string_view key, uint64_t value) {
        if (fields_) {
            Key(key);
            out_->fields += std::to_string(value);
        }
    }
    void Text(std::string_view key, std::string_view value) {
        if (fields_) {
            Key(key);
            AppendJsonString(out_->fields, value);
        }
    }
    void Raw(std::string_view key, std::string_view json) {
        if (fields_) {
            Key(key);
            out_->fields += json;
        }
    }
    // A name field at offset as text; false (and marked) when the frame ends first.
    bool Name(std::string_view key, size_t offset) {
        if (!Need(offset, NAME_FIELD_SIZE, key)) {
            return false;
        }
        if (fields_) {
            Text(key, NameText(frame_ + offset));
        }
        return true;
    }
    // A status byte at offset; the record shows it beside the fields.
    bool Status(size_t offset) {
        if (!Need(offset, 1, "status")) {
            return false;
        }
        out_->status = frame_[offset];
        return true;
    }
    bool Need(size_t offset, size_t size, std::string_view what) {
        if (Has(offset, size)) {
            return true;
        }
        Problem("too short for its " + std::string(what) + ": " + std::to_string(length_) +
                " bytes, the field ends at " + std::to_string(offset + size));
        return false;
    }
    void Problem(const std::string &problem) {
        if (out_->problem.empty()) {
            out_->problem = problem;
        }
    }
    DecodedFrame &out() { return *out_; }

    static std::string NameText(const uint8_t *field) {
        char16_t units[NAME_UNITS + 1] = {};
        DecodeName(field, units);
        return korvane::to_utf8(std::u16string_view(units, CountUnits(units, NAME_UNITS)),
                                korvane::Conversion::replace);
    }

private:
    const uint8_t *frame_;
    size_t length_;
    DecodedFrame *out_;
    bool fields_;
};

const char *CommandText(uint8_t code) {
    const char *name = CommandConstantName(code);
    return name != nullptr ? name : "unknown";
}

// A password block: bytes 0-29 at offset, bytes 30-31 in frame bytes 0-1.
// Only its length is written; whether it is all zero (no password given)
// is read, its bytes never.
void PasswordBlockField(Reader &reader, std::string_view key, size_t offset) {
    if (!reader.Need(offset, PASSWORD_BODY_BYTES, key)) {
        return;
    }
    bool given = reader.Byte(0) != 0 || reader.Byte(1) != 0;
    for (size_t i = 0; i < PASSWORD_BODY_BYTES; ++i) {
        given = given || reader.Byte(offset + i) != 0;
    }
    std::string length = "{\"length\":";
    length += std::to_string(PASSWORD_BLOCK_SIZE);
    length += '}';
    reader.Raw(key, given ? length : "null");
}

void RightsEntries(Reader &reader, size_t count) {
    if (!reader.fields()) {
        return;
    }
    std::string list = "[";
    for (size_t i = 0; i < count; ++i) {
        const size_t at = RIGHTS_TABLE_ENTRIES + RIGHTS_ENTRY_SIZE * i;
        list += i == 0 ? "{\"target\":" : ",{\"target\":";
        AppendJsonString(list, HexText(reader.At(at), RIGHTS_ENTRY_TARGET_SIZE));
        list += ",\"level\":" + std::to_string(reader.Byte(at + RIGHTS_ENTRY_LEVEL)) + "}";
    }
    reader.Raw("rights", list + "]");
}

// MSG_RIGHTS_TABLE both ways: the user, then entries or (a reply without
// entries) a status byte.
void DecodeRightsTable(Reader &reader, FrameDirection direction) {
    reader.out().call = direction == FrameDirection::Request ? "AssignMatrixUserPermissions" : "GetMatrixUserRights";
    if (!reader.Name("user", RIGHTS_TABLE_NAME)) {
        return;
    }
    const size_t count = (reader.length() - RIGHTS_TABLE_ENTRIES) / RIGHTS_ENTRY_SIZE;
    reader.out().entries = count;
    reader.Number("entries", count);
    if (direction == FrameDirection::Reply && count == 0) {
        reader.Status(RIGHTS_TABLE_STATUS);
        return;
    }
    RightsEntries(reader, count);
    if ((reader.length() - RIGHTS_TABLE_ENTRIES) % RIGHTS_ENTRY_SIZE != 0 && direction == FrameDirection::Request) {
        reader.Problem("bytes past the last whole rights entry");
    }
}

void DecodeListReply(Reader &reader, size_t entrySize, const char *call) {
    reader.out().call = call;
    if (reader.length() < LIST_ENTRIES + 1) {
        reader.Problem("no entry and no status byte");
        return;
    }
    const size_t count = (reader.length() - LIST_ENTRIES) / entrySize;
    reader.out().entries = count;
    reader.Number("entries", count);
    if (count == 0) {
        reader.Status(LIST_STATUS);
        return;
    }
    if (!reader.fields()) {
        return;
    }
    std::string list = "[";
    for (size_t i = 0; i < count; ++i) {
        const size_t at = LIST_ENTRIES + entrySize * i;
        if (entrySize == SERVER_ENTRY_SIZE) {
            list += i == 0 ? "{\"name\":" : ",{\"name\":";
            AppendJsonString(list, Reader::NameText(reader.At(at)));
            list += ",\"value1\":\"" + HexText(reader.At(at + SERVER_ENTRY_VALUE1), 4) + "\",\"value2\":\"" +
                    HexText(reader.At(at + SERVER_ENTRY_VALUE2), 4) + "\"}";
        } else {
            list += i == 0 ? "" : ",";
            AppendJsonString(list, Reader::NameText(reader.At(at)));
        }
    }
    reader.Raw(entrySize == SERVER_ENTRY_SIZE ? "servers" : "users", list + "]");
}

const char *AckCall(uint8_t operation) {
    switch (operation) {
    case ACK_OP_ADD_USER:
        return "AddMatrixUser";
    case ACK_OP_UPDATE_USER:
        return "UpdateMatrixUser";
    case ACK_OP_DELETE_USER:
        return "DeleteMatrixUser";
    case ACK_OP_CLEAR_RIGHTS:
        return "ClearMatrixUserRights";
    default:
        return "";
    }
}

// The call is the one of KORVANE_MESSAGES, or, where the request's mode or
// selector tells, the one it names.
void DecodeRequestBody(Reader &reader, uint8_t command) {
    DecodedFrame &out = reader.out();
    if (const RequestCommand *request = FindRequest(command)) {
        out.call = request->call;
    }
    switch (command) {
    case MSG_MANAGER_INFO_QUERY:
        if (reader.Need(FRAME_PAYLOAD, 2, "probe bytes")) {
            reader.Raw("probe", "[" + std::to_string(reader.Byte(FRAME_PAYLOAD)) + "," +
                                    std::to_string(reader.Byte(FRAME_PAYLOAD + 1)) + "]");
        }
        return;
    case MSG_LOGIN:
        if (reader.Name("user", LOGIN_NAME)) {
            PasswordBlockField(reader, "password_block", LOGIN_PASSWORD);
        }
        if (reader.Need(LOGIN_VALUE, 4, "login value")) {
            const uint8_t *v = reader.At(LOGIN_VALUE);
            reader.Number("login_value",
                          static_cast<uint32_t>(v[0] | v[1] << 8 | v[2] << 16) | static_cast<uint32_t>(v[3]) << 24);
        }
        return;
    case MSG_LOGOUT:
        if (reader.Name("user", LOGOUT_NAME)) {
            reader.Name("user_again", LOGOUT_NAME_AGAIN);
        }
        return;
    case MSG_ADD_USER:
        if (reader.Name("user", ADD_USER_NAME)) {
            PasswordBlockField(reader, "password_block", ADD_USER_PASSWORD);
        }
        return;
    case MSG_UPDATE_USER:
        if (reader.Name("user", UPDATE_USER_NAME) && reader.Name("new_name", UPDATE_USER_NEW_NAME)) {
            PasswordBlockField(reader, "password_block", UPDATE_USER_PASSWORD);
        }
        return;
    case MSG_DELETE_USER:
        reader.Name("user", DELETE_USER_NAME);
        return;
    case MSG_RIGHTS_TABLE:
        DecodeRightsTable(reader, FrameDirection::Request);
        return;
    case MSG_RIGHTS_CONTROL:
        if (reader.Need(RIGHTS_CONTROL_MODE, 1, "mode")) {
            const uint8_t mode = reader.Byte(RIGHTS_CONTROL_MODE);
            out.call = mode == RIGHTS_MODE_GET     ? "GetMatrixUserRights"
                       : mode == RIGHTS_MODE_CLEAR ? "ClearMatrixUserRights"
                                                   : "";
            reader.Text("mode", mode == RIGHTS_MODE_GET ? "get" : mode == RIGHTS_MODE_CLEAR ? "clear" : "unknown");
            reader.Name("user", RIGHTS_CONTROL_NAME);
        }
        return;
    case MSG_LIST_QUERY:
        if (reader.Need(LIST_QUERY_SELECTOR, 1, "selector")) {
            const uint8_t selector = reader.Byte(LIST_QUERY_SELECTOR);
            out.call = selector == LIST_SELECT_USERS     ? "GetMatrixUserList"
                       : selector == LIST_SELECT_SERVERS ? "GetMatrixServerList"
                                                         : "";
            reader.Text("list", selector == LIST_SELECT_USERS     ? "users"
                                : selector == LIST_SELECT_SERVERS ? "servers"
                                                                  : "unknown");
        }
        return;
    default:
        reader.Problem("not a request's command");
    }
}

void DecodeReplyBody(Reader &reader, uint8_t command) {
    DecodedFrame &out = reader.out();
    switch (command) {
    case MSG_MANAGER_INFO:
        out.call = "ProbeManager";
        if (reader.Need(PROBE_REPLY_RULE, 1, "version rule")) {
            reader.Number("rule", reader.Byte(PROBE_REPLY_RULE));
        }
        if (reader.Need(PROBE_REPLY_VERSION, 4, "version")) {
            const uint8_t *v = reader.At(PROBE_REPLY_VERSION);
            reader.Text("version", std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) +
                                       "." + std::to_string(v[3]));
        }
        return;
    case MSG_LOGIN_REPLY:
        out.call = "LoginAdministrator";
        if (reader.Name("user", LOGIN_NAME)) {
            reader.Status(LOGIN_REPLY_STATUS);
        }
        return;
    case MSG_ACK:
    case MSG_ADMIN_ACK:
        if (reader.Need(ACK_OPERATION, 1, "operation")) {
            const uint8_t operation = reader.Byte(ACK_OPERATION);
            out.call = command == MSG_ADMIN_ACK ? (operation == ADMIN_ACK_OP_LOGOUT ? "LogoutAdministrator" : "")
                                                : AckCall(operation);
            reader.Number("operation", operation);
            reader.Status(ACK_STATUS);
        }
        return;
    case MSG_RIGHTS_TABLE:
        DecodeRightsTable(reader, FrameDirection::Reply);
        return;
    case MSG_RIGHTS_CONTROL:
        out.call = "AssignMatrixUserPermissions";
        if (reader.Status(RIGHTS_CONTROL_STATUS)) {
            reader.Name("user", RIGHTS_CONTROL_NAME);
        }
        return;
    case MSG_USER_LIST:
        DecodeListReply(reader, USER_ENTRY_SIZE, "GetMatrixUserList");
        return;
    case MSG_SERVER_LIST:
        DecodeListReply(reader, SERVER_ENTRY_SIZE, "GetMatrixServerList");
        return;
    default:
        reader.Problem("not a reply's command");
    }
}

// The form each command travels in, as messages.h fixes it.
bool LongFormExpected(FrameDirection direction, uint8_t command) {
    FrameForm form = FrameForm::Short;
    if (direction == FrameDirection::Reply) {
        FindReplyForm(command, &form);
    } else if (const RequestCommand *request = FindRequest(command)) {
        form = request->form;
    }
    return form == FrameForm::Long;
}

}  // namespace

const char *DirectionName(FrameDirection direction) {
    return direction == FrameDirection::Request ? "request" : "reply";
}

const char *StatusName(int status) {
#define KORVANE_STATUS_NAME(name, value, text, hint) \
    if (status == (value)) return #name;
    KORVANE_MANAGER_STATUSES(KORVANE_STATUS_NAME)
#undef KORVANE_STATUS_NAME
    return "unknown";
}

const char *StatusText(int status) {
#define KORVANE_STATUS_TEXT(name, value, text, hint) \
    if (status == (value)) return text;
    KORVANE_MANAGER_STATUSES(KORVANE_STATUS_TEXT)
#undef KORVANE_STATUS_TEXT
    return "unknown status";
}

void AppendJsonString(std::string &out, std::string_view text) {
    out += '"';
    AppendEscaped(out, text, EscapeForm::Json);
    out += '"';
}

DecodedFrame DecodeFrame(FrameDirection direction, const uint8_t *frame, size_t length, DecodeDepth depth) {
    const bool fields = depth == DecodeDepth::Record;
    DecodedFrame out;
    out.length = length;
    if (length < FRAME_HEADER_SIZE) {
        out.commandName = length > FRAME_COMMAND ? CommandText(frame[FRAME_COMMAND]) : "unknown";
        out.command = length > FRAME_COMMAND ? frame[FRAME_COMMAND] : 0;
        out.problem = "cut short: " + std::to_string(length) + " bytes, no whole header";
        out.fields = fields ? "{}" : "";
        return out;
    }
    out.command = frame[FRAME_COMMAND];
    out.commandName = CommandText(out.command);
    out.form = IsLongForm(frame) ? "long" : "short";
    out.total = FrameTotalLength(frame);
    Reader reader(frame, std::min(length, out.total), &out, fields);
    reader.Text("sender", HexText(frame + FRAME_SENDER, ADDRESS_SIZE));
    reader.Text("receiver", HexText(frame + FRAME_RECEIVER, ADDRESS_SIZE));
    if (out.total < FRAME_HEADER_SIZE) {
        reader.Problem("declares " + std::to_string(out.total) + " bytes, fewer than a header");
    } else {
        if (length < out.total) {
            reader.Problem("cut short: " + std::to_string(length) + " of " + std::to_string(out.total) + " bytes");
        }
        if (LongFormExpected(direction, out.command) != IsLongForm(frame) && out.commandName != "unknown") {
            reader.Problem(std::string("in the ") + out.form + " form, which this command does not take");
        }
        if (direction == FrameDirection::Request) {
            DecodeRequestBody(reader, out.command);
        } else {
            DecodeReplyBody(reader, out.command);
        }
    }
    if (fields) {
        out.fields += "}";
    }
    return out;
}

std::string FrameRecord(const RecordContext &context, const DecodedFrame &frame) {
    std::string line = "{\"time\":";
    AppendJsonString(line, context.time);
    line += ",\"connection\":" + std::to_string(context.connection) + ",\"peer\":";
    AppendJsonString(line, context.peer);
    line += ",\"direction\":\"" + std::string(DirectionName(context.direction)) + "\"";
    line += ",\"frame\":" + std::to_string(context.index) + ",\"command\":";
    AppendJsonString(line, frame.commandName);
    line += ",\"code\":" + std::to_string(frame.command);
    if (!frame.call.empty()) {
        line += ",\"call\":";
        AppendJsonString(line, frame.call);
    }
    line += ",\"length\":" + std::to_string(frame.length);
    if (!frame.form.empty()) {
        line += ",\"form\":\"" + frame.form + "\",\"total\":" + std::to_string(frame.total);
    }
    line += ",\"fields\":" + frame.fields;
    if (frame.status >= 0) {
        line += ",\"status\":" + std::to_string(frame.status) + ",\"status_name\":";
        AppendJsonString(line, StatusName(frame.status));
    }
    if (context.upstreamMs >= 0) {
        char ms[32];
        std::snprintf(ms, sizeof ms, "%.3f", context.upstreamMs);
        line += ",\"upstream_ms\":" + std::string(ms);
    }
    if (!frame.problem.empty()) {
        line += ",\"undecodable\":";
        AppendJsonString(line, frame.problem);
    }
    return line + "}";
}

size_t FrameCutter::Take(const uint8_t *bytes, size_t length) {
    size_t wanted = FRAME_HEADER_SIZE;
    if (held_.size() >= FRAME_HEADER_SIZE) {
        wanted = FrameTotalLength(held_.data());
    }
    const size_t take = std::min(length, wanted - held_.size());
    held_.insert(held_.end(), bytes, bytes + take);
    return take;
}

bool FrameCutter::FrameWhole() {
    if (held_.size() < FRAME_HEADER_SIZE) {
        return false;
    }
    const size_t total = FrameTotalLength(held_.data());
    if (total < FRAME_HEADER_SIZE) {
        lost_ = true;
        return true;
    }
    return held_.size() == total;
}
