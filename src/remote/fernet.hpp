// Fernet tokens (version 0x80): AES-128-CBC with PKCS7 padding, HMAC-SHA256 over the
// version byte, timestamp, IV and ciphertext, all as URL-safe base64 with padding.
// Tokens are accepted at any age: decryption applies no time-to-live.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace remote {

// A token that is damaged, of another key or not a token at all. The text never holds
// the token or the key.
struct InvalidToken : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Fernet {
public:
    using Iv = std::array<unsigned char, 16>;

    // A fresh key: 32 bytes from the secure random source as URL-safe base64 (44 characters).
    static std::string generate_key();

    // Takes the key text; throws std::invalid_argument unless it is 32 bytes in URL-safe base64.
    explicit Fernet(std::string_view key);

    std::string encrypt(std::string_view plain) const;
    // The same with a given time and IV (published vectors).
    std::string encrypt_at(std::string_view plain, std::uint64_t unix_seconds, Iv const& iv) const;

    // The plain bytes; throws InvalidToken. The MAC is checked before anything is decrypted.
    std::string decrypt(std::string_view token) const;

    // True when the text decodes to the layout of a token (version, length, whole blocks),
    // whatever key made it.
    static bool has_token_layout(std::string_view token);

private:
    std::array<unsigned char, 16> signing_key_{};
    std::array<unsigned char, 16> encryption_key_{};
};

}  // namespace remote
