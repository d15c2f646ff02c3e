// A keyed hash and random bytes from the system's own cryptography, for a proof that a peer
// knows a secret without the secret crossing the connection. One implementation file per
// platform.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavik {

// HMAC-SHA-256 of `message` under `key`, in lowercase hexadecimal; empty when the system's
// cryptography fails.
std::string HmacSha256Hex(std::string_view key, std::string_view message);

// `count` random bytes in lowercase hexadecimal; empty when the system gives none.
std::string RandomHex(std::size_t count);

// Hexadecimal of `bytes`, lowercase.
inline std::string Hex(const unsigned char* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 15]);
    }
    return text;
}

// What the hub signs with its access token to show that it holds it, asked with `nonce` on its
// TCP `port`: the port is in it, so that the answer of a hub on another port is worth nothing.
inline std::string HubProofMessage(int port, std::string_view nonce) {
    return "tavik-hub proof " + std::to_string(port) + " " + std::string(nonce);
}

}  // namespace tavik
