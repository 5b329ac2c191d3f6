"""Korvane's codes: names, values, texts and hints.

Generated from include/korvane/codes.h by python/generate_codes.py; do not
edit, run the generator instead."""

from typing import FrozenSet, NamedTuple, Tuple


class Code(NamedTuple):
    """One code of the table: its name, value, meaning and what to do about it."""

    name: str
    value: int
    text: str
    hint: str


LIBRARY_CODES: Tuple[Code, ...] = (
    Code('ERR_NONE', 0, "no outcome recorded, or the library's own version could not be read",
         'this is an unexpected outcome; please report it with the command that gave it'),
    Code('ERR_SUCCESS', 1, 'success',
         ''),
    Code('ERR_WINSOCK_STARTUP', 2, 'the socket interface could not be started',
         'the system could not start networking; check the host'),
    Code('ERR_WINSOCK_VERSION', 3, 'the socket interface granted an unsupported version',
         "the system's socket interface is not version 2.2; check the host"),
    Code('ERR_WINSOCK_CLEANUP', 4, 'the socket interface could not be shut down',
         'the system could not shut networking down; check the host'),
    Code('ERR_EMPTY_RIGHTS_TARGET', 136, 'a rights entry names the all-zero target, which is no target',
         'give each target as 16 hexadecimal digits that are not all zero'),
    Code('ERR_LIST_TOO_LONG', 144, "the manager's list holds more entries than the library accepts",
         "the manager's list is longer than the library can fetch"),
    Code('ERR_NETWORK_START', 160, 'networking could not be started',
         'the system could not start networking; check the host'),
    Code('ERR_NO_SESSION', 161, 'no administrator session is open',
         'log in first'),
    Code('ERR_INVALID_ARGUMENT', 162, 'invalid argument: a name, password, value or buffer size is out of range',
         'names have 1 to 15 UTF-16 units, passwords 6 to 15'),
    Code('ERR_NO_REPLY', 163, 'no reply from the manager, or its reply was not the expected one',
         'check that the manager runs at that address and answers on TCP port 9734'),
    Code('ERR_MANAGER_TOO_OLD', 165, "the manager's version is older than this library accepts",
         'upgrade the manager'),
    Code('ERR_NO_PASSWORD_KEY', 166, 'the password key setting is missing or malformed (set exactly one of KORVANE_PASSWORD_KEY, 48 hexadecimal digits, or KORVANE_PASSWORD_KEY_FILE)',
         "set KORVANE_PASSWORD_KEY to the manager's key (48 hexadecimal digits) or KORVANE_PASSWORD_KEY_FILE to a file that holds it, not both"),
    Code('ERR_BAD_TIMEOUT_SETTING', 167, 'configuration error: the time-out setting KORVANE_TIMEOUT_MS is malformed, so nothing was sent',
         'set KORVANE_TIMEOUT_MS to 1 to 8 digits, milliseconds from 1 to 86400000, or leave it unset (or 0) for no time-out'),
    Code('ERR_TIMED_OUT', 168, 'the manager did not answer in time: the outcome is unknown, a change may have been applied',
         "check the outcome (for example with the user list or the user's rights), and that the manager answers on TCP port 9734"),
)

BINDING_CODES: Tuple[Code, ...] = (
    Code('API_ERR_SESSION_IN_USE', 256, 'an administrator session is already open in this process (the library keeps one process-wide session)',
         'close the other session first'),
    Code('API_ERR_ADDRESS_NOT_FOUND', 257, "the manager's host name could not be resolved to an IPv4 address",
         "give the manager's IPv4 address, or a host name that the system's resolver knows"),
    Code('API_ERR_LIBRARY_NOT_FOUND', 258, 'the Korvane library could not be loaded',
         'install the library, or set KORVANE_LIBRARY to the path of its file'),
)

MANAGER_STATUSES: Tuple[Code, ...] = (
    Code('MANAGER_STATUS_OK', 1, 'the manager carried out the request',
         ''),
    Code('MANAGER_STATUS_BAD_REQUEST', 16, 'bad request: the manager found no valid request in the frame',
         'the library and the manager disagree on the request; check their versions'),
    Code('MANAGER_STATUS_NOT_LOGGED_IN', 17, 'not logged in: the manager knows no live session for this client (or it expired)',
         'the manager ended the session; log in again'),
    Code('MANAGER_STATUS_LOGIN_REFUSED', 18, "login refused: wrong administrator password, or a password key other than the manager's",
         'check the administrator password, and that the password key is the one the manager uses'),
    Code('MANAGER_STATUS_NO_SUCH_USER', 19, 'no such user',
         'the user list shows the users that exist'),
    Code('MANAGER_STATUS_USER_EXISTS', 20, 'user exists: a user of that name exists already',
         'choose another name; the user list shows the names in use'),
    Code('MANAGER_STATUS_BAD_NAME', 21, 'bad name: the manager refused the name',
         'names have 1 to 15 characters'),
    Code('MANAGER_STATUS_BAD_PASSWORD', 22, 'bad password: the password block holds no valid password',
         'passwords have 6 to 15 characters; check that the password key is the one the manager uses'),
    Code('MANAGER_STATUS_BAD_RIGHTS', 23, 'bad rights entry: an all-zero target or a level above 2',
         'give targets that are not all zero and levels 0, 1 or 2'),
    Code('MANAGER_STATUS_RIGHTS_TOO_LONG', 24, 'rights table too long: more entries than can be read back (1024)',
         'a rights table holds at most 1024 entries'),
    Code('MANAGER_STATUS_USER_LIMIT', 25, 'user limit reached: the user list is full (295 users)',
         'delete users the manager no longer needs'),
    Code('MANAGER_STATUS_SESSION_LIMIT', 26, 'too many sessions: the manager has as many administrator sessions open as it allows',
         'wait until other administrator sessions end, then try again'),
    Code('MANAGER_STATUS_STORE_FAILURE', 27, "store failure: the manager's store could not read or commit",
         "the manager could not use its store; see the manager's log"),
    Code('MANAGER_STATUS_FRAME_TOO_LONG', 28, 'request too long: longer than a request may be (40000 bytes)',
         'the library and the manager disagree on the request; check their versions'),
    Code('MANAGER_STATUS_BUSY', 29, 'busy: the manager has more logins waiting than it takes',
         'try again in a moment'),
    Code('MANAGER_STATUS_LOGIN_DELAYED', 30, 'login delayed: the manager delays logins after failed ones, whatever the password',
         'wait for the delay, then log in again: korvane-manager delays an address after 5 failed logins in a row, for 1 s doubling with each further failure up to 60 s by default (--login-delay-max-s), and its log gives the delay left (delayed=Ns)'),
)


ERR_NONE = 0
ERR_SUCCESS = 1
ERR_WINSOCK_STARTUP = 2
ERR_WINSOCK_VERSION = 3
ERR_WINSOCK_CLEANUP = 4
ERR_EMPTY_RIGHTS_TARGET = 136
ERR_LIST_TOO_LONG = 144
ERR_NETWORK_START = 160
ERR_NO_SESSION = 161
ERR_INVALID_ARGUMENT = 162
ERR_NO_REPLY = 163
ERR_MANAGER_TOO_OLD = 165
ERR_NO_PASSWORD_KEY = 166
ERR_BAD_TIMEOUT_SETTING = 167
ERR_TIMED_OUT = 168

API_ERR_SESSION_IN_USE = 256
API_ERR_ADDRESS_NOT_FOUND = 257
API_ERR_LIBRARY_NOT_FOUND = 258

MANAGER_STATUS_OK = 1
MANAGER_STATUS_BAD_REQUEST = 16
MANAGER_STATUS_NOT_LOGGED_IN = 17
MANAGER_STATUS_LOGIN_REFUSED = 18
MANAGER_STATUS_NO_SUCH_USER = 19
MANAGER_STATUS_USER_EXISTS = 20
MANAGER_STATUS_BAD_NAME = 21
MANAGER_STATUS_BAD_PASSWORD = 22
MANAGER_STATUS_BAD_RIGHTS = 23
MANAGER_STATUS_RIGHTS_TOO_LONG = 24
MANAGER_STATUS_USER_LIMIT = 25
MANAGER_STATUS_SESSION_LIMIT = 26
MANAGER_STATUS_STORE_FAILURE = 27
MANAGER_STATUS_FRAME_TOO_LONG = 28
MANAGER_STATUS_BUSY = 29
MANAGER_STATUS_LOGIN_DELAYED = 30

# The codes that an operation talking to the manager records itself; any other
# value that it leaves is the manager's status byte, 0 included.
EXCHANGE_CODES: FrozenSet[int] = frozenset((
    ERR_EMPTY_RIGHTS_TARGET,
    ERR_LIST_TOO_LONG,
    ERR_NETWORK_START,
    ERR_NO_SESSION,
    ERR_INVALID_ARGUMENT,
    ERR_NO_REPLY,
    ERR_MANAGER_TOO_OLD,
    ERR_NO_PASSWORD_KEY,
    ERR_BAD_TIMEOUT_SETTING,
    ERR_TIMED_OUT,
))
