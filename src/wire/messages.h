// The manager protocol's commands, each written once: frame.h makes its MSG_*
// constants and its records REQUEST_COMMANDS and REPLY_COMMANDS from these
// lists, the reference manager its shape checks, dispatch, log names and
// fault targets, the decoding proxy its command names and calls, and
// tools/wireshark/generate_tables.py the dissector's command tables.
//
// KORVANE_MESSAGES holds the requests, one entry a line:
//   X(NAME, CODE, LOG, LENGTH, FORM, REPLY, OTHER_REPLY, "call")
// NAME and CODE the command and its code; LOG the request's name in the
// manager's log and in `serve --inject`, as a string literal; LENGTH and FORM
// the only length and form in which the manager takes it (LENGTH 0: a rights
// table, 50 bytes and 10 per entry); REPLY the command of the reply it takes,
// and OTHER_REPLY the other one where what the request asks chooses between
// two (0: none); "call" the library's call whose request it is ("": the
// request's mode or selector tells).
//
// KORVANE_REPLY_MESSAGES holds the commands that travel only as replies, as
// X(NAME, CODE, FORM); a request's command that travels back as a reply keeps
// the form it has as a request.
//
// Codes are never reused. Every text is a single string literal without
// escapes, so that programs in other languages read the lists as they stand
// (python/generate_codes.py's read_table).
#pragma once

// clang-format off
#define KORVANE_MESSAGES(X) \
    X(MSG_MANAGER_INFO_QUERY, 0x80, "probe", PROBE_REQUEST_SIZE, Short, MSG_MANAGER_INFO, 0, "ProbeManager") \
    X(MSG_LOGIN, 0x82, "login", LOGIN_REQUEST_SIZE, Short, MSG_LOGIN_REPLY, 0, "LoginAdministrator") \
    X(MSG_LOGOUT, 0x89, "logout", LOGOUT_REQUEST_SIZE, Short, MSG_ADMIN_ACK, 0, "LogoutAdministrator") \
    X(MSG_ADD_USER, 0x62, "add", ADD_USER_REQUEST_SIZE, Short, MSG_ACK, 0, "AddMatrixUser") \
    X(MSG_UPDATE_USER, 0x63, "update", UPDATE_USER_REQUEST_SIZE, Short, MSG_ACK, 0, "UpdateMatrixUser") \
    X(MSG_DELETE_USER, 0x64, "delete", DELETE_USER_REQUEST_SIZE, Short, MSG_ACK, 0, "DeleteMatrixUser") \
    X(MSG_RIGHTS_TABLE, 0x67, "rights-table", 0, Long, MSG_RIGHTS_CONTROL, 0, "AssignMatrixUserPermissions") \
    X(MSG_RIGHTS_CONTROL, 0x6C, "rights-control", RIGHTS_CONTROL_REQUEST_SIZE, Short, MSG_RIGHTS_TABLE, MSG_ACK, "") \
    X(MSG_LIST_QUERY, 0x60, "list", LIST_QUERY_REQUEST_SIZE, Short, MSG_USER_LIST, MSG_SERVER_LIST, "")

#define KORVANE_REPLY_MESSAGES(X) \
    X(MSG_ACK, 0x61, Short) \
    X(MSG_USER_LIST, 0x69, Long) \
    X(MSG_SERVER_LIST, 0x6B, Long) \
    X(MSG_ADMIN_ACK, 0x81, Short) \
    X(MSG_LOGIN_REPLY, 0x83, Short) \
    X(MSG_MANAGER_INFO, 0x8C, Short)
// clang-format on
