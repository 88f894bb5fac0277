// Files below a folder served read-only under a URL prefix, with a content type taken from
// the name. Nothing outside the folder can be reached: ".." segments and symbolic links
// leading out answer 404.
//
// Each file has two addresses: `prefix`/NAME and `prefix`/v-VERSION/NAME, where VERSION is
// asset_version() of the whole folder (pages link the second form). An address with the
// current version never changes its content, so it is answered with "Cache-Control:
// immutable" and a warm page load asks for none of its assets. Other answers carry
// "Cache-Control: no-cache" with an ETag and a Last-Modified date, so the browser keeps its
// copy and asks again with If-None-Match / If-Modified-Since, which a file that has not
// changed answers with 304 and no body. A browser that accepts gzip is
// sent `name.gz` from beside the file when that copy exists and is not older than the file
// (the front-end build writes them); otherwise the plain file.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace http {

// Content type by file extension (lower case compare); application/octet-stream otherwise.
std::string content_type_for(std::filesystem::path const& file);

// Adds `route` (a GET) and the same route for HEAD, which answers the GET's status and
// headers, its Content-Length included, without the body.
void add_get_and_head(Router& router, Route route);

// Adds GET and HEAD `prefix`/* serving files of `folder`. Throws std::runtime_error naming the
// folder when it does not exist.
void add_static_files(Router& router, std::string const& prefix, std::filesystem::path const& folder);

// A short hash of the names and contents of every file below `folder` (compressed `.gz`
// copies aside), computed again only when a file's size or time changes. ES modules import
// each other by relative addresses, so one version for the whole folder keeps them
// together. Empty when the folder cannot be read.
std::string asset_version(std::filesystem::path const& folder);

// "Sun, 06 Nov 1994 08:49:37 GMT" for a time in seconds since the epoch.
std::string http_date(std::time_t time);
// The seconds of an IMF-fixdate such as the one above; nullopt for any other text.
std::optional<std::time_t> parse_http_date(std::string_view text);
// Whether an Accept-Encoding value accepts gzip (by name or "*", with a weight above 0).
bool accepts_gzip(std::string_view accept_encoding);
// Whether an If-None-Match value ("*" or a list of entity tags, weak ones included)
// matches `etag`.
bool etag_matches(std::string_view if_none_match, std::string_view etag);

}  // namespace http
