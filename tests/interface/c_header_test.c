/* The public header as a C17 translation unit: it compiles without warnings
 * under -pedantic, pins the layouts that cross the interface, and the program
 * links against the shared library and calls it through the C ABI. */
#include <korvane/korvane.h>

#include <stddef.h>
#include <stdio.h>

/* Eight target bytes, one level byte and one spare byte make 10, so the entry has no padding and
   its bytes can be copied as they stand. */
_Static_assert(sizeof(RightsEntry) == 10, "RightsEntry is 10 bytes");
_Static_assert(offsetof(RightsEntry, target) == 0, "target at byte 0");
_Static_assert(offsetof(RightsEntry, level) == 8, "level at byte 8");
_Static_assert(offsetof(RightsEntry, spare) == 9, "spare at byte 9");
_Static_assert(sizeof(UserRecord) == 32, "UserRecord is 32 bytes");
_Static_assert(sizeof(ServerRecord) == 40, "ServerRecord is 40 bytes");
/* The name takes bytes 0-31, and the two values of four bytes each end the record at 40. */
_Static_assert(offsetof(ServerRecord, value1) == 32, "value1 at byte 32");
_Static_assert(offsetof(ServerRecord, value2) == 36, "value2 at byte 36");
_Static_assert(sizeof(char16_t) == 2, "UTF-16 units");

_Static_assert(offsetof(UserNode, reserved) == 0, "reserved at byte 0");
_Static_assert(offsetof(UserNode, record) == 4, "user record at byte 4");
/* The link follows the record directly: 4 + 32 = 36, 4 + 40 = 44 for servers and 4 + 10 = 14 for
   rights. */
_Static_assert(offsetof(UserNode, next) == 36, "user next at byte 36");
_Static_assert(offsetof(ServerNode, record) == 4, "server record at byte 4");
_Static_assert(offsetof(ServerNode, next) == 44, "server next at byte 44");
_Static_assert(offsetof(RightsNode, entry) == 4, "rights entry at byte 4");
_Static_assert(offsetof(RightsNode, next) == 14, "rights next at byte 14, unaligned");
/* These sums leave no room for padding. With 8-byte pointers a UserNode is 44 bytes, where natural
   alignment would move the link to 40 and give 48. */
_Static_assert(sizeof(UserNode) == 36 + sizeof(void *), "only the link widens");
_Static_assert(sizeof(ServerNode) == 44 + sizeof(void *), "only the link widens");
_Static_assert(sizeof(RightsNode) == 14 + sizeof(void *), "only the link widens");
#if UINTPTR_MAX == 0xFFFFFFFFu
_Static_assert(sizeof(UserNode) == 40, "UserNode is 40 bytes on 32-bit");
_Static_assert(sizeof(ServerNode) == 48, "ServerNode is 48 bytes on 32-bit");
_Static_assert(sizeof(RightsNode) == 18, "RightsNode is 18 bytes on 32-bit");
#endif

/* Callers compile these numbers into their programs, so renumbering a code would break them
   without any compile error. */
_Static_assert(ERR_NONE == 0 && ERR_SUCCESS == 1 && ERR_WINSOCK_STARTUP == 2 && ERR_WINSOCK_VERSION == 3 &&
                   ERR_WINSOCK_CLEANUP == 4,
               "codes 0-4");
_Static_assert(ERR_EMPTY_RIGHTS_TARGET == 136 && ERR_LIST_TOO_LONG == 144 && ERR_NETWORK_START == 160 &&
                   ERR_NO_SESSION == 161 && ERR_INVALID_ARGUMENT == 162 && ERR_NO_REPLY == 163 &&
                   ERR_MANAGER_TOO_OLD == 165 && ERR_NO_PASSWORD_KEY == 166,
               "codes 136-166");
_Static_assert(LIST_USERS == 0 && LIST_SERVERS == 1 && LIST_RIGHTS == 2, "list kinds");

static int failures = 0;

/* A failed check is reported and counted but does not stop the program, so one run shows the later
   failures too. */
static void Check(int condition, const char *what) {
    if (!condition) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    /* This has to come before any other library call, since those calls record an error of their
       own. */
    Check(MatrixGetLastError() == ERR_NONE, "last error starts at 0");

    char16_t buffer[8];
    /* The capacity counts UTF-16 units, not bytes: seven for the text and one for the terminator. */
    uint32_t capacity = 8;
    const char16_t expected[] = u"1.0.0.5";
    Check(GetApiVersion(buffer, &capacity) == 1, "GetApiVersion succeeds");
    Check(MatrixGetLastError() == ERR_SUCCESS, "GetApiVersion records success");
    /* The array length includes the closing zero, so the eighth comparison checks the terminator. */
    for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
        Check(buffer[i] == expected[i], "version text 1.0.0.5");
    }

    void *cursor = NULL;
    Check(GetMatrixListHead(LIST_USERS) == NULL, "no list without a session");
    Check(MatrixGetLastError() == ERR_NO_SESSION, "head without a session");
    Check(GetMatrixListNext(LIST_USERS, &cursor) == NULL, "no record without a session");
    /* The argument is checked before the session: no session exists here either, yet the error is
       ERR_INVALID_ARGUMENT. The && makes sure the error is read after the call. */
    Check(GetMatrixListNext(LIST_USERS, NULL) == NULL && MatrixGetLastError() == ERR_INVALID_ARGUMENT,
          "null cursor address");
    /* List fetches fail with -1, because 0 is the result for an empty list; logout, login and
       assign fail with 0. */
    Check(GetMatrixUserList() == -1 && MatrixGetLastError() == ERR_NO_SESSION, "user list without a session");
    Check(LogoutAdministrator() == 0 && MatrixGetLastError() == ERR_NO_SESSION, "logout without a session");
    Check(LoginAdministrator(NULL, u"adminpw1", 0) == 0 && MatrixGetLastError() == ERR_INVALID_ARGUMENT,
          "login without an address");

    RightsEntry entry = {{1, 2, 3, 4, 5, 6, 7, 8}, 1, 0};
    Check(AssignMatrixUserPermissions(u"alice", &entry, 0) == 0 && MatrixGetLastError() == ERR_INVALID_ARGUMENT,
          "assign with count 0");
    /* The count is reduced to 0 or 1, since an exit status may keep only its low eight bits and
       256 failures would then look like success. */
    return failures == 0 ? 0 : 1;
}
