// The keyed hash and random bytes on Linux: OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <vector>

#include "keyed_hash.h"

namespace tavik {

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
             &length) == nullptr)
        return {};
    // HMAC sets `length` to the digest's real size, 32 bytes for SHA-256, so 64 characters come
    // out of the larger buffer.
    return Hex(digest, length);
}

std::string RandomHex(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    // Only 1 means success; on any other result the buffer is dropped rather than shown as random.
    if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) return {};
    return Hex(bytes.data(), count);
}

}  // namespace tavik
