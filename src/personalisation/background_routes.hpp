// The background image routes: upload, download from a URL, serve, delete. Serving needs
// no token; the other three stand behind the theme guard. Added by add_theme_routes.
#pragma once

#include <cstddef>

#include "http/router.hpp"
#include "personalisation/background_images.hpp"

namespace personalisation {

// Room for the multipart framing around one image: delimiters and part headers take a
// few hundred bytes; 1 MiB leaves ample space for long file names and other fields.
inline constexpr std::size_t upload_form_overhead = 1024 * 1024;
// Upload bodies above this answer 413 before they are read; up to it the whole form is
// received and an image above the size limit answers 400 with its size.
inline constexpr std::size_t upload_body_limit = image_size_limit + upload_form_overhead;

void add_background_routes(http::Router& router, http::Guard theme_guard);

}  // namespace personalisation
