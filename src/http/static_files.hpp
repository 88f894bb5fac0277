// Files below a folder served read-only under a URL prefix, with a content type taken from
// the name. Nothing outside the folder can be reached: ".." segments and symbolic links
// leading out answer 404.
#pragma once

#include <filesystem>
#include <string>

#include "http/router.hpp"

namespace http {

// Content type by file extension (lower case compare); application/octet-stream otherwise.
std::string content_type_for(std::filesystem::path const& file);

// Adds GET `prefix`/* serving files of `folder`. Throws std::runtime_error naming the
// folder when it does not exist.
void add_static_files(Router& router, std::string const& prefix, std::filesystem::path const& folder);

}  // namespace http
