/*
 * Draws random bytes from OpenSSL and converts bytes to and from text. The hex identifiers are
 * built on random_bytes, and the URL-safe encoder rewrites the output of the standard one. The
 * decoder is a separate bit accumulator that accepts both alphabets, even mixed. Apart from the
 * random source, the functions keep no state between calls.
 */
#include "common/random_ids.hpp"

#include "common/digests.hpp"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace common {

std::string random_bytes(std::size_t count)
{
    std::string bytes(count, '\0');
    // Any result but 1 means the bytes are not usable, so it throws instead of returning the
    // zero-filled string. A count of 0 skips the call.
    if (count && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("secure random source failed");
    return bytes;
}

std::string random_hex(std::size_t count_of_digits)
{
    static constexpr char digits[] = "0123456789abcdef";
    // Each byte gives two digits, so an odd count is rounded up: 5 digits take 3 bytes, and resize
    // drops the sixth digit.
    auto bytes = random_bytes((count_of_digits + 1) / 2);
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    text.resize(count_of_digits);
    return text;
}

std::string uuid4_prefix()
{
    // The first 8 hex digits of a UUID v4 are all random bits.
    return random_hex(8);
}

std::string base64_encode(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Three bytes form 24 bits, cut into four groups of six: "Man" is 0x4D616E, giving 19, 22,
        // 5, 46 and so "TWFu".
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte left fills two characters, the last four bits being zero: "M" becomes "TQ==". Two
    // bytes left fill three characters and take one '='.
    if (i + 1 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string base64url_encode(std::string_view bytes, bool padded)
{
    auto text = base64_encode(bytes);
    for (auto& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    if (!padded) {
        while (!text.empty() && text.back() == '=') text.pop_back();
    }
    return text;
}

bool base64url_decode(std::string_view text, std::string& bytes)
{
    // Bytes are appended as they are decoded, so after a false result the output may hold a
    // partial prefix and must not be used.
    bytes.clear();
    unsigned buffer = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '-' || c == '+') value = 62;
        else if (c == '_' || c == '/') value = 63;
        else if (c == '=') {
            ++padding;
            continue;
        } else return false;
        if (padding) return false;  // data after padding
        // Fewer than 8 bits are pending here; older bits shifted out at the top have already been
        // written.
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // Leftover bits must be fewer than a byte and zero; a single leftover char is invalid.
    if (bits >= 6) return false;
    // Refuses a second spelling of the same bytes: "TQ==" leaves four zero bits, while "TR=="
    // leaves 0001 and fails.
    if (buffer & ((1u << bits) - 1)) return false;
    if (padding > 2) return false;
    return true;
}

std::string md5_hex(std::string_view bytes)
{
    Md5Digest digest;
    digest.update(bytes);
    return digest.hex();
}

}  // namespace common
