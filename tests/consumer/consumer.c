/* A program that uses the installed library the way an application does:
 * the public header, the C ABI, and the library's version text. */
#include <korvane/korvane.h>

#include <stdio.h>

int main(void) {
    char16_t text[16];
    uint32_t capacity = 16;
    const char16_t expected[] = u"1.0.0.5";
    if (GetApiVersion(text, &capacity) != 1 || MatrixGetLastError() != ERR_SUCCESS) {
        fprintf(stderr, "GetApiVersion failed with %d\n", (int)MatrixGetLastError());
        return 1;
    }
    for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
        if (text[i] != expected[i]) {
            fprintf(stderr, "unexpected version text at unit %u\n", (unsigned)i);
            return 1;
        }
    }
    if (GetMatrixUserList() != -1 || MatrixGetLastError() != ERR_NO_SESSION) {
        fprintf(stderr, "a list fetch without a session was not refused\n");
        return 1;
    }
    puts("korvane 1.0.0.5");
    return 0;
}
