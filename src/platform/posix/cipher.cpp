// Three-key Triple-DES in ECB mode without padding, from OpenSSL. The cipher
// is fetched from OpenSSL's providers once per process (a lookup that costs
// more than the four blocks of a password) and kept: it holds no key. A fetch
// that fails is tried again on the next call. The key schedule lives only in
// the call's context, which EVP_CIPHER_CTX_free cleanses.
#include <atomic>
#include <climits>
#include <openssl/evp.h>

#include "platform/platform.h"

namespace {

EVP_CIPHER *TripleDesCipher() {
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

}  // namespace

bool PlatformEncryptTripleDesEcb(const uint8_t *key, const uint8_t *input, uint8_t *output, size_t length) {
    EVP_CIPHER *cipher = TripleDesCipher();
    if (cipher == nullptr || length % 8 != 0 || length > INT_MAX) return false;
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    int written = 0;
    bool done = context != nullptr &&
                EVP_EncryptInit_ex2(context, cipher, key, nullptr, nullptr) == 1 &&
                EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                EVP_EncryptUpdate(context, output, &written, input, static_cast<int>(length)) == 1 &&
                written == static_cast<int>(length);
    EVP_CIPHER_CTX_free(context);
    return done;
}

// The fetched cipher holds no key and stays for the process: freeing it while
// the process ends could run after OpenSSL's own clean-up.
void PlatformReleaseCipher() {}
