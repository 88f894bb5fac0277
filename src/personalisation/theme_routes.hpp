// The routes under /api/theme: the settings record (save, load, reset) and the background
// images (upload, download from a URL, serve, delete). Load and serve need no token; the
// others stand behind the theme guard handed in by the caller.
#pragma once

#include "http/router.hpp"

namespace personalisation {

void add_theme_routes(http::Router& router, http::Guard theme_guard);

}  // namespace personalisation
