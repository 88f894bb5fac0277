// Time-based one-time passwords (RFC 6238 over RFC 4226's HOTP, HMAC-SHA1, 30-second
// steps), the base32 text in which authenticator apps take the key, and the otpauth://
// address that their QR code carries. Pure functions: the caller keeps the key and the
// last step used.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/local_time.hpp"

namespace access_control::totp {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds step_length = 30s;
inline constexpr int code_digits = 6;
// Codes of the neighbouring steps are accepted as well: phone clocks drift.
inline constexpr int accepted_drift_steps = 1;
// 160-bit keys, as RFC 4226 recommends for HMAC-SHA1.
inline constexpr std::size_t key_bytes = 20;

// The step counter of a moment: whole steps since the Unix epoch.
std::uint64_t step_at(common::SystemTime time);

// The HOTP value of `counter` under `key`, `digits` decimal digits with leading zeros.
std::string code_for_step(std::string_view key, std::uint64_t counter, int digits = code_digits);

// The step whose code `code` is, among the steps within the drift around `now` that come
// after `last_used_step` (a code is accepted once); nullopt when none matches.
std::optional<std::uint64_t> matching_step(std::string_view key, std::string_view code, common::SystemTime now,
                                           std::optional<std::uint64_t> last_used_step);

// RFC 4648 base32 without padding (A-Z, 2-7), as authenticator apps show and take keys.
std::string base32_encode(std::string_view bytes);
// Reads base32 in either case, spaces and padding ignored; nullopt on any other character.
std::optional<std::string> base32_decode(std::string_view text);

// otpauth://totp/ISSUER:ACCOUNT?secret=...&issuer=...&algorithm=SHA1&digits=6&period=30
std::string otpauth_address(std::string_view base32_key, std::string_view issuer, std::string_view account);

}  // namespace access_control::totp
