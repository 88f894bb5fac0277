// HS256 JSON Web Tokens in compact form: signing, and the checks every guard shares
// (algorithm, signature, expiry with leeway). Pure functions of their inputs: the caller
// supplies the secret and the current time, and decides what to log and answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json_file.hpp"
#include "common/local_time.hpp"

namespace access_control {

using namespace std::chrono_literals;

// A token stays acceptable this long after its `exp`.
inline constexpr std::chrono::seconds token_leeway = 10s;

// Anything longer is refused unread; issued tokens are about 200 characters.
inline constexpr std::size_t max_token_length = 8 * 1024;

// The raw 32-byte HMAC-SHA256 of `data`; throws std::runtime_error when OpenSSL fails.
std::string hmac_sha256(std::string_view key, std::string_view data);

// Signs `payload` with HMAC-SHA256 keyed with the secret's text; header {"alg":"HS256","typ":"JWT"}.
std::string sign_hs256(common::Json const& payload, std::string_view secret);

struct TokenCheck {
    enum class Outcome { valid, expired, invalid };
    Outcome outcome = Outcome::invalid;
    std::string reason;    // why it is not valid; never holds the token or the secret
    common::Json payload;  // the claims, when the signature matched

    bool is_valid() const { return outcome == Outcome::valid; }
};

// Checks a compact token: only HS256, a matching signature (compared in constant time),
// an `exp` claim that has not passed by more than the leeway, and `nbf` when present.
// Malformed, oversized or non-base64url input is invalid; nothing here throws for bad input.
// An empty secret matches no token.
TokenCheck check_hs256(std::string_view token, std::string_view secret, common::SystemTime now);

}  // namespace access_control
