/*
 * Makes and checks six-digit codes from a shared key and the clock, and writes the key in the
 * forms an app can read. A moment becomes a step number, the step is signed with HMAC-SHA1, and
 * four digest bytes are reduced to decimal digits; checking repeats this for the steps around now.
 * Nothing is stored here, so a code is accepted once only if the caller saves the step that
 * matching_step returns and passes it in next time.
 */
#include "access/totp.hpp"

#include <array>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace access_control::totp {

namespace {

constexpr std::string_view base32_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string hmac_sha1(std::string_view key, std::string_view data)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<unsigned char const*>(data.data()),
             data.size(), digest.data(), &length) == nullptr)
        throw std::runtime_error("HMAC-SHA1 failed");
    return std::string(reinterpret_cast<char const*>(digest.data()), length);
}

// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string percent_encoded(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes above 127 index the hex table correctly; a space becomes %20.
    for (unsigned char c : text) {
        bool const unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

// Second 59 is step 1 and second 60 is step 2; times before 1970 count as step 0.
std::uint64_t step_at(common::SystemTime time)
{
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds) / static_cast<std::uint64_t>(step_length.count());
}

std::string code_for_step(std::string_view key, std::uint64_t counter, int digits)
{
    std::string message(8, '\0');
    // Writes the counter as eight bytes, highest first, as HOTP needs: 258 ends in the bytes 1 and
    // 2.
    for (int i = 7; i >= 0; --i, counter >>= 8)
        message[static_cast<std::size_t>(i)] = static_cast<char>(counter & 0xff);
    auto const digest = hmac_sha1(key, message);
    // Dynamic truncation (RFC 4226, 5.3).
    auto const offset = static_cast<std::size_t>(digest.back() & 0x0f);
    // The offset is at most 15, so the last index read is 18, within the 20 bytes of a SHA-1
    // digest.
    auto const byte = [&digest, offset](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(digest[offset + i]));
    };
    std::uint32_t value = (byte(0) & 0x7f) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    std::uint32_t modulus = 1;
    for (int i = 0; i < digits; ++i) modulus *= 10;
    // With six digits, 1284755224 leaves 755224, and 42 is padded to 000042.
    auto text = std::to_string(value % modulus);
    return std::string(static_cast<std::size_t>(digits) - text.size(), '0') + text;
}

std::optional<std::uint64_t> matching_step(std::string_view key, std::string_view code, common::SystemTime now,
                                           std::optional<std::uint64_t> last_used_step)
{
    // The comparison below reads six bytes of the code, so any other length must stop here.
    if (code.size() != static_cast<std::size_t>(code_digits)) return std::nullopt;
    auto const current = step_at(now);
    std::optional<std::uint64_t> found;
    // Every candidate is computed and compared in constant time, so the answer's timing
    // says nothing about which step matched.
    for (int drift = -accepted_drift_steps; drift <= accepted_drift_steps; ++drift) {
        // Skips steps before zero, which would wrap to huge numbers.
        if (drift < 0 && current < static_cast<std::uint64_t>(-drift)) continue;
        auto const step = current + static_cast<std::uint64_t>(static_cast<std::int64_t>(drift));
        auto const expected = code_for_step(key, step);
        bool const equal = CRYPTO_memcmp(expected.data(), code.data(), expected.size()) == 0;
        // With last step 100 and the clock in step 100, only 101 can still match. Should two steps
        // share a code, the earlier is kept.
        if (equal && (!last_used_step || step > *last_used_step) && !found) found = step;
    }
    return found;
}

std::string base32_encode(std::string_view bytes)
{
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            out += base32_alphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // Left-over bits are filled with zeros on the right: the byte 0x66 gives 01100 and 110, so M
    // and then, from 11000, Y. A 20-byte key leaves none and gives 32 characters.
    if (bits > 0) out += base32_alphabet[(buffer << (5 - bits)) & 31];
    return out;
}

std::optional<std::string> base32_decode(std::string_view text)
{
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        // Hyphens are skipped as well, so a key typed in groups is read.
        if (c == ' ' || c == '=' || c == '-') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        auto const value = base32_alphabet.find(c);
        if (value == std::string_view::npos) return std::nullopt;
        buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
        bits += 5;
        if (bits >= 8) {
            out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
            bits -= 8;
        }
    }
    // Fewer than eight bits left at the end are dropped: MY holds ten bits, the byte 0x66 and two
    // spare ones. Empty text gives an empty string, not nullopt.
    return out;
}

// The key goes in as it is, since base32 letters and digits need no escaping. A colon inside
// issuer or account becomes %3A and can't be taken for the separator.
std::string otpauth_address(std::string_view base32_key, std::string_view issuer, std::string_view account)
{
    return "otpauth://totp/" + percent_encoded(issuer) + ":" + percent_encoded(account) +
        "?secret=" + std::string(base32_key) + "&issuer=" + percent_encoded(issuer) +
        "&algorithm=SHA1&digits=" + std::to_string(code_digits) + "&period=" + std::to_string(step_length.count());
}

}  // namespace access_control::totp
