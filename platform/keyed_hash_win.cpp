// The keyed hash and random bytes on Windows: the system's CNG (bcrypt.dll).
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <vector>

#include "keyed_hash.h"

namespace tavik {

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    // The HMAC flag makes hashes of this provider keyed; the key itself is given to
    // BCryptCreateHash.
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                    BCRYPT_ALG_HANDLE_HMAC_FLAG)))
        return {};
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char digest[32];
    std::string text;
    // Copies, because CNG takes non-const pointers while the views are read-only.
    std::vector<unsigned char> secret(key.begin(), key.end());
    std::vector<unsigned char> data(message.begin(), message.end());
    // The chain stops at the first failing step and leaves `text` empty, which is the failure
    // result; both handles are still released below.
    if (BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, secret.data(),
                                        static_cast<ULONG>(secret.size()), 0)) &&
        BCRYPT_SUCCESS(BCryptHashData(hash, data.data(), static_cast<ULONG>(data.size()), 0)) &&
        BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0)))
        text = Hex(digest, sizeof digest);
    // Still null when creation failed. The hash goes before the provider it was created from.
    if (hash != nullptr) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return text;
}

std::string RandomHex(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    // A null algorithm handle is valid only together with the system-preferred flag.
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(count),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return {};
    return Hex(bytes.data(), count);
}

}  // namespace tavik
