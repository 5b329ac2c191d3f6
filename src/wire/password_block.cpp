// The password key's text form and the password block.
#include "wire/password_block.h"

#include <cstring>

#include "platform/platform.h"
#include "support/hex.h"
#include "support/wipe.h"

namespace {

constexpr size_t KEY_DIGITS = 2 * PASSWORD_KEY_SIZE;

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// Reads within length alone, so text needs no terminator. White space between digits is not
// skipped: it counts towards the 48 characters and fails as a digit.
bool ParsePasswordKey(const char *text, size_t length, PasswordKey *key) {
    size_t begin = 0;
    size_t end = length;
    while (begin < end && IsSpace(text[begin])) ++begin;
    while (end > begin && IsSpace(text[end - 1])) --end;
    if (end - begin != KEY_DIGITS) {
        return false;
    }
    if (!ParseHexBytes(text + begin, PASSWORD_KEY_SIZE, key->bytes)) {
        // ParseHexBytes has already stored the bytes before the bad digit, so part of a key would
        // otherwise stay in the caller's struct.
        WipeSecret(key, sizeof *key);
        return false;
    }
    return true;
}

// The plaintext is copied aside, so that the ciphertext may overwrite it, and
// the copy is wiped.
bool EncryptPasswordBlock(const PasswordKey &key, const uint8_t *plaintext, uint8_t *ciphertext) {
    static_assert(sizeof key.bytes == PLATFORM_TRIPLE_DES_KEY_SIZE);
    uint8_t copy[PASSWORD_BLOCK_SIZE];
    std::memcpy(copy, plaintext, sizeof copy);
    const bool done = PlatformEncryptTripleDesEcb(key.bytes, copy, ciphertext, sizeof copy);
    WipeSecret(copy, sizeof copy);
    return done;
}

bool MakePasswordBlock(const PasswordKey &key, const char16_t *password, size_t n, uint8_t *block) {
    uint8_t plaintext[PASSWORD_BLOCK_SIZE] = {};
    // Units past the fifteenth are dropped, so plaintext bytes 30 and 31 stay zero. The unit
    // 0x0073 becomes the bytes 00 73.
    for (size_t i = 0; i < n && i < NAME_UNITS; ++i) {
        plaintext[2 * i] = static_cast<uint8_t>(password[i] >> 8);
        plaintext[2 * i + 1] = static_cast<uint8_t>(password[i] & 0xFF);
    }
    const bool done = EncryptPasswordBlock(key, plaintext, block);
    WipeSecret(plaintext, sizeof plaintext);
    return done;
}

// Fits short frames alone: their length is in byte 2, which leaves bytes 0-1 free for the block's
// last two bytes. In a long frame this would overwrite the length.
void PlacePasswordBlock(uint8_t *frame, size_t bodyOffset, const uint8_t *block) {
    std::memcpy(frame + bodyOffset, block, PASSWORD_BODY_BYTES);
    frame[0] = block[PASSWORD_BODY_BYTES];
    frame[1] = block[PASSWORD_BODY_BYTES + 1];
}
