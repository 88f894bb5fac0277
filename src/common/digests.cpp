/*
 * Computes MD5 piecewise and SHA-256 in one call through OpenSSL, both ending in hex_text(); a
 * failing OpenSSL call becomes an exception.
 */
#include "common/digests.hpp"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>

namespace common {

namespace {

std::string hex_text(unsigned char const* digest, unsigned length)
{
    // The high half of each byte comes first: 0xAF becomes "af".
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

}  // namespace

struct Md5Digest::Context {
    EVP_MD_CTX* evp = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(evp); }
};

Md5Digest::Md5Digest() : context_(std::make_unique<Context>())
{
    // If this throws, the finished context_ member is still destroyed and frees the OpenSSL
    // context; freeing null does nothing.
    if (!context_->evp || EVP_DigestInit_ex(context_->evp, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 failed");
}

// Defined here, where Context is complete, as unique_ptr needs for deleting it.
Md5Digest::~Md5Digest() = default;

void Md5Digest::update(std::string_view bytes)
{
    if (EVP_DigestUpdate(context_->evp, bytes.data(), bytes.size()) != 1) throw std::runtime_error("MD5 failed");
}

std::string Md5Digest::hex()
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    // Set by OpenSSL to the bytes actually used, 16 for MD5, so the rest of the larger buffer is
    // left out.
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context_->evp, digest.data(), &length) != 1) throw std::runtime_error("MD5 failed");
    return hex_text(digest.data(), length);
}

std::string sha256_hex(std::string_view bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return hex_text(digest.data(), length);
}

}  // namespace common
