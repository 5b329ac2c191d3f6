// Name fields, text widening and the password block.
#include "credentials/credentials.h"

#include <atomic>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>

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

// Three-key Triple-DES in ECB mode without padding. The cipher is fetched from
// OpenSSL's providers once per process (a lookup that costs more than the four
// blocks) and kept: it holds no key. A fetch that fails is tried again on the
// next call. The key schedule lives only in the call's context, which
// EVP_CIPHER_CTX_free cleanses, and the plaintext copy is wiped here.
static EVP_CIPHER *TripleDesCipher() {
    static std::atomic<EVP_CIPHER *> cached{nullptr};
    EVP_CIPHER *cipher = cached.load(std::memory_order_acquire);
    if (cipher != nullptr) return cipher;
    cipher = EVP_CIPHER_fetch(nullptr, "DES-EDE3-ECB", nullptr);
    if (cipher == nullptr) return nullptr;
    EVP_CIPHER *expected = nullptr;
    if (!cached.compare_exchange_strong(expected, cipher, std::memory_order_acq_rel)) {
        EVP_CIPHER_free(cipher);  // another thread's fetch won
        return expected;
    }
    return cipher;
}

bool EncryptPasswordBlock(const PasswordKey &key, const uint8_t *plaintext,
                          uint8_t *ciphertext) {
    EVP_CIPHER *cipher = TripleDesCipher();
    if (cipher == nullptr) return false;
    uint8_t copy[PASSWORD_BLOCK_SIZE];
    std::memcpy(copy, plaintext, sizeof copy);
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    int written = 0;
    bool done = context != nullptr &&
                EVP_EncryptInit_ex2(context, cipher, key.bytes, nullptr, nullptr) == 1 &&
                EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                EVP_EncryptUpdate(context, ciphertext, &written, copy, sizeof copy) == 1 &&
                written == static_cast<int>(sizeof copy);
    EVP_CIPHER_CTX_free(context);
    WipeSecret(copy, sizeof copy);
    return done;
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
