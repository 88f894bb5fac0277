// Who is signed in: the tokens in use (issued_tokens.hpp) with the recent logins of the
// audit log, and signing tokens out. All behind the main guard, answered in the
// success/error style of the authentication endpoints:
//   GET    /api/auth/sign-ins                 {tokens: [...], recent_logins: [...]}
//   DELETE /api/auth/sign-ins/{token_id}      signs that token out ("older": all older ones)
//   POST   /api/auth/sign-ins/end-others      signs out every token but the caller's
//   POST   /api/auth/logout                   signs the caller's token out
// Each sign-out also ends the open terminal sockets; pages whose token still holds
// reconnect at once (jwt_secret.hpp, on_tokens_revoked).
#pragma once

#include <cstddef>

#include "http/router.hpp"

namespace access_control {

// How many logins of the audit log the list shows.
inline constexpr std::size_t recent_login_count = 20;

void add_sign_in_routes(http::Router& router);

}  // namespace access_control
