/* The calls that both package consumers make through Korvane.dll, each
 * with the outcome it must have when no manager answers at the given
 * address. Free of any C library, so that the freestanding consumer can
 * link it. */
#ifndef KORVANE_PACKAGE_CALLS_H
#define KORVANE_PACKAGE_CALLS_H

#include <stdint.h>

/* Makes the calls and hands each wrong outcome to report; returns how many
 * were wrong. KORVANE_PASSWORD_KEY must hold a well-formed key, so that the
 * login gets as far as its probe of the manager. */
int RunPackageCalls(const uint8_t noManager[4], void (*report)(const char *wrong));

#endif
