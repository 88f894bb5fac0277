// The second factor's endpoints, all behind the main guard, answered in the success/error
// style of the authentication endpoints:
//   GET  /api/auth/second-factor          {enabled, recovery_codes_left}
//   POST /api/auth/second-factor/setup    {password}: a new waiting key: {secret,
//                                         otpauth_url, qr_svg}
//   POST /api/auth/second-factor/enable   {code} of the waiting key, {password}: on,
//                                         {recovery_codes, token}; every other token is
//                                         signed out
//   POST /api/auth/second-factor/disable  {code} (app or recovery code), {password}: off
// Each asks for the current password (password_checks.hpp): a token alone changes no
// sign-in method. Wrong codes count towards the account's bound (code_guess_limit.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "access/second_factor.hpp"
#include "http/answers.hpp"
#include "http/router.hpp"

namespace access_control {

void add_second_factor_routes(http::Router& router);

// Checks a code before a change that weakens sign-in (turning the second factor off, or
// clearing it with a restore), through the password throttle of `address` (or `device`,
// device_cookie.hpp) and the bound on wrong codes: nullopt when the code holds, otherwise
// the answer to give (`success` false with the code's own text, or 429 to wait). Loop
// thread.
std::optional<http::Answer> refuse_wrong_code(std::string const& address, std::string_view code,
                                              std::string const& device = {});

// The bound on wrong codes before a code is checked: nullopt when it may be checked, else
// 429 to wait, or (at the bound) the refusal of an app code. Loop thread.
std::optional<http::Answer> refuse_held_back_code(std::string const& device, std::string_view code);

// SecondFactor::check_code, counted towards the bound, with the audit lines of a hold.
CodeCheck check_code_counted(std::string const& address, std::string const& device, std::string_view code);

}  // namespace access_control
