/*
 * Korvane: the client library through which a management application
 * administers the user accounts of a matrix system.
 *
 * One process-wide session, shared by every thread. Calls that talk to the
 * manager run one at a time, in some serial order; MatrixGetLastError, the
 * list iteration and the two version functions never wait for them.
 * MatrixGetLastError gives the outcome of the calling thread's own last call
 * (a thread that has made none gets the process's last outcome). A walk with
 * GetMatrixListNext that overlaps a fetch of its kind ends (null, 162) or
 * goes on in nodes the list still holds; a cursor the library did not make,
 * or a node of another kind, gives null and 162 and is never read through.
 * The records themselves, and nodes reached through their next fields, are
 * the caller's to guard against another thread's fetch of the same kind.
 * Strings are NUL-terminated UTF-16 in host byte order
 * (KorvaneChar16: char16_t in C++11 and later, uint16_t in C and older C++);
 * at most 16 units of any string are ever read.
 */
#ifndef KORVANE_KORVANE_H
#define KORVANE_KORVANE_H

#include <stddef.h>
#include <stdint.h>
/* C callers keep char16_t and u"" texts where the system has <uchar.h>; the
 * interface itself needs neither. */
#if !defined(__cplusplus) && defined(__has_include)
#if __has_include(<uchar.h>)
#include <uchar.h>
#endif
#endif

#include <korvane/codes.h>

/* KORVANE_API marks the exported functions: on Windows dllexport while the
 * library is built and dllimport for its callers, elsewhere default
 * visibility. KORVANE_CALL is their calling convention, the C default
 * (__cdecl on 32-bit Windows), named once here so that a caller knows it. */
#if defined(_WIN32)
#if defined(KORVANE_BUILDING_LIBRARY)
#define KORVANE_API __declspec(dllexport)
#else
#define KORVANE_API __declspec(dllimport)
#endif
#define KORVANE_CALL __cdecl
#else
#if defined(KORVANE_BUILDING_LIBRARY)
#define KORVANE_API __attribute__((visibility("default")))
#else
#define KORVANE_API
#endif
#define KORVANE_CALL
#endif

/* The header compiles as C99 and later and as C++98 and later. Where the
 * language has no char16_t (C, and C++ before C++11) the UTF-16 unit is the
 * unsigned 16-bit integer that char16_t is, and where it has no static
 * assertion the layout checks are arrays whose size is negative when a check
 * fails. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201103L))
typedef char16_t KorvaneChar16;
#define KORVANE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
typedef uint16_t KorvaneChar16;
#define KORVANE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
typedef uint16_t KorvaneChar16;
#define KORVANE_ASSERT_JOIN(a, b) a##b
#define KORVANE_ASSERT_NAME(line) KORVANE_ASSERT_JOIN(KorvaneLayoutCheck, line)
#define KORVANE_STATIC_ASSERT(cond, msg) typedef char KORVANE_ASSERT_NAME(__LINE__)[(cond) ? 1 : -1]
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Codes of MatrixGetLastError, made from the table in korvane/codes.h, which
 * gives each one's value and meaning. Any other value is a manager's status
 * byte, passed through unchanged (the manager uses 1 for success). */
#define KORVANE_CODE_CONSTANT(name, value, text, hint) name = value,
enum {
    KORVANE_LIBRARY_CODES(KORVANE_CODE_CONSTANT)
    /* Closes the list without a trailing comma (older C++ refuses one); no
     * code has this value. */
    KORVANE_LIBRARY_CODES_END = -1
};
#undef KORVANE_CODE_CONSTANT

/* The public limits, in the units the interface counts. The library checks
 * its own frame sizes against these values at build time; the C++ API, the
 * Python package (korvane/limits.py, made from these lines) and the korvane
 * tool take them from here.
 *
 * KORVANE_MAX_USERS and KORVANE_MAX_SERVERS: the most entries of a user or
 * server list that the library accepts (a longer list is ERR_LIST_TOO_LONG).
 * KORVANE_MAX_RIGHTS_READ: the most entries of a rights table that
 * GetMatrixUserRights reads back. KORVANE_MAX_RIGHTS_ASSIGN: the most entries
 * that one AssignMatrixUserPermissions call carries (what fits the request
 * buffer); a manager may accept fewer, and a table longer than
 * KORVANE_MAX_RIGHTS_READ cannot be read back. Names have 1 to
 * KORVANE_MAX_NAME_UNITS UTF-16 units; passwords KORVANE_MIN_PASSWORD_UNITS to
 * KORVANE_MAX_PASSWORD_UNITS (a user's password may also be empty); a level
 * is 0 to KORVANE_MAX_RIGHTS_LEVEL. */
#define KORVANE_MAX_USERS 295
#define KORVANE_MAX_SERVERS 1024
#define KORVANE_MAX_RIGHTS_READ 1024
#define KORVANE_MAX_RIGHTS_ASSIGN 3995
#define KORVANE_MAX_NAME_UNITS 15
#define KORVANE_MIN_PASSWORD_UNITS 6
#define KORVANE_MAX_PASSWORD_UNITS 15
#define KORVANE_MAX_RIGHTS_LEVEL 2

/* The settings the library reads from the process environment, by name.
 * KORVANE_PASSWORD_KEY_SETTING holds the password key as 48 hexadecimal
 * digits, or KORVANE_PASSWORD_KEY_FILE_SETTING names a file that holds them:
 * exactly one of the two is set. KORVANE_TIMEOUT_SETTING, read by every call
 * that talks to the manager before it sends anything, is the time-out of each
 * of its exchanges in milliseconds: 1 to KORVANE_MAX_TIMEOUT_DIGITS decimal
 * digits, at most KORVANE_MAX_TIMEOUT_MS (one day); unset, empty or 0, an
 * exchange waits without a time-out. Any other value is
 * ERR_BAD_TIMEOUT_SETTING. */
#define KORVANE_PASSWORD_KEY_SETTING "KORVANE_PASSWORD_KEY"
#define KORVANE_PASSWORD_KEY_FILE_SETTING "KORVANE_PASSWORD_KEY_FILE"
#define KORVANE_TIMEOUT_SETTING "KORVANE_TIMEOUT_MS"
#define KORVANE_MAX_TIMEOUT_MS 86400000
#define KORVANE_MAX_TIMEOUT_DIGITS 8

/* List kinds for GetMatrixListHead and GetMatrixListNext. */
enum {
    LIST_USERS = 0,
    LIST_SERVERS = 1,
    LIST_RIGHTS = 2
};

#pragma pack(push, 1)

/* One rights table entry: 8-byte target identifier (all zero is no target),
 * access level 0, 1 or 2, and a spare byte that is always 0 on the wire. */
typedef struct RightsEntry {
    uint8_t target[8];
    uint8_t level;
    uint8_t spare;
} RightsEntry;

/* A user of the user list: a name of at most 15 units, always terminated. */
typedef struct UserRecord {
    KorvaneChar16 name[16];
} UserRecord;

/* A server of the server list; value1 and value2 are carried byte for byte. */
typedef struct ServerRecord {
    KorvaneChar16 name[16];
    uint32_t value1;
    uint32_t value2;
} ServerRecord;

/* List nodes. GetMatrixListHead returns a node; GetMatrixListNext returns the
 * address of the record at node byte 4. Only the next links widen with the
 * pointer size: on a 32-bit platform the nodes are 40, 48 and 18 bytes. */
typedef struct UserNode {
    uint32_t reserved;
    UserRecord record;
    struct UserNode *next;
} UserNode;

typedef struct ServerNode {
    uint32_t reserved;
    ServerRecord record;
    struct ServerNode *next;
} ServerNode;

typedef struct RightsNode {
    uint32_t reserved;
    RightsEntry entry;
    struct RightsNode *next;
} RightsNode;

#pragma pack(pop)

KORVANE_STATIC_ASSERT(sizeof(RightsEntry) == 10, "RightsEntry is 10 bytes");
KORVANE_STATIC_ASSERT(offsetof(RightsEntry, level) == 8, "RightsEntry.level at byte 8");
KORVANE_STATIC_ASSERT(offsetof(RightsEntry, spare) == 9, "RightsEntry.spare at byte 9");
KORVANE_STATIC_ASSERT(sizeof(UserRecord) == 32, "UserRecord is 32 bytes");
KORVANE_STATIC_ASSERT(sizeof(ServerRecord) == 40, "ServerRecord is 40 bytes");
KORVANE_STATIC_ASSERT(offsetof(ServerRecord, value1) == 32, "ServerRecord.value1 at byte 32");
KORVANE_STATIC_ASSERT(offsetof(ServerRecord, value2) == 36, "ServerRecord.value2 at byte 36");
KORVANE_STATIC_ASSERT(offsetof(UserNode, record) == 4, "UserNode record at byte 4");
KORVANE_STATIC_ASSERT(offsetof(UserNode, next) == 36, "UserNode.next at byte 36");
KORVANE_STATIC_ASSERT(sizeof(UserNode) == 36 + sizeof(void *), "UserNode size");
KORVANE_STATIC_ASSERT(offsetof(ServerNode, record) == 4, "ServerNode record at byte 4");
KORVANE_STATIC_ASSERT(offsetof(ServerNode, next) == 44, "ServerNode.next at byte 44");
KORVANE_STATIC_ASSERT(sizeof(ServerNode) == 44 + sizeof(void *), "ServerNode size");
KORVANE_STATIC_ASSERT(offsetof(RightsNode, entry) == 4, "RightsNode entry at byte 4");
KORVANE_STATIC_ASSERT(offsetof(RightsNode, next) == 14, "RightsNode.next at byte 14");
KORVANE_STATIC_ASSERT(sizeof(RightsNode) == 14 + sizeof(void *), "RightsNode size");
#if UINTPTR_MAX == 0xFFFFFFFFu
KORVANE_STATIC_ASSERT(sizeof(UserNode) == 40, "UserNode is 40 bytes on 32-bit");
KORVANE_STATIC_ASSERT(sizeof(ServerNode) == 48, "ServerNode is 48 bytes on 32-bit");
KORVANE_STATIC_ASSERT(sizeof(RightsNode) == 18, "RightsNode is 18 bytes on 32-bit");
#endif

/* errors */
KORVANE_API int32_t KORVANE_CALL MatrixGetLastError(void);

/* session: managerIp is 4 bytes in network order; password 6 to 15 units */
KORVANE_API int32_t KORVANE_CALL LoginAdministrator(const uint8_t *managerIp, const KorvaneChar16 *password,
                                                    uint32_t loginValue);
KORVANE_API int32_t KORVANE_CALL LogoutAdministrator(void);

/* accounts */
KORVANE_API int32_t KORVANE_CALL AddMatrixUser(const KorvaneChar16 *userName, const KorvaneChar16 *password);
KORVANE_API int32_t KORVANE_CALL UpdateMatrixUser(const KorvaneChar16 *userName, const KorvaneChar16 *newName,
                                                  const KorvaneChar16 *newPassword);
KORVANE_API int32_t KORVANE_CALL DeleteMatrixUser(const KorvaneChar16 *userName);

/* rights */
KORVANE_API int32_t KORVANE_CALL AssignMatrixUserPermissions(const KorvaneChar16 *userName, RightsEntry *entries,
                                                             int32_t count);
KORVANE_API int32_t KORVANE_CALL GetMatrixUserRights(const KorvaneChar16 *userName);
KORVANE_API int32_t KORVANE_CALL ClearMatrixUserRights(const KorvaneChar16 *userName);

/* lists */
KORVANE_API int32_t KORVANE_CALL GetMatrixUserList(void);
KORVANE_API int32_t KORVANE_CALL GetMatrixServerList(void);
KORVANE_API void *KORVANE_CALL GetMatrixListHead(int32_t kind);
KORVANE_API void *KORVANE_CALL GetMatrixListNext(int32_t kind, void **cursor);

/* versions: capacity in UTF-16 units, terminator included */
KORVANE_API int32_t KORVANE_CALL GetApiVersion(KorvaneChar16 *buffer, uint32_t *capacity);
KORVANE_API int32_t KORVANE_CALL GetMgrVersion(KorvaneChar16 *buffer, uint32_t *capacity);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_KORVANE_H */
