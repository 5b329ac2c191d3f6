// The credential encoders against a plain model of their wire forms. Byte 0
// chooses the routine; the rest of the input is its argument, placed in a
// heap block of exactly its size so that any read past it is caught.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <vector>

#include "wire/name_field.h"
#include "wire/password_block.h"
#include "harness.h"

namespace {

using fuzz::Require;

// memcpy that accepts the null pointer of an empty argument.
void CopyBytes(void *to, const void *from, size_t length) {
    if (length > 0) {
        std::memcpy(to, from, length);
    }
}

char16_t Unit(const uint8_t *bytes) { return static_cast<char16_t>(bytes[0] << 8 | bytes[1]); }

// Names: IsValidName, EncodeName (also in place), DecodeName.
void CheckName(const uint8_t *data, size_t size) {
    // Up to 16 units; a shorter name gets its terminator, 16 non-zero units
    // stand without one, as a caller's over-long buffer may.
    size_t units = size / 2 < 16 ? size / 2 : 16;
    // Five input bytes give two units, the odd byte dropped, and a vector of three. With 16 units
    // the vector has no room for a terminator, so a read of name[16] would leave the block.
    const size_t held = units < 16 ? units + 1 : 16;
    std::vector<char16_t> name(held, 0);
    for (size_t i = 0; i < units; ++i) {
        name[i] = Unit(data + 2 * i);
    }
    size_t length = 0;
    // A zero unit in the input ends the name early, so length can be below units; the held bound
    // stops the scan at 16 when there is no terminator.
    while (length < held && name[length] != 0) {
        ++length;
    }
    Require(IsValidName(name.data()) == (length >= 1 && length <= NAME_UNITS),
            "IsValidName accepts exactly 1 to 15 units");

    uint8_t field[NAME_FIELD_SIZE];
    EncodeName(name.data(), field);
    for (size_t i = 0; i < NAME_UNITS; ++i) {
        // EncodeName also gets names that IsValidName refuses: an empty one must give 30 zero
        // bytes, and a 16-unit one its first 15 units.
        const char16_t expected = i < length ? name[i] : 0;
        Require(Unit(field + 2 * i) == expected, "EncodeName stores each unit big-endian, zeros after");
    }

    // In place: the name in a zero-filled 30-byte buffer.
    auto inPlace = std::make_unique<uint8_t[]>(NAME_FIELD_SIZE);
    std::memset(inPlace.get(), 0, NAME_FIELD_SIZE);
    // A 15-unit name fills the buffer with no terminator after it, so EncodeName has to stop at
    // the field's end by count.
    CopyBytes(inPlace.get(), name.data(), (length < NAME_UNITS ? length : NAME_UNITS) * sizeof(char16_t));
    EncodeName(inPlace.get(), inPlace.get());
    Require(std::memcmp(inPlace.get(), field, NAME_FIELD_SIZE) == 0, "EncodeName in place gives the same field");

    char16_t decoded[NAME_UNITS + 1];
    // A marker just after the 15 units that DecodeName may write; a terminator added there would
    // overwrite it.
    decoded[NAME_UNITS] = 0xBEEF;
    DecodeName(field, decoded);
    Require(decoded[NAME_UNITS] == 0xBEEF, "DecodeName writes exactly 15 units");
    for (size_t i = 0; i < NAME_UNITS; ++i) {
        Require(decoded[i] == (i < length ? name[i] : 0), "DecodeName gives the units back");
    }
}

// Any 30 bytes decode and encode back to themselves up to the first zero unit.
void CheckField(const uint8_t *data, size_t size) {
    uint8_t field[NAME_FIELD_SIZE] = {};
    CopyBytes(field, data, size < NAME_FIELD_SIZE ? size : NAME_FIELD_SIZE);
    // The block holds 15 units and no terminator, so an EncodeName that looked for a sixteenth
    // would read past it.
    auto decoded = std::make_unique<char16_t[]>(NAME_UNITS);
    DecodeName(field, decoded.get());
    uint8_t again[NAME_FIELD_SIZE];
    EncodeName(decoded.get(), again);
    bool ended = false;
    for (size_t i = 0; i < NAME_UNITS; ++i) {
        // ended stays set once a zero unit is seen, so later units must come back as zero: 0x0041,
        // 0, 0x0042 returns as 0x0041, 0, 0.
        ended = ended || Unit(field + 2 * i) == 0;
        Require(Unit(again + 2 * i) == (ended ? 0 : Unit(field + 2 * i)),
                "a decoded field encodes back up to its first zero unit");
    }
}

// WidenAnsiText: one unit per byte, at most 30, nothing written after them.
void CheckWiden(const uint8_t *data, size_t size) {
    size_t length = 0;
    while (length < size && length < 40 && data[length] != 0) {
        ++length;
    }
    auto text = std::make_unique<char[]>(length + 1);
    CopyBytes(text.get(), data, length);
    text[length] = 0;
    char16_t units[40];
    for (char16_t &unit : units) {
        unit = 0xA5A5;
    }
    const int32_t count = WidenAnsiText(text.get(), units);
    const bool fits = length >= 1 && length <= 30;
    Require(count == (fits ? static_cast<int32_t>(length) : 0), "WidenAnsiText counts 1 to 30 characters");
    for (size_t i = 0; i < 40; ++i) {
        // For an empty or over-long text, units 0 to 29 may hold anything, but units 30 to 39 must
        // still hold the marker.
        if (fits && i < length) {
            // The step through unsigned char keeps a byte such as 0xE9 at 0x00E9 where char is
            // signed; converted directly it would become 0xFFE9.
            Require(units[i] == static_cast<char16_t>(static_cast<unsigned char>(text[i])),
                    "each character becomes the unit of its value");
        } else if (fits || i >= 30) {
            Require(units[i] == 0xA5A5, "no unit is written past the text or past 30");
        }
    }
}

// MakePasswordBlock: decrypting the block gives the big-endian units and
// zeros; the key's parity bits change nothing; in place equals apart.
void CheckPassword(const uint8_t *data, size_t size) {
    if (size < PASSWORD_KEY_SIZE + 1) {
        return;
    }
    PasswordKey key;
    std::memcpy(key.bytes, data, PASSWORD_KEY_SIZE);
    data += PASSWORD_KEY_SIZE;
    size -= PASSWORD_KEY_SIZE;
    const size_t lengths[] = {0, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const uint8_t selector = data[0];
    // The selector chooses one of the eleven lengths, 23 giving index 1 and so 6 units, and its
    // bits later choose which key bytes get their parity flipped.
    const size_t n = lengths[selector % 11];
    ++data;
    --size;
    std::vector<char16_t> password(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        // Both bytes of a unit must be present; past the input, fixed non-zero units are used, so
        // three bytes left give unit 0 from the input and 0x4101 for unit 1.
        password[i] = 2 * i + 1 < size ? Unit(data + 2 * i) : static_cast<char16_t>(0x4100 + i);
    }

    uint8_t block[PASSWORD_BLOCK_SIZE];
    Require(MakePasswordBlock(key, password.data(), n, block), "a password block is made");

    // EVP_DecryptUpdate may need room for the input plus one cipher block, which is 8 bytes for
    // triple DES.
    uint8_t plain[PASSWORD_BLOCK_SIZE + 8];
    int written = 0;
    int last = 0;
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    // Padding is turned off because the block carries none; otherwise the final step would take
    // its last bytes for padding and usually fail.
    Require(context != nullptr && EVP_DecryptInit_ex(context, EVP_des_ede3_ecb(), nullptr, key.bytes, nullptr) == 1 &&
                EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                EVP_DecryptUpdate(context, plain, &written, block, sizeof block) == 1 &&
                EVP_DecryptFinal_ex(context, plain + written, &last) == 1 &&
                written + last == static_cast<int>(PASSWORD_BLOCK_SIZE),
            "the block decrypts");
    EVP_CIPHER_CTX_free(context);
    for (size_t i = 0; i < PASSWORD_BLOCK_SIZE / 2; ++i) {
        Require(Unit(plain + 2 * i) == (i < n ? password[i] : 0), "the plaintext is the units, then zeros");
    }

    PasswordKey flipped = key;
    for (size_t i = 0; i < PASSWORD_KEY_SIZE; ++i) {
        // DES ignores the lowest bit of each key byte. Bit i % 8 of the selector decides for byte
        // i, so selector 0x01 flips bytes 0, 8 and 16.
        if (selector & (1u << (i % 8))) {
            flipped.bytes[i] ^= 1;
        }
    }
    uint8_t again[PASSWORD_BLOCK_SIZE];
    Require(MakePasswordBlock(flipped, password.data(), n, again) &&
                std::memcmp(again, block, sizeof block) == 0,
            "parity bits of the key do not change the block");

    uint8_t inPlace[PASSWORD_BLOCK_SIZE];
    std::memcpy(inPlace, plain, sizeof inPlace);
    Require(EncryptPasswordBlock(key, inPlace, inPlace) && std::memcmp(inPlace, block, sizeof block) == 0,
            "encrypting in place gives the same block");

    uint8_t frame[ADD_USER_REQUEST_SIZE] = {};
    PlacePasswordBlock(frame, ADD_USER_PASSWORD, block);
    Require(std::memcmp(frame + ADD_USER_PASSWORD, block, PASSWORD_BODY_BYTES) == 0 &&
                frame[0] == block[30] && frame[1] == block[31] && frame[2] == 0 &&
                frame[ADD_USER_PASSWORD + PASSWORD_BODY_BYTES] == 0,
            "block bytes 0-29 go to the body and 30-31 to frame bytes 0-1");
}

// ParsePasswordKey: exactly 48 hex digits, white space around them allowed.
void CheckKeyText(const uint8_t *data, size_t size) {
    const auto *text = reinterpret_cast<const char *>(data);
    auto copy = std::make_unique<char[]>(size + 1);
    CopyBytes(copy.get(), text, size);
    copy[size] = 0;
    size_t begin = 0;
    size_t end = size;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (begin < end && space(text[begin])) ++begin;
    while (end > begin && space(text[end - 1])) --end;
    // Space is trimmed at the ends only, so a blank between digits makes the text too long or
    // fails the digit test.
    bool valid = end - begin == 2 * PASSWORD_KEY_SIZE;
    for (size_t i = begin; valid && i < end; ++i) {
        valid = std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
    }
    PasswordKey key;
    const bool parsed = ParsePasswordKey(copy.get(), size, &key);
    Require(parsed == valid, "a key text is accepted exactly when it is 48 hex digits");
    for (size_t i = 0; parsed && i < PASSWORD_KEY_SIZE; ++i) {
        const char pair[3] = {text[begin + 2 * i], text[begin + 2 * i + 1], 0};
        Require(key.bytes[i] == static_cast<uint8_t>(std::strtoul(pair, nullptr, 16)),
                "each key byte is its pair of digits");
    }
}

}  // namespace

// Byte 0 modulo 5 picks the check, so 8 runs CheckPassword. The encoders are called directly, with
// no BeginRun or EndRun around them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // Each routine gets its argument in a heap block of exactly its size.
    std::vector<uint8_t> argument(data + 1, data + size);
    // A one-byte input leaves the vector empty and this pointer possibly null, which memcpy must
    // not be given even for length 0; CopyBytes allows for it.
    const uint8_t *bytes = argument.data();
    switch (data[0] % 5) {
    case 0: CheckName(bytes, argument.size()); break;
    case 1: CheckField(bytes, argument.size()); break;
    case 2: CheckWiden(bytes, argument.size()); break;
    case 3: CheckPassword(bytes, argument.size()); break;
    default: CheckKeyText(bytes, argument.size()); break;
    }
    return 0;
}
