-- Wireshark dissector of the Korvane manager protocol (TCP port 9734): the
-- requests a management application sends through the Korvane library and
-- the manager's replies. It reassembles frames across TCP segments in both
-- length forms, shows every field with a filter name (korvane.*), writes an
-- Info line a person can read, and marks with expert info every frame it
-- cannot make sense of. It reads no byte before checking that the frame
-- holds it, so it never raises an error on any input.
--
-- Its command codes, sizes, offsets and status texts are the generated
-- tables below, made from include/korvane/codes.h, src/wire/frame.h and
-- src/wire/messages.h; nothing else here spells a number of the wire. A
-- password block is only ever shown as "encrypted password block (32
-- bytes)", never its bytes.
--
-- Use: tshark -X lua_script:korvane.lua -r capture.pcap, or copy this file
-- into Wireshark's personal Lua plugin folder (Help > About > Folders).

-- BEGIN GENERATED TABLES: made by tools/wireshark/generate_tables.py; do not edit
-- from include/korvane/codes.h, src/wire/frame.h and src/wire/messages.h
local TABLES = {}

-- Every number of the frame table, by its name in frame.h and messages.h.
TABLES.frame = {
    FRAME_HEADER_SIZE = 20,
    FRAME_LONG_LENGTH = 0,
    FRAME_SHORT_LENGTH = 2,
    FRAME_COMMAND = 3,
    FRAME_SENDER = 4,
    FRAME_RECEIVER = 12,
    FRAME_PAYLOAD = 20,
    ADDRESS_SIZE = 8,
    LENGTH_ESCAPE = 255,
    SHORT_FRAME_MAX = 257,
    LONG_FRAME_MAX = 65538,
    REQUEST_BUFFER_SIZE = 40000,
    MANAGER_PORT = 9734,
    NAME_UNITS = 15,
    NAME_FIELD_SIZE = 30,
    PASSWORD_BLOCK_SIZE = 32,
    PASSWORD_KEY_SIZE = 24,
    PASSWORD_BODY_BYTES = 30,
    PROBE_REQUEST_SIZE = 22,
    PROBE_PAYLOAD_0 = 1,
    PROBE_PAYLOAD_1 = 12,
    PROBE_REPLY_RULE = 12,
    PROBE_REPLY_VERSION = 62,
    PROBE_RULE_STRICT = 1,
    PROBE_REPLY_MIN_SIZE = 66,
    LOGIN_REQUEST_SIZE = 86,
    LOGIN_NAME = 20,
    LOGIN_PASSWORD = 50,
    LOGIN_VALUE = 80,
    LOGIN_REPLY_STATUS = 50,
    LOGIN_REPLY_MIN_SIZE = 51,
    LOGOUT_REQUEST_SIZE = 80,
    LOGOUT_NAME = 20,
    LOGOUT_NAME_AGAIN = 50,
    ADMIN_ACK_OP_LOGOUT = 7,
    ACK_OPERATION = 20,
    ACK_STATUS = 21,
    ACK_MIN_SIZE = 22,
    ACK_OP_CLEAR_RIGHTS = 0,
    ACK_OP_UPDATE_USER = 6,
    ACK_OP_ADD_USER = 7,
    ACK_OP_DELETE_USER = 8,
    ADD_USER_REQUEST_SIZE = 81,
    ADD_USER_NAME = 20,
    ADD_USER_PASSWORD = 50,
    UPDATE_USER_REQUEST_SIZE = 111,
    UPDATE_USER_NAME = 20,
    UPDATE_USER_NEW_NAME = 50,
    UPDATE_USER_PASSWORD = 80,
    DELETE_USER_REQUEST_SIZE = 50,
    DELETE_USER_NAME = 20,
    RIGHTS_TABLE_NAME = 20,
    RIGHTS_TABLE_ENTRIES = 50,
    RIGHTS_TABLE_STATUS = 50,
    RIGHTS_ENTRY_SIZE = 10,
    RIGHTS_ENTRY_TARGET_SIZE = 8,
    RIGHTS_ENTRY_LEVEL = 8,
    RIGHTS_LEVEL_MAX = 2,
    RIGHTS_ASSIGN_MAX = 3995,
    RIGHTS_FETCH_MAX = 1024,
    RIGHTS_CONTROL_REQUEST_SIZE = 51,
    RIGHTS_CONTROL_MODE = 20,
    RIGHTS_CONTROL_STATUS = 20,
    RIGHTS_CONTROL_NAME = 21,
    RIGHTS_CONTROL_MIN_SIZE = 51,
    RIGHTS_MODE_CLEAR = 0,
    RIGHTS_MODE_GET = 1,
    LIST_QUERY_REQUEST_SIZE = 21,
    LIST_QUERY_SELECTOR = 20,
    LIST_SELECT_USERS = 4,
    LIST_SELECT_SERVERS = 5,
    LIST_ENTRIES = 20,
    LIST_STATUS = 20,
    USER_ENTRY_SIZE = 61,
    SERVER_ENTRY_SIZE = 38,
    SERVER_ENTRY_VALUE1 = 30,
    SERVER_ENTRY_VALUE2 = 34,
    USER_LIST_MAX = 295,
    SERVER_LIST_MAX = 1024,
    MSG_MANAGER_INFO_QUERY = 128,
    MSG_LOGIN = 130,
    MSG_LOGOUT = 137,
    MSG_ADD_USER = 98,
    MSG_UPDATE_USER = 99,
    MSG_DELETE_USER = 100,
    MSG_RIGHTS_TABLE = 103,
    MSG_RIGHTS_CONTROL = 108,
    MSG_LIST_QUERY = 96,
    MSG_ACK = 97,
    MSG_USER_LIST = 105,
    MSG_SERVER_LIST = 107,
    MSG_ADMIN_ACK = 129,
    MSG_LOGIN_REPLY = 131,
    MSG_MANAGER_INFO = 140,
}

-- Byte arrays and texts of the frame table, as hexadecimal digits and text.
TABLES.frame_bytes = {
    DEFAULT_MANAGER_ADDRESS = "0120110000007800",
    PROBE_MIN_VERSION_STRICT = "06000005",
    PROBE_MIN_VERSION_OTHER = "03000000",
}
TABLES.frame_texts = {
    ADMIN_NAME = "admin",
}

-- Command codes and their names.
TABLES.commands = {
    [0x60] = "MSG_LIST_QUERY",
    [0x61] = "MSG_ACK",
    [0x62] = "MSG_ADD_USER",
    [0x63] = "MSG_UPDATE_USER",
    [0x64] = "MSG_DELETE_USER",
    [0x67] = "MSG_RIGHTS_TABLE",
    [0x69] = "MSG_USER_LIST",
    [0x6B] = "MSG_SERVER_LIST",
    [0x6C] = "MSG_RIGHTS_CONTROL",
    [0x80] = "MSG_MANAGER_INFO_QUERY",
    [0x81] = "MSG_ADMIN_ACK",
    [0x82] = "MSG_LOGIN",
    [0x83] = "MSG_LOGIN_REPLY",
    [0x89] = "MSG_LOGOUT",
    [0x8C] = "MSG_MANAGER_INFO",
}

-- The shape in which the manager takes each request (KORVANE_MESSAGES): its one
-- length, or 0 for a table of entries, and whether it travels in the long form.
TABLES.requests = {
    [0x80] = { length = 22, long_form = false },
    [0x82] = { length = 86, long_form = false },
    [0x89] = { length = 80, long_form = false },
    [0x62] = { length = 81, long_form = false },
    [0x63] = { length = 111, long_form = false },
    [0x64] = { length = 50, long_form = false },
    [0x67] = { length = 0, long_form = true },
    [0x6C] = { length = 51, long_form = false },
    [0x60] = { length = 21, long_form = false },
}

-- Status bytes (KORVANE_MANAGER_STATUSES): name, text, the text's first part, hint.
TABLES.statuses = {
    [1] = { name = "MANAGER_STATUS_OK", text = "the manager carried out the request",
        brief = "the manager carried out the request", hint = "" },
    [16] = { name = "MANAGER_STATUS_BAD_REQUEST", text = "bad request: the manager found no valid request in the frame",
        brief = "bad request", hint = "the library and the manager disagree on the request; check their versions" },
    [17] = { name = "MANAGER_STATUS_NOT_LOGGED_IN", text = "not logged in: the manager knows no live session for this client (or it expired)",
        brief = "not logged in", hint = "the manager ended the session; log in again" },
    [18] = { name = "MANAGER_STATUS_LOGIN_REFUSED", text = "login refused: wrong administrator password, or a password key other than the manager's",
        brief = "login refused", hint = "check the administrator password, and that the password key is the one the manager uses" },
    [19] = { name = "MANAGER_STATUS_NO_SUCH_USER", text = "no such user",
        brief = "no such user", hint = "the user list shows the users that exist" },
    [20] = { name = "MANAGER_STATUS_USER_EXISTS", text = "user exists: a user of that name exists already",
        brief = "user exists", hint = "choose another name; the user list shows the names in use" },
    [21] = { name = "MANAGER_STATUS_BAD_NAME", text = "bad name: the manager refused the name",
        brief = "bad name", hint = "names have 1 to 15 characters" },
    [22] = { name = "MANAGER_STATUS_BAD_PASSWORD", text = "bad password: the password block holds no valid password",
        brief = "bad password", hint = "passwords have 6 to 15 characters; check that the password key is the one the manager uses" },
    [23] = { name = "MANAGER_STATUS_BAD_RIGHTS", text = "bad rights entry: an all-zero target or a level above 2",
        brief = "bad rights entry", hint = "give targets that are not all zero and levels 0, 1 or 2" },
    [24] = { name = "MANAGER_STATUS_RIGHTS_TOO_LONG", text = "rights table too long: more entries than can be read back (1024)",
        brief = "rights table too long", hint = "a rights table holds at most 1024 entries" },
    [25] = { name = "MANAGER_STATUS_USER_LIMIT", text = "user limit reached: the user list is full (295 users)",
        brief = "user limit reached", hint = "delete users the manager no longer needs" },
    [26] = { name = "MANAGER_STATUS_SESSION_LIMIT", text = "too many sessions: the manager has as many administrator sessions open as it allows",
        brief = "too many sessions", hint = "wait until other administrator sessions end, then try again" },
    [27] = { name = "MANAGER_STATUS_STORE_FAILURE", text = "store failure: the manager's store could not read or commit",
        brief = "store failure", hint = "the manager could not use its store; see the manager's log" },
    [28] = { name = "MANAGER_STATUS_FRAME_TOO_LONG", text = "request too long: longer than a request may be (40000 bytes)",
        brief = "request too long", hint = "the library and the manager disagree on the request; check their versions" },
    [29] = { name = "MANAGER_STATUS_BUSY", text = "busy: the manager has more logins waiting than it takes",
        brief = "busy", hint = "try again in a moment" },
    [30] = { name = "MANAGER_STATUS_LOGIN_DELAYED", text = "login delayed: the manager delays logins after failed ones, whatever the password",
        brief = "login delayed", hint = "wait for the delay, then log in again: korvane-manager delays an address after 5 failed logins in a row, for 1 s doubling with each further failure up to 60 s by default (--login-delay-max-s), and its log gives the delay left (delayed=Ns)" },
}

-- The library's own codes (KORVANE_LIBRARY_CODES), by name.
TABLES.library = {
    ERR_NONE = 0,
    ERR_SUCCESS = 1,
    ERR_WINSOCK_STARTUP = 2,
    ERR_WINSOCK_VERSION = 3,
    ERR_WINSOCK_CLEANUP = 4,
    ERR_EMPTY_RIGHTS_TARGET = 136,
    ERR_LIST_TOO_LONG = 144,
    ERR_NETWORK_START = 160,
    ERR_NO_SESSION = 161,
    ERR_INVALID_ARGUMENT = 162,
    ERR_NO_REPLY = 163,
    ERR_MANAGER_TOO_OLD = 165,
    ERR_NO_PASSWORD_KEY = 166,
    ERR_BAD_TIMEOUT_SETTING = 167,
    ERR_TIMED_OUT = 168,
}
-- END GENERATED TABLES

local F = TABLES.frame
local L = TABLES.library
local NO_STATUS_TEXT = "a status byte this dissector does not know (another manager's code)"
-- Every manager's status byte 1 means that the request was carried out;
-- any other value is its refusal, which the library hands on unchanged.
local STATUS_DONE = 1

-- The library's calls, by what their requests and replies say.
local LIST_CALLS = {
    [F.LIST_SELECT_USERS] = "GetMatrixUserList",
    [F.LIST_SELECT_SERVERS] = "GetMatrixServerList",
}
local RIGHTS_MODE_CALLS = {
    [F.RIGHTS_MODE_GET] = "GetMatrixUserRights",
    [F.RIGHTS_MODE_CLEAR] = "ClearMatrixUserRights",
}
local ACK_CALLS = {
    [F.ACK_OP_CLEAR_RIGHTS] = "ClearMatrixUserRights",
    [F.ACK_OP_UPDATE_USER] = "UpdateMatrixUser",
    [F.ACK_OP_ADD_USER] = "AddMatrixUser",
    [F.ACK_OP_DELETE_USER] = "DeleteMatrixUser",
}
local ADMIN_ACK_CALLS = {
    [F.ADMIN_ACK_OP_LOGOUT] = "LogoutAdministrator",
}

-- Value strings of the fields.
local command_names = {}
for code, name in pairs(TABLES.commands) do
    command_names[code] = name
end
local status_texts = {}
for value, status in pairs(TABLES.statuses) do
    status_texts[value] = status.text
end
local list_selectors = {
    [F.LIST_SELECT_USERS] = "user list",
    [F.LIST_SELECT_SERVERS] = "server list",
}
local rights_modes = {
    [F.RIGHTS_MODE_GET] = "get the rights table",
    [F.RIGHTS_MODE_CLEAR] = "clear the rights table",
}

local korvane = Proto("korvane", "Korvane manager protocol")

local fields = {
    direction = ProtoField.string("korvane.direction", "Direction"),
    form = ProtoField.string("korvane.form", "Length form"),
    length = ProtoField.uint16("korvane.length", "Length field (bytes after byte 2)", base.DEC),
    total = ProtoField.uint32("korvane.total", "Total length", base.DEC),
    command = ProtoField.uint8("korvane.command", "Command", base.HEX, command_names),
    call = ProtoField.string("korvane.call", "Library call"),
    sender = ProtoField.bytes("korvane.sender", "Sender address"),
    receiver = ProtoField.bytes("korvane.receiver", "Receiver address"),
    user = ProtoField.string("korvane.user", "User name"),
    new_name = ProtoField.string("korvane.new_name", "New name"),
    password = ProtoField.string("korvane.password", "Password"),
    password_piece = ProtoField.string("korvane.password.piece", "Password block piece"),
    login_value = ProtoField.uint32("korvane.login_value", "Login value", base.DEC_HEX),
    padding = ProtoField.bytes("korvane.padding", "Zero bytes"),
    probe_payload = ProtoField.bytes("korvane.probe_payload", "Probe payload"),
    version_rule = ProtoField.uint8("korvane.version_rule", "Version rule selector", base.DEC),
    version = ProtoField.string("korvane.version", "Manager version"),
    version_bytes = ProtoField.bytes("korvane.version_bytes", "Manager version bytes"),
    version_accepted = ProtoField.bool("korvane.version_accepted", "Accepted by the library's version rule"),
    operation = ProtoField.uint8("korvane.operation", "Acknowledged operation", base.DEC),
    status = ProtoField.uint8("korvane.status", "Status", base.DEC, status_texts),
    status_name = ProtoField.string("korvane.status_name", "Status name"),
    status_hint = ProtoField.string("korvane.status_hint", "What to do"),
    mode = ProtoField.uint8("korvane.mode", "Mode", base.DEC, rights_modes),
    selector = ProtoField.uint8("korvane.selector", "List selector", base.DEC, list_selectors),
    entries = ProtoField.uint32("korvane.entries", "Entries", base.DEC),
    rights_entry = ProtoField.bytes("korvane.rights_entry", "Rights entry"),
    target = ProtoField.bytes("korvane.target", "Target"),
    level = ProtoField.uint8("korvane.level", "Access level", base.DEC),
    spare = ProtoField.uint8("korvane.spare", "Spare byte", base.DEC),
    user_entry = ProtoField.string("korvane.user_entry", "User entry"),
    user_entry_rest = ProtoField.bytes("korvane.user_entry.rest", "Entry bytes the library does not read"),
    server_entry = ProtoField.string("korvane.server", "Server entry"),
    server_value1 = ProtoField.uint32("korvane.server.value1", "value1", base.DEC_HEX),
    server_value2 = ProtoField.uint32("korvane.server.value2", "value2", base.DEC_HEX),
    trailing = ProtoField.bytes("korvane.trailing", "Bytes after the last whole entry"),
    past_total = ProtoField.bytes("korvane.past_total", "Bytes past the declared total"),
}
local field_list = {}
for _, field in pairs(fields) do
    field_list[#field_list + 1] = field
end
korvane.fields = field_list

local function new_expert(abbrev, text, severity)
    return ProtoExpert.new("korvane.expert." .. abbrev, text, expert.group.PROTOCOL, severity)
end
local experts = {
    below_minimum = new_expert("below_minimum", "Length below the 20-byte header", expert.severity.ERROR),
    cut_short = new_expert("cut_short", "Frame cut short", expert.severity.ERROR),
    too_short = new_expert("too_short", "Frame shorter than its layout", expert.severity.ERROR),
    wrong_size = new_expert("wrong_size", "Request of another size than the library sends", expert.severity.WARN),
    wrong_form = new_expert("wrong_form", "Frame in the other length form", expert.severity.WARN),
    wrong_direction = new_expert("wrong_direction", "Command sent in the other direction", expert.severity.WARN),
    unknown_command = new_expert("unknown_command", "Unknown command", expert.severity.ERROR),
    unknown_value = new_expert("unknown_value", "Value the library never sends", expert.severity.WARN),
    no_status = new_expert("no_status", "Reply without entries or status byte", expert.severity.ERROR),
    too_many = new_expert("too_many", "More entries than the library accepts", expert.severity.WARN),
    trailing = new_expert("trailing", "Bytes after the last whole entry", expert.severity.NOTE),
    past_total = new_expert("past_total", "Bytes past the declared total", expert.severity.WARN),
    refused = new_expert("refused", "The manager refused the request", expert.severity.WARN),
    too_old = new_expert("too_old", "Manager older than the library accepts", expert.severity.WARN),
}
local expert_list = {}
for _, item in pairs(experts) do
    expert_list[#expert_list + 1] = item
end
korvane.experts = expert_list

local tcp_stream = Field.new("tcp.stream")
-- The segment's own sequence number and length: tcp.seq and tcp.nxtseq
-- follow Wireshark's settings (relative or absolute, analysed or not),
-- these do not.
local tcp_seq_raw = Field.new("tcp.seq_raw")
local tcp_len = Field.new("tcp.len")

-- Per direction of each TCP connection ("stream:request" or
-- "stream:reply"): where its first frame ends, counted from the
-- connection's first byte. The protocol sends one frame each way on a
-- connection, so bytes from there on lie past that frame's declared total.
local first_end = {}
-- Where a reassembly was asked for, per direction: the start of the frame
-- that the reassembled data will hold.
local pending_start = {}
-- Where each piece of data handed to the dissector starts in its
-- connection, decided on the first pass and kept for later passes.
local decided_start = {}
-- The raw sequence number of each direction's first byte: that of the first
-- segment with data the first pass meets (the capture may not hold the SYN).
local stream_base = {}

function korvane.init()
    first_end = {}
    pending_start = {}
    decided_start = {}
    stream_base = {}
end

---------------------------------------------------------------------------
-- Reading a frame: every read checks that the frame holds the bytes.

-- UTF-8 text of units big-endian UTF-16 units at offset (tshark 4.0's own
-- UTF-16 reading hands Lua a string of the field's byte length, with bytes
-- after the text). A lone surrogate becomes U+FFFD.
local function utf8_char(code)
    if code < 0x80 then
        return string.char(code)
    elseif code < 0x800 then
        return string.char(0xC0 + math.floor(code / 0x40), 0x80 + code % 0x40)
    elseif code < 0x10000 then
        return string.char(0xE0 + math.floor(code / 0x1000), 0x80 + math.floor(code / 0x40) % 0x40, 0x80 + code % 0x40)
    end
    return string.char(0xF0 + math.floor(code / 0x40000), 0x80 + math.floor(code / 0x1000) % 0x40,
        0x80 + math.floor(code / 0x40) % 0x40, 0x80 + code % 0x40)
end

local function utf16_text(tvb, offset, units)
    local out = {}
    local i = 0
    while i < units do
        local unit = tvb:range(offset + 2 * i, 2):uint()
        i = i + 1
        if unit >= 0xD800 and unit < 0xDC00 and i < units then
            local low = tvb:range(offset + 2 * i, 2):uint()
            if low >= 0xDC00 and low < 0xE000 then
                unit = 0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00)
                i = i + 1
            end
        end
        if unit >= 0xD800 and unit < 0xE000 then
            unit = 0xFFFD
        end
        out[#out + 1] = utf8_char(unit)
    end
    return table.concat(out)
end

local Frame = {}
Frame.__index = Frame

-- tvb: the bytes of one frame that the capture holds; total: the total
-- length its header declares (nil when the header is too short to say).
local function new_frame(tvb, pinfo, tree, total, is_request)
    local held = tvb:len()
    local self = setmetatable({
        tvb = tvb,
        pinfo = pinfo,
        held = held,
        total = total,
        is_request = is_request,
        -- bytes that belong to this frame and are present
        avail = total and math.min(held, math.max(total, 0)) or held,
    }, Frame)
    self.tree = tree:add(korvane, tvb())
    return self
end

function Frame:has(offset, length)
    return offset + length <= self.avail
end

function Frame:range(offset, length)
    return self.tvb:range(offset, length)
end

function Frame:u8(offset)
    return self.tvb:range(offset, 1):uint()
end

function Frame:mark(kind, text, offset, length)
    if offset ~= nil and length ~= nil and length > 0 and offset + length <= self.held then
        self.tree:add_tvb_expert_info(experts[kind], self:range(offset, length), text)
    else
        self.tree:add_proto_expert_info(experts[kind], text)
    end
    self.marked = true
end

function Frame:all_zero(offset, length)
    for i = offset, offset + length - 1 do
        if self:u8(i) ~= 0 then
            return false
        end
    end
    return true
end

-- The name of a name field: its units up to the first zero unit (all 15
-- when none is zero), big-endian UTF-16.
function Frame:name_at(offset)
    local units = 0
    while units < F.NAME_UNITS do
        local at = offset + 2 * units
        if self:u8(at) == 0 and self:u8(at + 1) == 0 then
            break
        end
        units = units + 1
    end
    return utf16_text(self.tvb, offset, units)
end

-- Adds the name field at offset as field; its text, or nil when the frame
-- ends before it.
function Frame:name(field, offset, tree)
    if not self:has(offset, F.NAME_FIELD_SIZE) then
        self:mark("too_short", string.format("frame ends before its name field at bytes %d-%d",
            offset, offset + F.NAME_FIELD_SIZE - 1), offset, math.max(self.avail - offset, 0))
        return nil
    end
    local name = self:name_at(offset)
    local item = (tree or self.tree):add(field, self:range(offset, F.NAME_FIELD_SIZE), name)
    if name == "" then
        item:append_text(" (empty)")
        self:mark("unknown_value", "an empty name field: the library never sends an empty name, and no echo of "
            .. "its requests is empty", offset, F.NAME_FIELD_SIZE)
    end
    return name
end

-- The password block: bytes 0-29 at offset, bytes 30-31 in header bytes
-- 0-1. Only its length is shown. Returns false when the block is all zero
-- (no password given) and optional is set.
function Frame:password(offset, optional)
    local body = F.PASSWORD_BODY_BYTES
    if not self:has(offset, body) then
        self:mark("too_short", string.format("frame ends before its password block at bytes %d-%d",
            offset, offset + body - 1), offset, math.max(self.avail - offset, 0))
        return nil
    end
    local tail = F.PASSWORD_BLOCK_SIZE - body
    if optional and self:all_zero(offset, body) and self:all_zero(F.FRAME_LONG_LENGTH, tail) then
        self.tree:add(fields.password, self:range(offset, body), "none given (zero bytes)")
        return false
    end
    local item = self.tree:add(fields.password, self:range(offset, body),
        string.format("encrypted password block (%d bytes)", F.PASSWORD_BLOCK_SIZE))
    item:add(fields.password_piece, self:range(offset, body),
        string.format("block bytes 0-%d", body - 1))
    item:add(fields.password_piece, self:range(F.FRAME_LONG_LENGTH, tail),
        string.format("block bytes %d-%d, in frame bytes 0-%d", body, F.PASSWORD_BLOCK_SIZE - 1, tail - 1))
    return true
end

function Frame:status(offset)
    if not self:has(offset, 1) then
        self:mark("too_short", string.format("frame ends before its status byte at byte %d", offset))
        return nil
    end
    local value = self:u8(offset)
    local item = self.tree:add(fields.status, self:range(offset, 1))
    local known = TABLES.statuses[value]
    if known then
        item:add(fields.status_name, self:range(offset, 1), known.name)
        if known.hint ~= "" then
            item:add(fields.status_hint, self:range(offset, 1), known.hint)
        end
    else
        item:append_text(" (" .. NO_STATUS_TEXT .. ")")
    end
    if value ~= STATUS_DONE then
        self:mark("refused", string.format("the manager refused: %s (%d)",
            known and known.text or NO_STATUS_TEXT, value), offset, 1)
    end
    return value
end

local function status_line(value)
    if value == nil then
        return "no status"
    end
    local known = TABLES.statuses[value]
    return string.format("%s (%d)", known and known.brief or "status", value)
end

function Frame:padding(offset, length)
    if length > 0 and self:has(offset, length) then
        local item = self.tree:add(fields.padding, self:range(offset, length))
        if not self:all_zero(offset, length) then
            item:append_text(" (not zero)")
        end
    end
end

function Frame:call(name)
    self.tree:add(fields.call, name):set_generated()
end

-- A request of a fixed size: marked when its total differs.
function Frame:expect_size(size, name)
    if self.total ~= size then
        self:mark("wrong_size", string.format("%s is %d bytes; this frame declares %d", name, size, self.total))
    end
end

function Frame:expect_form(long_form, name)
    if self.long_form ~= long_form then
        self:mark("wrong_form", string.format("%s travels in the %s form; this frame uses the %s form", name,
            long_form and "long" or "short", self.long_form and "long" or "short"), F.FRAME_SHORT_LENGTH, 1)
    end
end

-- A request of the shape in which the manager takes it (TABLES.requests):
-- its one size, or, for a table of entries, the long form.
function Frame:expect_shape(name)
    local shape = TABLES.requests[self.command]
    if shape.long_form then
        self:expect_form(true, name)
    else
        self:expect_size(shape.length, name)
    end
end

-- Bytes after the last whole entry of a table of entries of size from start.
function Frame:entry_count(start, size)
    if self.total < start then
        return 0
    end
    local count = math.floor((self.total - start) / size)
    local rest = (self.total - start) % size
    if rest > 0 and count > 0 then
        local at = start + count * size
        if self:has(at, rest) then
            self.tree:add(fields.trailing, self:range(at, rest))
        end
        self:mark("trailing", string.format("%d bytes after the last whole entry; the library ignores them", rest),
            at, math.min(rest, math.max(self.avail - at, 0)))
    end
    return count
end

---------------------------------------------------------------------------
-- Requests, by command.

local function rights_entries(frame, start, count)
    frame.tree:add(fields.entries, count):set_generated()
    for i = 0, count - 1 do
        local at = start + i * F.RIGHTS_ENTRY_SIZE
        if not frame:has(at, F.RIGHTS_ENTRY_SIZE) then
            return i
        end
        local entry = frame.tree:add(fields.rights_entry, frame:range(at, F.RIGHTS_ENTRY_SIZE))
        entry:set_text(string.format("Rights entry %d: target %s, level %d", i,
            tostring(frame:range(at, F.RIGHTS_ENTRY_TARGET_SIZE):bytes()), frame:u8(at + F.RIGHTS_ENTRY_LEVEL)))
        entry:add(fields.target, frame:range(at, F.RIGHTS_ENTRY_TARGET_SIZE))
        local level = frame:u8(at + F.RIGHTS_ENTRY_LEVEL)
        local level_item = entry:add(fields.level, frame:range(at + F.RIGHTS_ENTRY_LEVEL, 1))
        entry:add(fields.spare, frame:range(at + F.RIGHTS_ENTRY_LEVEL + 1, 1))
        if frame.is_request then
            if frame:all_zero(at, F.RIGHTS_ENTRY_TARGET_SIZE) then
                frame:mark("unknown_value", string.format("entry %d names the all-zero target", i), at,
                    F.RIGHTS_ENTRY_TARGET_SIZE)
            end
            if level > F.RIGHTS_LEVEL_MAX then
                level_item:append_text(" (above " .. F.RIGHTS_LEVEL_MAX .. ")")
                frame:mark("unknown_value", string.format("entry %d has level %d, above %d", i, level,
                    F.RIGHTS_LEVEL_MAX), at + F.RIGHTS_ENTRY_LEVEL, 1)
            end
        end
    end
    return count
end

local requests = {}

requests[F.MSG_MANAGER_INFO_QUERY] = function(frame)
    frame:call("LoginAdministrator")
    frame:expect_shape("the version probe")
    if frame:has(F.FRAME_PAYLOAD, 2) then
        frame.tree:add(fields.probe_payload, frame:range(F.FRAME_PAYLOAD, 2))
        if frame:u8(F.FRAME_PAYLOAD) ~= F.PROBE_PAYLOAD_0 or frame:u8(F.FRAME_PAYLOAD + 1) ~= F.PROBE_PAYLOAD_1 then
            frame:mark("unknown_value", string.format("probe payload other than %d %d", F.PROBE_PAYLOAD_0,
                F.PROBE_PAYLOAD_1), F.FRAME_PAYLOAD, 2)
        end
    end
    return "LoginAdministrator: version probe"
end

requests[F.MSG_LOGIN] = function(frame)
    frame:call("LoginAdministrator")
    frame:expect_shape("the login request")
    local name = frame:name(fields.user, F.LOGIN_NAME)
    frame:password(F.LOGIN_PASSWORD)
    local value
    if frame:has(F.LOGIN_VALUE, 4) then
        frame.tree:add_le(fields.login_value, frame:range(F.LOGIN_VALUE, 4))
        value = frame:range(F.LOGIN_VALUE, 4):le_uint()
        frame:padding(F.LOGIN_VALUE + 4, F.LOGIN_REQUEST_SIZE - F.LOGIN_VALUE - 4)
    end
    local info = "LoginAdministrator " .. (name or "?")
    if value then
        info = info .. ", login value " .. value
    end
    return info
end

requests[F.MSG_LOGOUT] = function(frame)
    frame:call("LogoutAdministrator")
    frame:expect_shape("the logout request")
    local name = frame:name(fields.user, F.LOGOUT_NAME)
    frame:name(fields.user, F.LOGOUT_NAME_AGAIN)
    return "LogoutAdministrator " .. (name or "?")
end

requests[F.MSG_ADD_USER] = function(frame)
    frame:call("AddMatrixUser")
    frame:expect_shape("AddMatrixUser's request")
    local name = frame:name(fields.user, F.ADD_USER_NAME)
    frame:password(F.ADD_USER_PASSWORD)
    local after = F.ADD_USER_PASSWORD + F.PASSWORD_BODY_BYTES
    frame:padding(after, F.ADD_USER_REQUEST_SIZE - after)
    return "AddMatrixUser " .. (name or "?")
end

requests[F.MSG_UPDATE_USER] = function(frame)
    frame:call("UpdateMatrixUser")
    frame:expect_shape("UpdateMatrixUser's request")
    local name = frame:name(fields.user, F.UPDATE_USER_NAME)
    local new_name
    if frame:has(F.UPDATE_USER_NEW_NAME, F.NAME_FIELD_SIZE) and
        frame:all_zero(F.UPDATE_USER_NEW_NAME, F.NAME_FIELD_SIZE) then
        frame.tree:add(fields.new_name, frame:range(F.UPDATE_USER_NEW_NAME, F.NAME_FIELD_SIZE), "")
            :append_text(" (none given)")
    else
        new_name = frame:name(fields.new_name, F.UPDATE_USER_NEW_NAME)
    end
    local password = frame:password(F.UPDATE_USER_PASSWORD, true)
    local after = F.UPDATE_USER_PASSWORD + F.PASSWORD_BODY_BYTES
    frame:padding(after, F.UPDATE_USER_REQUEST_SIZE - after)
    local info = "UpdateMatrixUser " .. (name or "?")
    if new_name then
        info = info .. ", new name " .. new_name
    end
    if password then
        info = info .. ", new password"
    end
    if new_name and password then
        frame:mark("unknown_value", "a new name and a new password in one request; the library sends one")
    end
    return info
end

requests[F.MSG_DELETE_USER] = function(frame)
    frame:call("DeleteMatrixUser")
    frame:expect_shape("DeleteMatrixUser's request")
    local name = frame:name(fields.user, F.DELETE_USER_NAME)
    return "DeleteMatrixUser " .. (name or "?")
end

requests[F.MSG_RIGHTS_TABLE] = function(frame)
    frame:call("AssignMatrixUserPermissions")
    frame:expect_shape("a rights table")
    local name = frame:name(fields.user, F.RIGHTS_TABLE_NAME)
    if frame.total > F.REQUEST_BUFFER_SIZE then
        frame:mark("wrong_size", string.format("a request is at most %d bytes; this one declares %d",
            F.REQUEST_BUFFER_SIZE, frame.total))
    end
    local count = frame:entry_count(F.RIGHTS_TABLE_ENTRIES, F.RIGHTS_ENTRY_SIZE)
    if count == 0 and name then
        frame:mark("unknown_value", "an assignment without entries; the library sends at least one")
    end
    rights_entries(frame, F.RIGHTS_TABLE_ENTRIES, count)
    return string.format("AssignMatrixUserPermissions %s, %d entries", name or "?", count)
end

requests[F.MSG_RIGHTS_CONTROL] = function(frame)
    frame:expect_shape("a rights request")
    local call = "GetMatrixUserRights or ClearMatrixUserRights"
    if frame:has(F.RIGHTS_CONTROL_MODE, 1) then
        local mode = frame:u8(F.RIGHTS_CONTROL_MODE)
        frame.tree:add(fields.mode, frame:range(F.RIGHTS_CONTROL_MODE, 1))
        if RIGHTS_MODE_CALLS[mode] then
            call = RIGHTS_MODE_CALLS[mode]
        else
            frame:mark("unknown_value", string.format("rights mode %d", mode), F.RIGHTS_CONTROL_MODE, 1)
        end
    end
    frame:call(call)
    local name = frame:name(fields.user, F.RIGHTS_CONTROL_NAME)
    return call .. " " .. (name or "?")
end

requests[F.MSG_LIST_QUERY] = function(frame)
    frame:expect_shape("a list query")
    local call = "GetMatrixUserList or GetMatrixServerList"
    if frame:has(F.LIST_QUERY_SELECTOR, 1) then
        local selector = frame:u8(F.LIST_QUERY_SELECTOR)
        frame.tree:add(fields.selector, frame:range(F.LIST_QUERY_SELECTOR, 1))
        if LIST_CALLS[selector] then
            call = LIST_CALLS[selector]
        else
            frame:mark("unknown_value", string.format("list selector %d", selector), F.LIST_QUERY_SELECTOR, 1)
        end
    else
        frame:mark("too_short", "frame ends before its list selector")
    end
    frame:call(call)
    return call
end

---------------------------------------------------------------------------
-- Replies, by command.

-- The library's version rule (ManagerVersionAccepted in
-- src/session/session.cpp): the lowest version that a rule selector
-- accepts, as 8 hexadecimal digits, byte 62 first. Versions in that form
-- compare as strings in the order of their bytes from the left.
local function minimum_version(rule)
    if rule == F.PROBE_RULE_STRICT then
        return TABLES.frame_bytes.PROBE_MIN_VERSION_STRICT
    end
    return TABLES.frame_bytes.PROBE_MIN_VERSION_OTHER
end

local function dotted(hex)
    return string.format("%d.%d.%d.%d", tonumber(hex:sub(1, 2), 16), tonumber(hex:sub(3, 4), 16),
        tonumber(hex:sub(5, 6), 16), tonumber(hex:sub(7, 8), 16))
end

local function too_short_reply(frame, size, what)
    if frame.total < size then
        frame:mark("too_short", string.format("%s holds %d bytes; this one ends after %d (the library refuses it, %d)",
            what, size, frame.total, L.ERR_NO_REPLY))
        return true
    end
    return false
end

local replies = {}

replies[F.MSG_MANAGER_INFO] = function(frame)
    frame:call("LoginAdministrator")
    too_short_reply(frame, F.PROBE_REPLY_MIN_SIZE, "the manager's version reply")
    local rule
    if frame:has(F.PROBE_REPLY_RULE, 1) then
        rule = frame:u8(F.PROBE_REPLY_RULE)
        frame.tree:add(fields.version_rule, frame:range(F.PROBE_REPLY_RULE, 1))
    end
    if not frame:has(F.PROBE_REPLY_VERSION, 4) then
        return "reply: version probe cut short"
    end
    local v = {}
    for i = 0, 3 do
        v[i + 1] = frame:u8(F.PROBE_REPLY_VERSION + i)
    end
    local text = string.format("%d.%d.%d.%d", v[1], v[2], v[3], v[4])
    local range = frame:range(F.PROBE_REPLY_VERSION, 4)
    frame.tree:add(fields.version, range, text)
    frame.tree:add(fields.version_bytes, range)
    local minimum = minimum_version(rule)
    local accepted = string.format("%02x%02x%02x%02x", v[1], v[2], v[3], v[4]) >= minimum
    frame.tree:add(fields.version_accepted, range, accepted):set_generated()
    local info = string.format("reply: manager version %s, rule %d", text, rule)
    if not accepted then
        frame:mark("too_old", string.format("version %s is below the library's minimum (%s): it refuses the login (%d)",
            text, dotted(minimum), L.ERR_MANAGER_TOO_OLD), F.PROBE_REPLY_VERSION, 4)
        info = info .. ", too old for the library"
    end
    return info
end

replies[F.MSG_LOGIN_REPLY] = function(frame)
    frame:call("LoginAdministrator")
    too_short_reply(frame, F.LOGIN_REPLY_MIN_SIZE, "a login reply")
    frame:name(fields.user, F.LOGIN_NAME)
    local status = frame:status(F.LOGIN_REPLY_STATUS)
    return "reply: " .. status_line(status) .. " to LoginAdministrator"
end

local function ack_reply(frame, calls)
    too_short_reply(frame, F.ACK_MIN_SIZE, "an acknowledgement")
    local call
    if frame:has(F.ACK_OPERATION, 1) then
        local operation = frame:u8(F.ACK_OPERATION)
        local item = frame.tree:add(fields.operation, frame:range(F.ACK_OPERATION, 1))
        call = calls[operation]
        if call then
            item:append_text(" (" .. call .. ")")
            frame:call(call)
        else
            item:append_text(" (no operation of the library)")
            frame:mark("unknown_value", string.format("operation byte %d acknowledges no request of the library",
                operation), F.ACK_OPERATION, 1)
        end
    end
    local status = frame:status(F.ACK_STATUS)
    return "reply: " .. status_line(status) .. (call and (" to " .. call) or "")
end

replies[F.MSG_ACK] = function(frame)
    return ack_reply(frame, ACK_CALLS)
end

replies[F.MSG_ADMIN_ACK] = function(frame)
    return ack_reply(frame, ADMIN_ACK_CALLS)
end

replies[F.MSG_RIGHTS_CONTROL] = function(frame)
    frame:call("AssignMatrixUserPermissions")
    too_short_reply(frame, F.RIGHTS_CONTROL_MIN_SIZE, "the answer to an assignment")
    local status = frame:status(F.RIGHTS_CONTROL_STATUS)
    local name = frame:name(fields.user, F.RIGHTS_CONTROL_NAME)
    return "reply: " .. status_line(status) .. " to AssignMatrixUserPermissions " .. (name or "?")
end

-- An entry table or, without entries, a status byte at start.
local function status_or_count(frame, start, size, limit, what)
    frame:expect_form(true, what)
    local count = frame:entry_count(start, size)
    if count == 0 then
        if frame.total <= start then
            frame:mark("no_status", string.format("%s of %d bytes holds no entry and no status byte (the library refuses it, %d)",
                what, frame.total, L.ERR_NO_REPLY))
            return 0, nil
        end
        return 0, frame:status(start)
    end
    if count > limit then
        frame:mark("too_many", string.format("%d entries, more than the library's %d (it refuses them, %d)", count,
            limit, L.ERR_LIST_TOO_LONG))
    end
    frame.tree:add(fields.entries, count):set_generated()
    return count, nil
end

replies[F.MSG_RIGHTS_TABLE] = function(frame)
    frame:call("GetMatrixUserRights")
    local name = frame:name(fields.user, F.RIGHTS_TABLE_NAME)
    local count, status = status_or_count(frame, F.RIGHTS_TABLE_ENTRIES, F.RIGHTS_ENTRY_SIZE, F.RIGHTS_FETCH_MAX,
        "a rights table")
    if count == 0 then
        return string.format("reply: %s, no rights entries for %s", status_line(status), name or "?")
    end
    for i = 0, count - 1 do
        local at = F.RIGHTS_TABLE_ENTRIES + i * F.RIGHTS_ENTRY_SIZE
        if not frame:has(at, F.RIGHTS_ENTRY_SIZE) then
            break
        end
        local entry = frame.tree:add(fields.rights_entry, frame:range(at, F.RIGHTS_ENTRY_SIZE))
        local level = frame:u8(at + F.RIGHTS_ENTRY_LEVEL)
        entry:set_text(string.format("Rights entry %d: target %s, level %d", i,
            tostring(frame:range(at, F.RIGHTS_ENTRY_TARGET_SIZE):bytes()), level))
        entry:add(fields.target, frame:range(at, F.RIGHTS_ENTRY_TARGET_SIZE))
        entry:add(fields.level, frame:range(at + F.RIGHTS_ENTRY_LEVEL, 1))
        entry:add(fields.spare, frame:range(at + F.RIGHTS_ENTRY_LEVEL + 1, 1))
    end
    return string.format("reply: %s holds %d rights entries", name or "?", count)
end

local function list_names(names, count)
    local shown = table.concat(names, ", ")
    if count > #names then
        shown = shown .. ", ..."
    end
    return shown
end

local NAMES_IN_INFO = 5

local function empty_entries(frame, empty)
    if empty > 0 then
        frame:mark("unknown_value", string.format("%d entries with an empty name", empty))
    end
end

replies[F.MSG_USER_LIST] = function(frame)
    frame:call("GetMatrixUserList")
    local count, status = status_or_count(frame, F.LIST_ENTRIES, F.USER_ENTRY_SIZE, F.USER_LIST_MAX, "a user list")
    if count == 0 then
        return "reply: " .. status_line(status) .. ", no users"
    end
    local names = {}
    local empty = 0
    for i = 0, count - 1 do
        local at = F.LIST_ENTRIES + i * F.USER_ENTRY_SIZE
        if not frame:has(at, F.USER_ENTRY_SIZE) then
            break
        end
        local name = frame:name_at(at)
        empty = empty + (name == "" and 1 or 0)
        local entry = frame.tree:add(fields.user_entry, frame:range(at, F.USER_ENTRY_SIZE), name)
        entry:prepend_text(string.format("%d: ", i))
        local rest = F.USER_ENTRY_SIZE - F.NAME_FIELD_SIZE
        entry:add(fields.user_entry_rest, frame:range(at + F.NAME_FIELD_SIZE, rest))
        if #names < NAMES_IN_INFO then
            names[#names + 1] = name
        end
    end
    empty_entries(frame, empty)
    return string.format("reply: %d users: %s", count, list_names(names, count))
end

replies[F.MSG_SERVER_LIST] = function(frame)
    frame:call("GetMatrixServerList")
    local count, status = status_or_count(frame, F.LIST_ENTRIES, F.SERVER_ENTRY_SIZE, F.SERVER_LIST_MAX,
        "a server list")
    if count == 0 then
        return "reply: " .. status_line(status) .. ", no servers"
    end
    local names = {}
    local empty = 0
    for i = 0, count - 1 do
        local at = F.LIST_ENTRIES + i * F.SERVER_ENTRY_SIZE
        if not frame:has(at, F.SERVER_ENTRY_SIZE) then
            break
        end
        local name = frame:name_at(at)
        empty = empty + (name == "" and 1 or 0)
        local entry = frame.tree:add(fields.server_entry, frame:range(at, F.SERVER_ENTRY_SIZE), name)
        entry:prepend_text(string.format("%d: ", i))
        -- value1 and value2 reach the library's record byte for byte; shown
        -- as an x86 host reads them, least significant byte first.
        entry:add_le(fields.server_value1, frame:range(at + F.SERVER_ENTRY_VALUE1, 4))
        entry:add_le(fields.server_value2, frame:range(at + F.SERVER_ENTRY_VALUE2, 4))
        if #names < NAMES_IN_INFO then
            names[#names + 1] = name
        end
    end
    empty_entries(frame, empty)
    return string.format("reply: %d servers: %s", count, list_names(names, count))
end

---------------------------------------------------------------------------
-- One frame: the header, then the payload by direction and command.

local function set_info(pinfo, text)
    if tostring(pinfo.cols.protocol) == "Korvane" then
        pinfo.cols.info:append(" | " .. text)
    else
        pinfo.cols.protocol = "Korvane"
        pinfo.cols.info = text
    end
end

-- tvb: the frame's bytes that the capture holds; declared: the total its
-- header declares (nil when fewer than 3 bytes are held).
local function dissect_frame(tvb, pinfo, tree, declared, is_request)
    local frame = new_frame(tvb, pinfo, tree, declared, is_request)
    local t = frame.tree
    local direction = is_request and "request" or "reply"
    t:add(fields.direction, direction):set_generated()
    if declared == nil then
        frame:mark("cut_short", string.format("%d bytes, fewer than the 3 that give a frame's length", frame.held),
            0, frame.held)
        t:append_text(", cut short")
        return direction .. ": cut short before its length"
    end
    local long_form = frame:u8(F.FRAME_SHORT_LENGTH) == F.LENGTH_ESCAPE
    frame.long_form = long_form
    t:add(fields.form, frame:range(F.FRAME_SHORT_LENGTH, 1), long_form and "long" or "short")
    if long_form then
        t:add(fields.length, frame:range(F.FRAME_LONG_LENGTH, 2))
    else
        t:add(fields.length, frame:range(F.FRAME_SHORT_LENGTH, 1))
    end
    t:add(fields.total, declared):set_generated()
    if declared < F.FRAME_HEADER_SIZE then
        frame:mark("below_minimum", string.format("declares %d bytes in all, less than its %d-byte header", declared,
            F.FRAME_HEADER_SIZE), 0, 3)
    end
    if frame.held < F.FRAME_HEADER_SIZE then
        frame:mark("cut_short", string.format("%d bytes, fewer than the %d of a header", frame.held,
            F.FRAME_HEADER_SIZE), 0, frame.held)
        local info = direction .. ": header cut short"
        if frame.held > F.FRAME_COMMAND then
            t:add(fields.command, frame:range(F.FRAME_COMMAND, 1))
        end
        return info
    end
    local command = frame:u8(F.FRAME_COMMAND)
    frame.command = command
    t:add(fields.command, frame:range(F.FRAME_COMMAND, 1))
    t:add(fields.sender, frame:range(F.FRAME_SENDER, F.ADDRESS_SIZE))
    t:add(fields.receiver, frame:range(F.FRAME_RECEIVER, F.ADDRESS_SIZE))
    local name = TABLES.commands[command]
    if name then
        t:append_text(", " .. name)
    end
    local info
    if declared < F.FRAME_HEADER_SIZE then
        info = string.format("%s: %s, length %d below the header", direction, name or
            string.format("command 0x%02X", command), declared)
    else
        local own = is_request and requests or replies
        local other = is_request and replies or requests
        local handler = own[command]
        if handler then
            info = handler(frame)
        elseif other[command] then
            frame:mark("wrong_direction", string.format("%s is a %s; here it travels %s", name,
                is_request and "reply" or "request", is_request and "to the manager" or "from the manager"),
                F.FRAME_COMMAND, 1)
            info = string.format("%s: %s in the wrong direction", direction, name)
        else
            frame:mark("unknown_command", string.format("command 0x%02X is none of the protocol's", command),
                F.FRAME_COMMAND, 1)
            info = string.format("%s: unknown command 0x%02X", direction, command)
        end
        if is_request and frame.total > F.REQUEST_BUFFER_SIZE and command ~= F.MSG_RIGHTS_TABLE then
            frame:mark("wrong_size", string.format("a request is at most %d bytes", F.REQUEST_BUFFER_SIZE))
        end
    end
    if declared > frame.held then
        frame:mark("cut_short", string.format("the capture holds %d of the %d bytes it declares", frame.held,
            declared))
        info = info .. " [cut short]"
    end
    return info
end

local function dissect_past_total(tvb, pinfo, tree, is_request)
    local t = tree:add(korvane, tvb())
    t:add(fields.direction, is_request and "request" or "reply"):set_generated()
    t:add(fields.past_total, tvb())
    t:add_tvb_expert_info(experts.past_total, tvb(), string.format(
        "%d bytes after the frame this direction already carried; the protocol sends one frame each way " ..
        "on a connection, and the other side never reads them", tvb:len()))
    t:append_text(", bytes past the declared total")
    set_info(pinfo, string.format("%s: %d bytes past the declared total", is_request and "request" or "reply",
        tvb:len()))
end

-- The total that the header at offset declares, or nil with fewer than 3 bytes.
local function declared_total(tvb, offset)
    if tvb:len() - offset < 3 then
        return nil
    end
    if tvb:range(offset + F.FRAME_SHORT_LENGTH, 1):uint() == F.LENGTH_ESCAPE then
        return tvb:range(offset + F.FRAME_LONG_LENGTH, 2):uint() + 3
    end
    return tvb:range(offset + F.FRAME_SHORT_LENGTH, 1):uint() + 3
end

-- Where tvb starts in its connection's direction (0 for the first byte),
-- or nil when that cannot be told.
local function connection_offset(tvb, pinfo, key)
    local id = pinfo.number .. ":" .. tvb:offset() .. ":" .. tvb:reported_len()
    if pinfo.visited then
        return decided_start[id]
    end
    local start
    if tvb:offset() == 0 then
        -- reassembled data: it starts where the reassembly was asked for
        start = pending_start[key]
    else
        local seq, len = tcp_seq_raw(), tcp_len()
        if seq and len then
            stream_base[key] = stream_base[key] or seq.value
            -- tvb ends where the segment ends (it may be the segment's
            -- remainder, past a frame that ended inside it); sequence
            -- numbers wrap at 2^32
            local ended = (seq.value + len.value - stream_base[key]) % 4294967296
            start = ended - tvb:reported_len()
            if start < 0 then
                start = nil
            end
        end
    end
    decided_start[id] = start
    return start
end

function korvane.dissector(tvb, pinfo, tree)
    local is_request = pinfo.dst_port == F.MANAGER_PORT
    local stream = tcp_stream()
    local key = (stream and tostring(stream.value) or "?") .. (is_request and ":request" or ":reply")
    local held = tvb:len()
    local whole = held == tvb:reported_len()
    local start = connection_offset(tvb, pinfo, key)
    local offset = 0
    -- Each turn takes one frame, or ends the loop; a frame is at least one byte.
    while offset < held do
        local here = start and (start + offset)
        if here and first_end[key] and here >= first_end[key] then
            dissect_past_total(tvb:range(offset):tvb(), pinfo, tree, is_request)
            return held
        end
        local declared = declared_total(tvb, offset)
        local size = declared and math.max(declared, F.FRAME_HEADER_SIZE) or F.FRAME_HEADER_SIZE
        if here == 0 and declared and not first_end[key] then
            first_end[key] = size
        end
        local left = held - offset
        if left < size and whole and pinfo.can_desegment > 0 then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = declared and (size - left) or DESEGMENT_ONE_MORE_SEGMENT
            if not pinfo.visited then
                pending_start[key] = here
            end
            return held
        end
        local take = math.min(size, left)
        local info = dissect_frame(tvb:range(offset, take):tvb(), pinfo, tree, declared, is_request)
        set_info(pinfo, info)
        offset = offset + take
    end
    return held
end

DissectorTable.get("tcp.port"):add(F.MANAGER_PORT, korvane)
