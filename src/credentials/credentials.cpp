// Name fields, text widening and the password block.
#include "credentials/credentials.h"

#include <cstring>

#include "platform/platform.h"

// Turns names and passwords from host-order units into fixed-size big-endian wire fields, and
// names back again. A password passes through MakePasswordBlock, which lays out its units and has
// EncryptPasswordBlock encipher them, and then PlacePasswordBlock splits the result over the
// frame. The stack copies of the plaintext are wiped on success and failure alike.
size_t CountUnits(const char16_t *text, size_t limit) {
    size_t count = 0;
    while (count < limit && text[count] != 0) {
        ++count;
    }
    return count;
}

bool IsValidName(const char16_t *name) {
    if (name == nullptr) {
        return false;
    }
    // Counting to one past the maximum tells a full name from a longer one: 15 units pass, while a
    // 40-unit text stops at 16 and is refused.
    const size_t units = CountUnits(name, NAME_UNITS + 1);
    return units >= 1 && units <= NAME_UNITS;
}

void EncodeName(const void *source, uint8_t *field) {
    // Units are read byte-wise through memcpy so that the source may be the
    // field itself; each unit is read before its two bytes are written.
    const auto *bytes = static_cast<const uint8_t *>(source);
    bool ended = false;
    for (size_t i = 0; i < NAME_UNITS; ++i) {
        char16_t unit = 0;
        // After the terminator the source is not read again, and zeros fill the rest: "AB" becomes
        // 00 41 00 42 and 26 zero bytes.
        if (!ended) {
            std::memcpy(&unit, bytes + 2 * i, sizeof unit);
            ended = unit == 0;
        }
        field[2 * i] = static_cast<uint8_t>(unit >> 8);
        field[2 * i + 1] = static_cast<uint8_t>(unit & 0xFF);
    }
}

void DecodeName(const uint8_t *field, char16_t *destination) {
    for (size_t i = 0; i < NAME_UNITS; ++i) {
        const auto unit = static_cast<char16_t>(field[2 * i] << 8 | field[2 * i + 1]);
        std::memcpy(destination + i, &unit, sizeof unit);
    }
}

int32_t WidenAnsiText(const char *text, char16_t *destination) {
    constexpr size_t WIDEN_LIMIT = 30;
    const size_t length = std::strlen(text);
    // A text of 31 bytes is refused whole, not cut to 30, and destination stays unwritten.
    if (length == 0 || length > WIDEN_LIMIT) {
        return 0;
    }
    return static_cast<int32_t>(PlatformWidenAnsi(text, length, destination, WIDEN_LIMIT));
}

void WipeSecret(void *bytes, size_t length) { PlatformWipe(bytes, length); }

// The plaintext is copied aside, so that the ciphertext may overwrite it, and
// the copy is wiped.
bool EncryptPasswordBlock(const PasswordKey &key, const uint8_t *plaintext,
                          uint8_t *ciphertext) {
    static_assert(sizeof key.bytes == PLATFORM_TRIPLE_DES_KEY_SIZE);
    uint8_t copy[PASSWORD_BLOCK_SIZE];
    std::memcpy(copy, plaintext, sizeof copy);
    const bool done = PlatformEncryptTripleDesEcb(key.bytes, copy, ciphertext, sizeof copy);
    WipeSecret(copy, sizeof copy);
    return done;
}

bool MakePasswordBlock(const PasswordKey &key, const char16_t *password, size_t n,
                       uint8_t *block) {
    uint8_t plaintext[PASSWORD_BLOCK_SIZE] = {};
    // Units past the 15th are dropped, so plaintext bytes 30 and 31 stay zero; n of 0 encrypts an
    // all-zero block.
    for (size_t i = 0; i < n && i < NAME_UNITS; ++i) {
        plaintext[2 * i] = static_cast<uint8_t>(password[i] >> 8);
        plaintext[2 * i + 1] = static_cast<uint8_t>(password[i] & 0xFF);
    }
    const bool done = EncryptPasswordBlock(key, plaintext, block);
    WipeSecret(plaintext, sizeof plaintext);
    return done;
}

void PlacePasswordBlock(uint8_t *frame, size_t bodyOffset, const uint8_t *block) {
    // The body takes 30 of the 32 bytes, so the last 8-byte cipher block is split, and its final
    // two bytes travel at the front of the frame.
    std::memcpy(frame + bodyOffset, block, PASSWORD_BODY_BYTES);
    frame[0] = block[PASSWORD_BODY_BYTES];
    frame[1] = block[PASSWORD_BODY_BYTES + 1];
}
