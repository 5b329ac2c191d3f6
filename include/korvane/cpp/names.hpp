// Korvane for C++: a named constant for each code of korvane/codes.h, made
// from that table by scripts/generate_cpp_names.py (a test checks that it is
// current); do not edit. Part of korvane/korvane.hpp.
//   korvane::code::NAME    the library's own codes (ERR_NAME) and those of
//                          the C++ API (API_ERR_NAME)
//   korvane::status::NAME  the status bytes of the reference manager
//                          (MANAGER_STATUS_NAME)
// NAME is the code's name in lower case without its prefix:
// korvane::code::timed_out, korvane::status::no_such_user. A code's
// meaning, name and hint are error_text, error_name and error_hint's.
#ifndef KORVANE_CPP_NAMES_HPP
#define KORVANE_CPP_NAMES_HPP

#include <cstdint>

namespace korvane::code {

inline constexpr std::int32_t none = 0;                   // ERR_NONE
inline constexpr std::int32_t success = 1;                // ERR_SUCCESS
inline constexpr std::int32_t winsock_startup = 2;        // ERR_WINSOCK_STARTUP
inline constexpr std::int32_t winsock_version = 3;        // ERR_WINSOCK_VERSION
inline constexpr std::int32_t winsock_cleanup = 4;        // ERR_WINSOCK_CLEANUP
inline constexpr std::int32_t empty_rights_target = 136;  // ERR_EMPTY_RIGHTS_TARGET
inline constexpr std::int32_t list_too_long = 144;        // ERR_LIST_TOO_LONG
inline constexpr std::int32_t network_start = 160;        // ERR_NETWORK_START
inline constexpr std::int32_t no_session = 161;           // ERR_NO_SESSION
inline constexpr std::int32_t invalid_argument = 162;     // ERR_INVALID_ARGUMENT
inline constexpr std::int32_t no_reply = 163;             // ERR_NO_REPLY
inline constexpr std::int32_t manager_too_old = 165;      // ERR_MANAGER_TOO_OLD
inline constexpr std::int32_t no_password_key = 166;      // ERR_NO_PASSWORD_KEY
inline constexpr std::int32_t bad_timeout_setting = 167;  // ERR_BAD_TIMEOUT_SETTING
inline constexpr std::int32_t timed_out = 168;            // ERR_TIMED_OUT
inline constexpr std::int32_t session_in_use = 256;       // API_ERR_SESSION_IN_USE
inline constexpr std::int32_t address_not_found = 257;    // API_ERR_ADDRESS_NOT_FOUND
inline constexpr std::int32_t library_not_found = 258;    // API_ERR_LIBRARY_NOT_FOUND

}  // namespace korvane::code

namespace korvane::status {

inline constexpr std::int32_t ok = 1;                // MANAGER_STATUS_OK
inline constexpr std::int32_t bad_request = 16;      // MANAGER_STATUS_BAD_REQUEST
inline constexpr std::int32_t not_logged_in = 17;    // MANAGER_STATUS_NOT_LOGGED_IN
inline constexpr std::int32_t login_refused = 18;    // MANAGER_STATUS_LOGIN_REFUSED
inline constexpr std::int32_t no_such_user = 19;     // MANAGER_STATUS_NO_SUCH_USER
inline constexpr std::int32_t user_exists = 20;      // MANAGER_STATUS_USER_EXISTS
inline constexpr std::int32_t bad_name = 21;         // MANAGER_STATUS_BAD_NAME
inline constexpr std::int32_t bad_password = 22;     // MANAGER_STATUS_BAD_PASSWORD
inline constexpr std::int32_t bad_rights = 23;       // MANAGER_STATUS_BAD_RIGHTS
inline constexpr std::int32_t rights_too_long = 24;  // MANAGER_STATUS_RIGHTS_TOO_LONG
inline constexpr std::int32_t user_limit = 25;       // MANAGER_STATUS_USER_LIMIT
inline constexpr std::int32_t session_limit = 26;    // MANAGER_STATUS_SESSION_LIMIT
inline constexpr std::int32_t store_failure = 27;    // MANAGER_STATUS_STORE_FAILURE
inline constexpr std::int32_t frame_too_long = 28;   // MANAGER_STATUS_FRAME_TOO_LONG
inline constexpr std::int32_t busy = 29;             // MANAGER_STATUS_BUSY
inline constexpr std::int32_t login_delayed = 30;    // MANAGER_STATUS_LOGIN_DELAYED

}  // namespace korvane::status

#endif  // KORVANE_CPP_NAMES_HPP
