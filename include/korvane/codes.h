/*
 * Korvane's codes, each with its name, its value, what it means and what to
 * do about it. This table is the one place where a code is written: korvane.h
 * makes its ERR_* constants from it, and the C++ API, the korvane tool, the
 * reference manager and the Python package take their names and texts from it.
 *
 * Each entry is X(NAME, VALUE, "text", "hint"), one entry a line, each text a
 * single string literal without escapes other than \" and \\, so that programs
 * in other languages can read the table as it stands. Values are never
 * renumbered; new codes are only added. A list of names only, X(NAME), one
 * entry a line, picks codes of the table out for a purpose.
 */
#ifndef KORVANE_CODES_H
#define KORVANE_CODES_H

/* The outcomes that the library records itself (MatrixGetLastError). Any
 * other value that MatrixGetLastError returns is a manager's status byte. */
#define KORVANE_LIBRARY_CODES(X) \
    X(ERR_NONE, 0, "no outcome recorded, or the library's own version could not be read", "this is an unexpected outcome; please report it with the command that gave it") \
    X(ERR_SUCCESS, 1, "success", "") \
    X(ERR_WINSOCK_STARTUP, 2, "the socket interface could not be started", "the system could not start networking; check the host") \
    X(ERR_WINSOCK_VERSION, 3, "the socket interface granted an unsupported version", "the system's socket interface is not version 2.2; check the host") \
    X(ERR_WINSOCK_CLEANUP, 4, "the socket interface could not be shut down", "the system could not shut networking down; check the host") \
    X(ERR_EMPTY_RIGHTS_TARGET, 136, "a rights entry names the all-zero target, which is no target", "give each target as 16 hexadecimal digits that are not all zero") \
    X(ERR_LIST_TOO_LONG, 144, "the manager's list holds more entries than the library accepts", "the manager's list is longer than the library can fetch") \
    X(ERR_NETWORK_START, 160, "networking could not be started", "the system could not start networking; check the host") \
    X(ERR_NO_SESSION, 161, "no administrator session is open", "log in first") \
    X(ERR_INVALID_ARGUMENT, 162, "invalid argument: a name, password, value or buffer size is out of range", "names have 1 to 15 UTF-16 units, passwords 6 to 15") \
    X(ERR_NO_REPLY, 163, "no reply from the manager, or its reply was not the expected one", "check that the manager runs at that address and answers on TCP port 9734") \
    X(ERR_MANAGER_TOO_OLD, 165, "the manager's version is older than this library accepts", "upgrade the manager") \
    X(ERR_NO_PASSWORD_KEY, 166, "the password key setting is missing or malformed (set exactly one of KORVANE_PASSWORD_KEY, 48 hexadecimal digits, or KORVANE_PASSWORD_KEY_FILE)", "set KORVANE_PASSWORD_KEY to the manager's key (48 hexadecimal digits) or KORVANE_PASSWORD_KEY_FILE to a file that holds it, not both") \
    X(ERR_BAD_TIMEOUT_SETTING, 167, "configuration error: the time-out setting KORVANE_TIMEOUT_MS is malformed, so nothing was sent", "set KORVANE_TIMEOUT_MS to 1 to 8 digits, milliseconds from 1 to 86400000, or leave it unset (or 0) for no time-out") \
    X(ERR_TIMED_OUT, 168, "the manager did not answer in time: the outcome is unknown, a change may have been applied", "check the outcome (for example with the user list or the user's rights), and that the manager answers on TCP port 9734")

/* The codes of the table above that an operation talking to the manager
 * records itself: its argument, session, key and time-out checks before
 * anything is sent, and the exchange with the manager and the checks of its
 * reply. Any other value that such an operation leaves is the manager's status
 * byte, 0 included. The start-up codes 2 to 4 never outlive a login, which
 * records ERR_NETWORK_START instead. */
#define KORVANE_EXCHANGE_CODES(X) \
    X(ERR_EMPTY_RIGHTS_TARGET) \
    X(ERR_LIST_TOO_LONG) \
    X(ERR_NETWORK_START) \
    X(ERR_NO_SESSION) \
    X(ERR_INVALID_ARGUMENT) \
    X(ERR_NO_REPLY) \
    X(ERR_MANAGER_TOO_OLD) \
    X(ERR_NO_PASSWORD_KEY) \
    X(ERR_BAD_TIMEOUT_SETTING) \
    X(ERR_TIMED_OUT)

/* Codes that a binding over the library adds to the library's own. They lie
 * above 255, so they never collide with a manager's status byte. */
#define KORVANE_BINDING_CODES(X) \
    X(API_ERR_SESSION_IN_USE, 256, "an administrator session is already open in this process (the library keeps one process-wide session)", "close the other session first") \
    X(API_ERR_ADDRESS_NOT_FOUND, 257, "the manager's host name could not be resolved to an IPv4 address", "give the manager's IPv4 address, or a host name that the system's resolver knows") \
    X(API_ERR_LIBRARY_NOT_FOUND, 258, "the Korvane library could not be loaded", "install the library, or set KORVANE_LIBRARY to the path of its file")

/* The status bytes of the reference manager, korvane-manager. The library
 * gives these values no meaning of its own; another manager may use others.
 * They keep clear of the library's own codes. */
#define KORVANE_MANAGER_STATUSES(X) \
    X(MANAGER_STATUS_OK, 1, "the manager carried out the request", "") \
    X(MANAGER_STATUS_BAD_REQUEST, 16, "bad request: the manager found no valid request in the frame", "the library and the manager disagree on the request; check their versions") \
    X(MANAGER_STATUS_NOT_LOGGED_IN, 17, "not logged in: the manager knows no live session for this client (or it expired)", "the manager ended the session; log in again") \
    X(MANAGER_STATUS_LOGIN_REFUSED, 18, "login refused: wrong administrator password, or a password key other than the manager's", "check the administrator password, and that the password key is the one the manager uses") \
    X(MANAGER_STATUS_NO_SUCH_USER, 19, "no such user", "the user list shows the users that exist") \
    X(MANAGER_STATUS_USER_EXISTS, 20, "user exists: a user of that name exists already", "choose another name; the user list shows the names in use") \
    X(MANAGER_STATUS_BAD_NAME, 21, "bad name: the manager refused the name", "names have 1 to 15 characters") \
    X(MANAGER_STATUS_BAD_PASSWORD, 22, "bad password: the password block holds no valid password", "passwords have 6 to 15 characters; check that the password key is the one the manager uses") \
    X(MANAGER_STATUS_BAD_RIGHTS, 23, "bad rights entry: an all-zero target or a level above 2", "give targets that are not all zero and levels 0, 1 or 2") \
    X(MANAGER_STATUS_RIGHTS_TOO_LONG, 24, "rights table too long: more entries than can be read back (1024)", "a rights table holds at most 1024 entries") \
    X(MANAGER_STATUS_USER_LIMIT, 25, "user limit reached: the user list is full (295 users)", "delete users the manager no longer needs") \
    X(MANAGER_STATUS_SESSION_LIMIT, 26, "too many sessions: the manager has as many administrator sessions open as it allows", "wait until other administrator sessions end, then try again") \
    X(MANAGER_STATUS_STORE_FAILURE, 27, "store failure: the manager's store could not read or commit", "the manager could not use its store; see the manager's log") \
    X(MANAGER_STATUS_FRAME_TOO_LONG, 28, "request too long: longer than a request may be (40000 bytes)", "the library and the manager disagree on the request; check their versions") \
    X(MANAGER_STATUS_BUSY, 29, "busy: the manager has more logins waiting than it takes", "try again in a moment") \
    X(MANAGER_STATUS_LOGIN_DELAYED, 30, "login delayed: the manager delays logins after failed ones, whatever the password", "wait for the delay, then log in again: korvane-manager delays an address after 5 failed logins in a row, for 1 s doubling with each further failure up to 60 s by default (--login-delay-max-s), and its log gives the delay left (delayed=Ns)")

#endif /* KORVANE_CODES_H */
