// The routes under /api/custom-commands (list, create, update, delete), all behind the
// custom-command guard handed in by the caller.
#pragma once

#include "http/router.hpp"

namespace personalisation {

void add_custom_command_routes(http::Router& router, http::Guard command_guard);

}  // namespace personalisation
