// Status bytes of korvane-manager: the values it places in the status byte of
// its replies. 1 means the request was carried out; every other value names
// the reason of a refusal. The numbers are fixed: never renumber one, only add.
// They keep clear of the values that the library records as its own outcomes
// (KORVANE_LIBRARY_CODES), so that a caller reading MatrixGetLastError tells a
// manager's refusal from a failure inside the library. Both tables, with each
// value, are written in include/korvane/codes.h, and only there.
#pragma once

#include <korvane/codes.h>

#define KORVANE_CODE_CONSTANT(name, value, text, hint) inline constexpr int name = value;
KORVANE_MANAGER_STATUSES(KORVANE_CODE_CONSTANT)
#undef KORVANE_CODE_CONSTANT

// The meaning of a status byte, for the log; "unknown status" for any other value.
inline const char *ManagerStatusText(int status) {
#define KORVANE_CODE_TEXT(name, value, text, hint) \
    if (status == value) return text;
    KORVANE_MANAGER_STATUSES(KORVANE_CODE_TEXT)
#undef KORVANE_CODE_TEXT
    return "unknown status";
}
