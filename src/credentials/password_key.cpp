// The password key setting: KORVANE_PASSWORD_KEY holds 48 hex digits, or
// KORVANE_PASSWORD_KEY_FILE names a file that holds them. Exactly one of the
// two may be set. Every copy of the key text is wiped.
#include <cstring>

#include "credentials/credentials.h"
#include "platform/platform.h"

namespace {

// Each key byte takes two hex digits. The text buffer is larger than that so that whitespace
// around the digits, such as a file's final newline, still fits.
constexpr size_t KEY_DIGITS = 2 * PASSWORD_KEY_SIZE;
constexpr size_t KEY_TEXT_CAPACITY = 256;
constexpr size_t PATH_CAPACITY = 4096;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Trims whitespace at both ends only; a space between digits counts as a character and fails. A
// wrong length returns before key is touched.
bool ParsePasswordKey(const char *text, size_t length, PasswordKey *key) {
    size_t begin = 0;
    size_t end = length;
    while (begin < end && IsSpace(text[begin])) ++begin;
    while (end > begin && IsSpace(text[end - 1])) --end;
    if (end - begin != KEY_DIGITS) {
        return false;
    }
    for (size_t i = 0; i < PASSWORD_KEY_SIZE; ++i) {
        const int high = HexValue(text[begin + 2 * i]);
        const int low = HexValue(text[begin + 2 * i + 1]);
        // Tested before the shift, since HexValue gives -1 for a non-digit. The wipe removes the
        // bytes already decoded, so no partial key remains.
        if (high < 0 || low < 0) {
            WipeSecret(key, sizeof *key);
            return false;
        }
        // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
        key->bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

bool LoadPasswordKey(PasswordKey *key) {
    char text[KEY_TEXT_CAPACITY];
    char path[PATH_CAPACITY];
    const long direct = PlatformReadEnvironment(PASSWORD_KEY_VARIABLE, text, sizeof text);
    const long pathLength = PlatformReadEnvironment(PASSWORD_KEY_FILE_VARIABLE, path, sizeof path);
    // A value too long for its buffer still counts as set, so it conflicts with the other variable
    // instead of being ignored.
    const bool directSet = direct != PLATFORM_SETTING_ABSENT;
    const bool fileSet = pathLength != PLATFORM_SETTING_ABSENT;
    bool loaded = false;
    if (directSet && !fileSet) {
        loaded = direct >= 0 && ParsePasswordKey(text, static_cast<size_t>(direct), key);
    } else if (fileSet && !directSet && pathLength > 0) {
        const long held = PlatformReadSmallFile(path, text, sizeof text);
        loaded = held >= 0 && ParsePasswordKey(text, static_cast<size_t>(held), key);
    }
    // Reached on success and failure alike; an early return above would leave key text on the
    // stack.
    WipeSecret(text, sizeof text);
    return loaded;
}
