// Name fields, text widening and the password block.
#include "credentials/credentials.h"

// The DES block interface is marked deprecated in OpenSSL 3 in favour of EVP.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/des.h>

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
    if (length == 0 || length > WIDEN_LIMIT) {
        return 0;
    }
    for (size_t i = 0; i < length; ++i) {
        destination[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
    }
    return static_cast<int32_t>(length);
}

void WipeSecret(void *bytes, size_t length) { OPENSSL_cleanse(bytes, length); }

// The block cipher is called directly: through EVP every call would look the
// cipher up among OpenSSL's providers and allocate a context, which costs more
// than encrypting the four blocks. The key schedules stay on the stack and are
// wiped with every other copy of the key and the plaintext.
bool EncryptPasswordBlock(const PasswordKey &key, const uint8_t *plaintext,
                          uint8_t *ciphertext) {
    DES_cblock parts[3];
    std::memcpy(parts, key.bytes, sizeof parts);
    DES_key_schedule k1, k2, k3;
    DES_set_key_unchecked(&parts[0], &k1);
    DES_set_key_unchecked(&parts[1], &k2);
    DES_set_key_unchecked(&parts[2], &k3);
    for (size_t i = 0; i < PASSWORD_BLOCK_SIZE; i += 8) {
        DES_cblock in;
        std::memcpy(in, plaintext + i, sizeof in);
        DES_cblock out;
        DES_ecb3_encrypt(&in, &out, &k1, &k2, &k3, DES_ENCRYPT);
        std::memcpy(ciphertext + i, out, sizeof out);
        WipeSecret(in, sizeof in);
    }
    WipeSecret(parts, sizeof parts);
    WipeSecret(&k1, sizeof k1);
    WipeSecret(&k2, sizeof k2);
    WipeSecret(&k3, sizeof k3);
    return true;
}

bool MakePasswordBlock(const PasswordKey &key, const char16_t *password, size_t n,
                       uint8_t *block) {
    uint8_t plaintext[PASSWORD_BLOCK_SIZE] = {};
    for (size_t i = 0; i < n && i < NAME_UNITS; ++i) {
        plaintext[2 * i] = static_cast<uint8_t>(password[i] >> 8);
        plaintext[2 * i + 1] = static_cast<uint8_t>(password[i] & 0xFF);
    }
    const bool done = EncryptPasswordBlock(key, plaintext, block);
    WipeSecret(plaintext, sizeof plaintext);
    return done;
}

void PlacePasswordBlock(uint8_t *frame, size_t bodyOffset, const uint8_t *block) {
    std::memcpy(frame + bodyOffset, block, PASSWORD_BODY_BYTES);
    frame[0] = block[PASSWORD_BODY_BYTES];
    frame[1] = block[PASSWORD_BODY_BYTES + 1];
}
