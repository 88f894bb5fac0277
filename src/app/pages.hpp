// The two HTML pages of the front end, rendered from mustache templates in <install>/ui.
#pragma once

#include <filesystem>

#include "http/router.hpp"

namespace app {

void add_page_routes(http::Router& router, std::filesystem::path const& ui_dir);

}  // namespace app
