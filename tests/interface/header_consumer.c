/* A consumer of the public header that is C99 and C++98 at once: it names
 * each record, node and function type, and with KORVANE_EXPECT_FAILURE it
 * adds a layout check that is false, which must stop the compilation in
 * every mode. */
#include <korvane/korvane.h>

static const KorvaneChar16 kName[] = {'a', 'n', 'n', 0};

typedef int32_t(KORVANE_CALL *AddUserCall)(const KorvaneChar16 *, const KorvaneChar16 *);

int korvane_header_consumer(void) {
    UserRecord user;
    ServerRecord server;
    RightsEntry entry;
    AddUserCall add = &AddMatrixUser;
    user.name[0] = kName[0];
    server.value1 = 0;
    entry.level = 2;
    return (int)(user.name[0] + server.value1 + entry.level + (add != 0 ? ERR_SUCCESS : ERR_NONE) +
                 LIST_RIGHTS);
}

#ifdef KORVANE_EXPECT_FAILURE
KORVANE_STATIC_ASSERT(sizeof(RightsEntry) == 11, "a false layout check");
#endif
