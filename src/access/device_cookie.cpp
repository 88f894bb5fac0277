/*
 * Makes and checks the signed cookie by which a browser that signed in is known again.
 * with_device_cookie joins the account, a random id and a signature over both; device_of takes the
 * value apart at its dots, computes the signature anew and returns the id. Both rely on
 * signature_of, so no list of devices is kept and the current secret alone decides which cookies
 * hold.
 */
#include "access/device_cookie.hpp"

#include <atomic>
#include <string_view>

#include <openssl/crypto.h>

#include "access/jwt_secret.hpp"
#include "access/token_signer.hpp"
#include "common/random_ids.hpp"

namespace access_control {

namespace {

// The one administrator account.
constexpr std::string_view account = "admin";
constexpr auto lifetime_seconds = 365 * 24 * 3600;

// Atomic, so a request on another thread can read it without a lock.
std::atomic<bool> secure_cookies{false};

std::string signature_of(std::string_view signed_part)
{
    // A key of its own, so that a cookie's signature can never serve as a token's.
    auto const key = hmac_sha256(jwt_secret(), "pelmora device cookie");
    return common::base64url_encode(hmac_sha256(key, signed_part), false);
}

// The cookie's value in a Cookie header ("a=1; pelmora_device=...; b=2"), or empty.
std::string_view cookie_value(std::string_view header)
{
    // The "=" belongs to the match, so a cookie whose name merely begins the same way is passed
    // over.
    std::string const wanted = std::string(device_cookie_name) + "=";
    while (!header.empty()) {
        auto const end = header.find(';');
        auto pair = header.substr(0, end);
        while (pair.starts_with(' ')) pair.remove_prefix(1);
        if (pair.starts_with(wanted)) return pair.substr(wanted.size());
        if (end == std::string_view::npos) break;
        header.remove_prefix(end + 1);
    }
    return {};
}

}  // namespace

void set_device_cookies_secure(bool secure) { secure_cookies = secure; }

std::string device_of(http::Request const& request)
{
    try {
        auto const header = request.header("Cookie");
        if (!header) return {};
        auto const value = cookie_value(*header);
        // Neither hex digits nor base64url contain a dot, so the last one always starts the
        // signature: "admin.ab12.SIG" splits into "admin.ab12" and "SIG", and the first dot then
        // yields the id "ab12".
        auto const last_dot = value.rfind('.');
        if (last_dot == std::string_view::npos) return {};
        auto const signed_part = value.substr(0, last_dot);
        auto const given = value.substr(last_dot + 1);
        auto const expected = signature_of(signed_part);
        // The sizes must agree first, because CRYPTO_memcmp reads that many bytes from both sides.
        // Its running time does not depend on where they differ.
        if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0)
            return {};
        auto const first_dot = signed_part.find('.');
        if (first_dot == std::string_view::npos || signed_part.substr(0, first_dot) != account) return {};
        return std::string(signed_part.substr(first_dot + 1));
    } catch (std::exception const&) {
        return {};  // no secret yet: no device
    }
}

http::Answer with_device_cookie(http::Answer answer)
{
    auto const signed_part = std::string(account) + "." + common::random_hex(32);
    auto value = std::string(device_cookie_name) + "=" + signed_part + "." + signature_of(signed_part) +
        "; Max-Age=" + std::to_string(lifetime_seconds) + "; Path=/; HttpOnly; SameSite=Strict";
    if (secure_cookies) value += "; Secure";
    answer.headers.emplace_back("Set-Cookie", std::move(value));
    return answer;
}

}  // namespace access_control
