/*
 * Makes and opens Fernet tokens with OpenSSL. The constructor splits the decoded key into a
 * signing half and an encryption half, which stay unchanged and serve each later call. Encryption
 * puts version, time and IV in front of the ciphertext, signs all of it and encodes the result;
 * decryption goes the other way, checking layout, then signature, then padding. Both directions
 * share aes_cbc and hmac_sha256, and the layout test is shared by decrypt and has_token_layout.
 */
#include "remote/fernet.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/random_ids.hpp"

namespace remote {

namespace {

constexpr unsigned char version_byte = 0x80;
constexpr std::size_t header_size = 1 + 8 + 16;  // version, timestamp, IV
constexpr std::size_t mac_size = 32;
constexpr std::size_t block_size = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::array<unsigned char, mac_size> hmac_sha256(std::array<unsigned char, 16> const& key, std::string_view bytes)
{
    std::array<unsigned char, mac_size> mac{};
    unsigned length = 0;
    // HMAC returns null on failure. The length is compared as well, so that the array is only
    // handed out when the digest has filled it.
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), mac.data(), &length) ||
        length != mac_size)
        throw std::runtime_error("HMAC-SHA256 failed");
    return mac;
}

// AES-128-CBC with PKCS7 padding in either direction; false when OpenSSL refuses the data
// (a ciphertext of partial blocks or with bad padding).
bool aes_cbc(bool encrypting, std::array<unsigned char, 16> const& key, unsigned char const* iv, std::string_view in,
             std::string& out)
{
    CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!context) throw std::runtime_error("cipher context allocation failed");
    if (EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv, encrypting ? 1 : 0) != 1)
        throw std::runtime_error("AES-128-CBC set-up failed");
    // Padding adds 1 to 16 bytes, so one extra block is enough room. Encrypting 20 bytes reserves
    // 36: the update writes 16, the final call 16 more, and the resize below cuts the text to 32.
    out.assign(in.size() + block_size, '\0');
    int written = 0;
    int final_written = 0;
    auto* target = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_CipherUpdate(context.get(), target, &written, reinterpret_cast<unsigned char const*>(in.data()),
                         static_cast<int>(in.size())) != 1)
        return false;
    // The final call writes behind what the update produced. When decrypting, this is where the
    // padding is checked, so a false result can come after part of the output has been written.
    if (EVP_CipherFinal_ex(context.get(), target + written, &final_written) != 1) return false;
    out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written));
    return true;
}

bool decode_token(std::string_view token, std::string& data)
{
    if (!common::base64url_decode(token, data)) return false;
    // The shortest token has 25 bytes of header, one cipher block and 32 bytes of MAC, 73 in all.
    // Even an empty plain text fills one block, because padding is added regardless. The test also
    // keeps data[0] and the subtraction below within bounds.
    if (data.size() < header_size + block_size + mac_size) return false;
    if (static_cast<unsigned char>(data[0]) != version_byte) return false;
    return (data.size() - header_size - mac_size) % block_size == 0;
}

}  // namespace

std::string Fernet::generate_key() { return common::base64url_encode(common::random_bytes(32), true); }

Fernet::Fernet(std::string_view key)
{
    std::string bytes;
    if (!common::base64url_decode(key, bytes) || bytes.size() != 32)
        throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes.");
    // Bytes 0-15 sign and bytes 16-31 encrypt; swapping the halves would make existing tokens
    // unreadable.
    std::copy_n(bytes.begin(), 16, signing_key_.begin());
    std::copy_n(bytes.begin() + 16, 16, encryption_key_.begin());
    // Wipes the decoded copy of the key; a plain memset before the string's destruction could be
    // optimised away.
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::string Fernet::encrypt(std::string_view plain) const
{
    auto const now = std::chrono::system_clock::now().time_since_epoch();
    Iv iv{};
    // Each call draws a new IV, so that equal plain texts encrypted under one key give different
    // tokens.
    auto random = common::random_bytes(iv.size());
    std::copy(random.begin(), random.end(), iv.begin());
    return encrypt_at(plain, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()),
                      iv);
}

std::string Fernet::encrypt_at(std::string_view plain, std::uint64_t unix_seconds, Iv const& iv) const
{
    std::string data;
    data += static_cast<char>(version_byte);
    // The time is written as eight bytes, highest first: 0x01020304 becomes 00 00 00 00 01 02 03
    // 04.
    for (int shift = 56; shift >= 0; shift -= 8) data += static_cast<char>((unix_seconds >> shift) & 0xFF);
    data.append(reinterpret_cast<char const*>(iv.data()), iv.size());

    std::string ciphertext;
    if (!aes_cbc(true, encryption_key_, iv.data(), plain, ciphertext))
        throw std::runtime_error("AES-128-CBC encryption failed");
    data += ciphertext;

    // The MAC is taken after the ciphertext has been appended, so it covers everything in front of
    // it.
    auto const mac = hmac_sha256(signing_key_, data);
    data.append(reinterpret_cast<char const*>(mac.data()), mac.size());
    return common::base64url_encode(data, true);
}

std::string Fernet::decrypt(std::string_view token) const
{
    std::string data;
    if (!decode_token(token, data)) throw InvalidToken("not a Fernet token");

    auto const signed_part = std::string_view(data).substr(0, data.size() - mac_size);
    auto const expected = hmac_sha256(signing_key_, signed_part);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so the timing does not tell how
    // much of a signature was right.
    if (CRYPTO_memcmp(expected.data(), data.data() + signed_part.size(), mac_size) != 0)
        throw InvalidToken("token signature does not match the key");

    // The IV follows the version byte and the eight timestamp bytes, hence offset 9. The pointer
    // reaches into data, which must stay unchanged until aes_cbc returns.
    auto const iv = reinterpret_cast<unsigned char const*>(data.data()) + 9;
    std::string plain;
    if (!aes_cbc(false, encryption_key_, iv, signed_part.substr(header_size), plain))
        throw InvalidToken("token payload does not decrypt");
    return plain;
}

bool Fernet::has_token_layout(std::string_view token)
{
    // No key is involved, so true says nothing about whether decrypt will accept the token.
    std::string data;
    return decode_token(token, data);
}

}  // namespace remote
