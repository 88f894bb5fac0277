// The second factor's endpoints, all behind the main guard, answered in the success/error
// style of the authentication endpoints:
//   GET  /api/auth/second-factor          {enabled, recovery_codes_left}
//   POST /api/auth/second-factor/setup    a new waiting key: {secret, otpauth_url, qr_svg}
//   POST /api/auth/second-factor/enable   {code} of the waiting key: on, {recovery_codes,
//                                         token}; every other token is signed out
//   POST /api/auth/second-factor/disable  {code} (app or recovery code): off
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/answers.hpp"
#include "http/router.hpp"

namespace access_control {

void add_second_factor_routes(http::Router& router);

// Checks a code before a change that weakens sign-in (turning the second factor off, or
// clearing it with a restore), through the password throttle of `address`: nullopt when
// the code holds, otherwise the answer to give (`success` false with the code's own text,
// or 429 to wait). Loop thread.
std::optional<http::Answer> refuse_wrong_code(std::string const& address, std::string_view code);

}  // namespace access_control
