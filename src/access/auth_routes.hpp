// The authentication endpoints: status check, first-use setup, login, token validation and
// password change. Every answer is HTTP 200 with `success` first; failures carry `error`.
#pragma once

#include "http/router.hpp"

namespace access_control {

// GET /api/auth/check; POST /api/auth/setup, /api/auth/login, /api/auth/validate,
// /api/auth/change-password. Needs init_jwt_secret() to have run before the first request.
void add_auth_routes(http::Router& router);

}  // namespace access_control
