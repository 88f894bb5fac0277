/*
 * Wraps libxcrypt's C interface and turns its error results into exceptions. A new hash is made by
 * passing the text of make_salt to hash; matches runs the same computation with the stored hash as
 * the setting and compares the results. Both go through significant_part and run_crypt, so a
 * password is cut the same way each time.
 */
#include "access/bcrypt.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <crypt.h>
#include <openssl/crypto.h>

namespace access_control::bcrypt {

namespace {

constexpr std::size_t hash_length = 60;

// libxcrypt refuses passphrases of 512 bytes and more, while bcrypt only reads the first
// 72: cutting them here keeps every length working and gives the same hash.
std::string significant_part(std::string_view password)
{
    // Searches the whole password before the cut, so a NUL beyond byte 72 is refused too.
    if (password.find('\0') != std::string_view::npos) throw std::runtime_error("password must not contain NUL bytes");
    return std::string(password.substr(0, significant_bytes));
}

// crypt_r also accepts other schemes, such as "$6$" for SHA-512, so the prefix is checked before
// it is called.
bool is_known_scheme(std::string_view text)
{
    return text.starts_with("$2a$") || text.starts_with("$2b$") || text.starts_with("$2y$");
}

// Runs crypt_r; libxcrypt answers a failure with a text that starts with '*'.
std::string run_crypt(std::string const& phrase, std::string const& setting)
{
    // On the heap because crypt_data is tens of kilobytes, and zeroed as crypt_r requires. The
    // result points into it and is copied into the returned string before it is freed.
    auto data = std::make_unique<crypt_data>();
    errno = 0;
    char const* result = crypt_r(phrase.c_str(), setting.c_str(), data.get());
    if (result == nullptr || result[0] == '*') {
        throw std::runtime_error(std::string("Invalid salt") + (errno ? std::string(": ") + std::strerror(errno) : ""));
    }
    return result;
}

}  // namespace

std::string make_salt(int cost)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) == nullptr)
        throw std::runtime_error(std::string("cannot make a bcrypt salt: ") + std::strerror(errno));
    return salt;
}

std::string hash(std::string_view password, std::string_view salt)
{
    if (!is_known_scheme(salt)) throw std::runtime_error("Invalid salt");
    auto hashed = run_crypt(significant_part(password), std::string(salt));
    if (hashed.size() != hash_length) throw std::runtime_error("Invalid salt");
    return hashed;
}

bool matches(std::string_view password, std::string_view stored_hash)
{
    if (!is_known_scheme(stored_hash) || stored_hash.size() != hash_length) throw std::runtime_error("Invalid salt");
    // The stored hash begins with its scheme, cost and salt (29 characters), which is all crypt_r
    // reads as the setting; the other 31 are the digest.
    auto hashed = run_crypt(significant_part(password), std::string(stored_hash));
    return hashed.size() == stored_hash.size() && CRYPTO_memcmp(hashed.data(), stored_hash.data(), hashed.size()) == 0;
}

}  // namespace access_control::bcrypt
