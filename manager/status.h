// Status bytes of korvane-manager: the values it places in the status byte of
// its replies. 1 means the request was carried out; every other value names
// the reason of a refusal. The numbers are fixed: never renumber one, only add.
// They keep clear of the values that the library records as its own outcomes
// (0, 2-4, 136, 144, 160-166), so that a caller reading MatrixGetLastError
// tells a manager's refusal from a failure inside the library.
#pragma once

inline constexpr int MANAGER_STATUS_OK = 1;                // carried out
inline constexpr int MANAGER_STATUS_BAD_REQUEST = 16;      // the frame's contents make no valid request
inline constexpr int MANAGER_STATUS_NOT_LOGGED_IN = 17;    // the sender is no live session (or it expired)
inline constexpr int MANAGER_STATUS_LOGIN_REFUSED = 18;    // wrong administrator name or password
inline constexpr int MANAGER_STATUS_NO_SUCH_USER = 19;     // the named user does not exist
inline constexpr int MANAGER_STATUS_USER_EXISTS = 20;      // a user of that name exists already
inline constexpr int MANAGER_STATUS_BAD_NAME = 21;         // the name field holds no valid name
inline constexpr int MANAGER_STATUS_BAD_PASSWORD = 22;     // the password block holds no valid password
inline constexpr int MANAGER_STATUS_BAD_RIGHTS = 23;       // a rights entry has an all-zero target or a level above 2
inline constexpr int MANAGER_STATUS_RIGHTS_TOO_LONG = 24;  // more rights entries than can be read back (1024)
inline constexpr int MANAGER_STATUS_USER_LIMIT = 25;       // the user list is full (295 users)
inline constexpr int MANAGER_STATUS_SESSION_LIMIT = 26;    // too many sessions are open
inline constexpr int MANAGER_STATUS_STORE_FAILURE = 27;    // the store could not read or commit
inline constexpr int MANAGER_STATUS_FRAME_TOO_LONG = 28;   // the request is longer than a request may be (40000 bytes)

// A short English text for a status byte; "unknown status" for any other value.
inline const char *ManagerStatusText(int status) {
    switch (status) {
    case MANAGER_STATUS_OK: return "success";
    case MANAGER_STATUS_BAD_REQUEST: return "bad request";
    case MANAGER_STATUS_NOT_LOGGED_IN: return "not logged in";
    case MANAGER_STATUS_LOGIN_REFUSED: return "login refused";
    case MANAGER_STATUS_NO_SUCH_USER: return "no such user";
    case MANAGER_STATUS_USER_EXISTS: return "user exists";
    case MANAGER_STATUS_BAD_NAME: return "bad name";
    case MANAGER_STATUS_BAD_PASSWORD: return "bad password";
    case MANAGER_STATUS_BAD_RIGHTS: return "bad rights entry";
    case MANAGER_STATUS_RIGHTS_TOO_LONG: return "rights table too long";
    case MANAGER_STATUS_USER_LIMIT: return "user limit reached";
    case MANAGER_STATUS_SESSION_LIMIT: return "too many sessions";
    case MANAGER_STATUS_STORE_FAILURE: return "store failure";
    case MANAGER_STATUS_FRAME_TOO_LONG: return "request too long";
    default: return "unknown status";
    }
}
