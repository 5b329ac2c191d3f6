// Reading the password key setting. A key file may be UTF-8, with or without
// a byte-order mark, or UTF-16LE with its mark. Every copy of the key text is
// wiped.
#include "core/password_key.h"

#include <cstring>
#include <initializer_list>

#include "platform/platform.h"
#include "support/wipe.h"

namespace {

constexpr size_t KEY_FILE_MAX = 4096;                   // a longer key file is refused
constexpr size_t KEY_TEXT_CAPACITY = KEY_FILE_MAX + 1;  // room for the terminator
constexpr size_t PATH_CAPACITY = 4096;

constexpr unsigned char UTF8_MARK[] = {0xEF, 0xBB, 0xBF};
constexpr unsigned char UTF16LE_MARK[] = {0xFF, 0xFE};

bool StartsWith(const char *text, size_t length, const unsigned char *mark, size_t markLength) {
    if (length < markLength) {
        return false;
    }
    for (size_t i = 0; i < markLength; ++i) {
        if (static_cast<unsigned char>(text[i]) != mark[i]) {
            return false;
        }
    }
    return true;
}

// The key file's text as single bytes, in place: a UTF-8 byte-order mark is
// dropped, and a file that starts with the UTF-16LE mark (as editors and
// shells on Windows write it) has its units narrowed, each of which must be
// ASCII. Returns the length of the narrowed text, or false for a UTF-16 text
// that cannot hold the key's digits.
bool NarrowKeyFileText(char *text, size_t length, size_t *narrowed) {
    if (StartsWith(text, length, UTF8_MARK, sizeof UTF8_MARK)) {
        std::memmove(text, text + sizeof UTF8_MARK, length - sizeof UTF8_MARK);
        *narrowed = length - sizeof UTF8_MARK;
        return true;
    }
    if (!StartsWith(text, length, UTF16LE_MARK, sizeof UTF16LE_MARK)) {
        *narrowed = length;
        return true;
    }
    if (length % 2 != 0) {
        return false;
    }
    size_t count = 0;
    for (size_t i = sizeof UTF16LE_MARK; i < length; i += 2) {
        const auto low = static_cast<unsigned char>(text[i]);
        const auto high = static_cast<unsigned char>(text[i + 1]);
        if (high != 0 || low == 0 || low > 0x7F) {
            return false;
        }
        text[count++] = static_cast<char>(low);
    }
    *narrowed = count;
    return true;
}

}  // namespace

bool LoadPasswordKey(PasswordKey *key) {
    char text[KEY_TEXT_CAPACITY];
    char path[PATH_CAPACITY];
    const long direct = PlatformReadEnvironment(KORVANE_PASSWORD_KEY_SETTING, text, sizeof text);
    const long pathLength = PlatformReadEnvironment(KORVANE_PASSWORD_KEY_FILE_SETTING, path, sizeof path);
    const bool directSet = direct != PLATFORM_SETTING_ABSENT;
    const bool fileSet = pathLength != PLATFORM_SETTING_ABSENT;
    bool loaded = false;
    if (directSet && !fileSet) {
        loaded = direct >= 0 && ParsePasswordKey(text, static_cast<size_t>(direct), key);
    } else if (fileSet && !directSet && pathLength > 0) {
        loaded = LoadPasswordKeyFile(path, key);
    }
    WipeSecret(text, sizeof text);
    return loaded;
}

bool LoadPasswordKeyFile(const char *path, PasswordKey *key) {
    char text[KEY_TEXT_CAPACITY];
    const long held = PlatformReadSmallFile(path, text, sizeof text);
    size_t length = 0;
    const bool loaded =
        held >= 0 && NarrowKeyFileText(text, static_cast<size_t>(held), &length) && ParsePasswordKey(text, length, key);
    WipeSecret(text, sizeof text);
    return loaded;
}

namespace {

constexpr size_t DES_PART = 8;
constexpr uint8_t PARITY_MASK = 0xFE;

// DES's 4 weak and 12 semi-weak keys, with their parity bits.
constexpr uint8_t DES_WEAK_KEYS[][DES_PART] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1}, {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E}, {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1}, {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE}, {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

bool SameBits(const uint8_t *a, const uint8_t *b, size_t length) {
    uint8_t differ = 0;
    for (size_t i = 0; i < length; ++i) {
        differ |= static_cast<uint8_t>((a[i] ^ b[i]) & PARITY_MASK);
    }
    return differ == 0;
}

}  // namespace

const char *PasswordKeyWeakness(const PasswordKey &key) {
    static_assert(PASSWORD_KEY_SIZE == 3 * DES_PART, "a key of three DES parts");
    static constexpr uint8_t ZERO[PASSWORD_KEY_SIZE] = {};
    const uint8_t *k1 = key.bytes;
    const uint8_t *k2 = key.bytes + DES_PART;
    const uint8_t *k3 = key.bytes + 2 * DES_PART;
    if (SameBits(key.bytes, ZERO, PASSWORD_KEY_SIZE)) {
        return "the key is all zero";
    }
    if (SameBits(k1, k2, DES_PART)) {
        return "its first two 8-byte parts are equal (parity bits aside), which makes it single DES";
    }
    if (SameBits(k2, k3, DES_PART)) {
        return "its last two 8-byte parts are equal (parity bits aside), which makes it single DES";
    }
    for (const uint8_t *part : {k1, k2, k3}) {
        for (const auto &weak : DES_WEAK_KEYS) {
            if (SameBits(part, weak, DES_PART)) {
                return "one of its 8-byte parts is a weak or semi-weak DES key";
            }
        }
    }
    return nullptr;
}
