// Three-key Triple-DES in ECB mode without padding, from the system's
// CryptoAPI (ADVAPI32): a verify-only context (no key container), the key
// imported as a plaintext key blob, ECB mode, and CryptEncrypt without the
// final flag, so that no padding block is added. The key handle is destroyed
// and the blob holding the key bytes wiped before the call returns. The
// context holds no key: it is acquired by the first encryption and kept for
// the process (acquiring one costs more than the rest of an exchange), until
// the library is unloaded. Encryptions run under the exchange lock.
#include <windows.h>
#include <wincrypt.h>

#include <cstring>

#include "platform/platform.h"
#include "support/wipe.h"

namespace {

struct TripleDesKeyBlob {
    BLOBHEADER header;
    DWORD size;
    BYTE key[PLATFORM_TRIPLE_DES_KEY_SIZE];
};

HCRYPTPROV keptProvider = 0;

bool AcquireProvider() {
    if (keptProvider != 0) {
        return true;
    }
    HCRYPTPROV provider = 0;
    if (!::CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) &&
        !::CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        return false;
    }
    keptProvider = provider;
    return true;
}

}  // namespace

void PlatformReleaseCipher() {
    if (keptProvider != 0) {
        (void)::CryptReleaseContext(keptProvider, 0);
        keptProvider = 0;
    }
}

bool PlatformEncryptTripleDesEcb(const uint8_t *key, const uint8_t *input, uint8_t *output, size_t length) {
    if (length % 8 != 0 || length > MAXDWORD) {
        return false;
    }
    if (!AcquireProvider()) {
        return false;
    }
    const HCRYPTPROV provider = keptProvider;
    TripleDesKeyBlob blob;
    blob.header.bType = PLAINTEXTKEYBLOB;
    blob.header.bVersion = CUR_BLOB_VERSION;
    blob.header.reserved = 0;
    blob.header.aiKeyAlg = CALG_3DES;
    blob.size = PLATFORM_TRIPLE_DES_KEY_SIZE;
    std::memcpy(blob.key, key, sizeof blob.key);
    HCRYPTKEY handle = 0;
    bool done = ::CryptImportKey(provider, reinterpret_cast<const BYTE *>(&blob), sizeof blob, 0, 0, &handle) != 0;
    WipeSecret(&blob, sizeof blob);
    if (done) {
        DWORD mode = CRYPT_MODE_ECB;
        done = ::CryptSetKeyParam(handle, KP_MODE, reinterpret_cast<const BYTE *>(&mode), 0) != 0;
    }
    if (done) {
        if (output != input) {
            std::memcpy(output, input, length);
        }
        auto size = static_cast<DWORD>(length);
        done = ::CryptEncrypt(handle, 0, FALSE, 0, output, &size, size) != 0 && size == length;
        if (!done) {
            WipeSecret(output, length);
        }
    }
    if (handle != 0) {
        (void)::CryptDestroyKey(handle);
    }
    return done;
}

