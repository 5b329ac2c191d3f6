// Password recovery and hashing.
#include "protocol/passwords.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <string_view>

#include "common/text.h"
#include "support/hex.h"

namespace {

constexpr size_t SALT_SIZE = 16;
constexpr size_t HASH_SIZE = 32;
constexpr char HASH_SCHEME[] = "pbkdf2-sha256";
constexpr uint32_t MAX_HASH_ITERATIONS = 100000000;

bool DecryptBlock(const PasswordKey &key, const uint8_t *ciphertext, uint8_t *plaintext) {
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    int written = 0;
    const bool done = context != nullptr &&
                      EVP_DecryptInit_ex(context, EVP_des_ede3_ecb(), nullptr, key.bytes, nullptr) == 1 &&
                      EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                      EVP_DecryptUpdate(context, plaintext, &written, ciphertext,
                                        static_cast<int>(PASSWORD_BLOCK_SIZE)) == 1 &&
                      written == static_cast<int>(PASSWORD_BLOCK_SIZE);
    EVP_CIPHER_CTX_free(context);
    return done;
}

bool Pbkdf2(const uint8_t *password, size_t length, const uint8_t *salt, size_t saltLength,
            uint32_t iterations, uint8_t *out) {
    static const char empty = 0;
    const char *text = length == 0 ? &empty : reinterpret_cast<const char *>(password);
    return PKCS5_PBKDF2_HMAC(text, static_cast<int>(length), salt, static_cast<int>(saltLength),
                             static_cast<int>(iterations), EVP_sha256(), static_cast<int>(HASH_SIZE),
                             out) == 1;
}

}  // namespace

bool RecoverPassword(const PasswordKey &key, const uint8_t *frame, size_t fieldOffset, PasswordText *out) {
    uint8_t block[PASSWORD_BLOCK_SIZE];
    std::memcpy(block, frame + fieldOffset, PASSWORD_BODY_BYTES);
    block[PASSWORD_BODY_BYTES] = frame[0];
    block[PASSWORD_BODY_BYTES + 1] = frame[1];
    const bool decrypted = DecryptBlock(key, block, out->bytes);
    WipeSecret(block, sizeof block);
    if (!decrypted) {
        WipeSecret(out->bytes, sizeof out->bytes);
        return false;
    }
    size_t units = 0;
    while (units < PASSWORD_BLOCK_SIZE / 2 && (out->bytes[2 * units] != 0 || out->bytes[2 * units + 1] != 0)) {
        ++units;
    }
    bool valid = units == 0 || (units >= 6 && units <= NAME_UNITS);
    for (size_t i = 2 * units; i < PASSWORD_BLOCK_SIZE; ++i) {
        valid = valid && out->bytes[i] == 0;
    }
    if (!valid) {
        WipeSecret(out->bytes, sizeof out->bytes);
        out->units = 0;
        return false;
    }
    out->units = units;
    return true;
}

std::string HashPassword(const uint8_t *password, size_t length, uint32_t iterations) {
    uint8_t salt[SALT_SIZE];
    uint8_t hash[HASH_SIZE];
    if (RAND_bytes(salt, sizeof salt) != 1 || !Pbkdf2(password, length, salt, sizeof salt, iterations, hash)) {
        return {};
    }
    std::string text = std::string(HASH_SCHEME) + "$" + std::to_string(iterations) + "$" +
                       HexText(salt, sizeof salt) + "$" + HexText(hash, sizeof hash);
    WipeSecret(hash, sizeof hash);
    return text;
}

bool VerifyPassword(const std::string &stored, const uint8_t *password, size_t length) {
    // scheme $ iterations $ salt $ hash
    std::string_view rest(stored);
    std::string_view parts[4];
    for (size_t i = 0; i < 4; ++i) {
        const size_t cut = i < 3 ? rest.find('$') : rest.size();
        if (cut == std::string_view::npos) {
            return false;
        }
        parts[i] = rest.substr(0, cut);
        rest.remove_prefix(cut < rest.size() ? cut + 1 : cut);
    }
    uint32_t iterations = 0;
    std::vector<uint8_t> salt;
    std::vector<uint8_t> expected;
    if (parts[0] != HASH_SCHEME || !ParseDecimal(parts[1], MAX_HASH_ITERATIONS, &iterations) ||
        iterations == 0 || !ParseHex(parts[2], &salt) || !ParseHex(parts[3], &expected) ||
        expected.size() != HASH_SIZE) {
        return false;
    }
    uint8_t hash[HASH_SIZE];
    const bool same = Pbkdf2(password, length, salt.data(), salt.size(), iterations, hash) &&
                      CRYPTO_memcmp(hash, expected.data(), HASH_SIZE) == 0;
    WipeSecret(hash, sizeof hash);
    return same;
}
