/* The calls that both package consumers make: each result and the last
 * error it records, read right after the call. */
#include "calls.h"

#include <korvane/korvane.h>

static void (*gReport)(const char *wrong);
static int gWrong;

static void Expect(const char *call, int32_t result, int32_t expected, int32_t expectedError) {
    const int32_t error = MatrixGetLastError();
    if (result != expected || error != expectedError) {
        gReport(call);
        ++gWrong;
    }
}

static int SameText(const KorvaneChar16 *text, const KorvaneChar16 *expected) {
    unsigned i = 0;
    for (; expected[i] != 0 && i < 64; ++i) {
        if (text[i] != expected[i]) return 0;
    }
    return text[i] == 0;
}

int RunPackageCalls(const uint8_t noManager[4], void (*report)(const char *wrong)) {
    gReport = report;
    gWrong = 0;

    KorvaneChar16 version[16];
    uint32_t capacity = 16;
    const int32_t gotVersion = GetApiVersion(version, &capacity);
    if (gotVersion != 1 || !SameText(version, u"1.0.0.5")) {
        report("GetApiVersion: not 1 with the text 1.0.0.5");
        ++gWrong;
    }

    /* Before any login: no session, no list. */
    if (GetMatrixListHead(LIST_USERS) != 0) {
        report("GetMatrixListHead: a user list without a fetch");
        ++gWrong;
    }
    Expect("LogoutAdministrator without a session: not 0 with ERR_NO_SESSION", LogoutAdministrator(), 0,
           ERR_NO_SESSION);
    Expect("GetMatrixUserList without a session: not -1 with ERR_NO_SESSION", GetMatrixUserList(), -1,
           ERR_NO_SESSION);
    Expect("LoginAdministrator with a five-unit password: not 0 with ERR_INVALID_ARGUMENT",
           LoginAdministrator(noManager, u"short", 0), 0, ERR_INVALID_ARGUMENT);
    /* Last: a login whose probe finds no manager leaves networking started. */
    Expect("LoginAdministrator where no manager listens: not 0 with ERR_NO_REPLY",
           LoginAdministrator(noManager, u"admin-pass", 0), 0, ERR_NO_REPLY);
    return gWrong;
}
