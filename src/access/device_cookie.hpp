// Device cookies (OWASP's defence against lock-out by password guessing): a browser that
// signed in is given a cookie that names the account and carries a random device id,
// signed with a key derived from the token-signing secret:
//   pelmora_device=admin.<32 hex digits>.<HMAC-SHA256, base64url>
// HttpOnly, SameSite=Strict, Secure when the service speaks TLS, kept a year, Path=/: the
// service cannot see a proxy's sub-path, and a cookie of the routes' own folder would be
// missed by the login when the second factor's routes set it. A valid cookie gives the password throttle and the second
// factor's guess limit a budget of that device's own. A new signing secret (password change, second factor on) makes
// every earlier cookie invalid; the next sign-in gives a new one.
#pragma once

#include <string>

#include "http/answers.hpp"
#include "http/request.hpp"

namespace access_control {

inline constexpr char const* device_cookie_name = "pelmora_device";

// Whether cookies are marked Secure; set once at start-up when the port serves TLS.
void set_device_cookies_secure(bool secure);

// The device id of the request's valid device cookie, or empty when it has none (absent,
// malformed, signed with another key or for another account).
std::string device_of(http::Request const& request);

// An answer that signs a browser in, with a new device cookie added.
http::Answer with_device_cookie(http::Answer answer);

}  // namespace access_control
