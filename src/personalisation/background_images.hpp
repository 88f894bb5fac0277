// Rules for the stored background images in <data>/backgrounds: which types and sizes are
// taken, how a stored name is made from the content's MD5 digest and an extension, which
// content type a name is served with, and where a requested name may lead.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace personalisation {

// 100 MiB; a size equal to the limit is accepted.
inline constexpr std::size_t image_size_limit = 104857600;

// The declared type of an upload equals one of the five image types exactly.
bool is_allowed_upload_type(std::string_view declared_type);
// A download's lowercased Content-Type contains one of the five image types.
bool names_allowed_image_type(std::string_view lowered_content_type);

std::string unsupported_type_message(std::string_view content_type);
std::string size_limit_message(std::size_t size);  // size in MB with two decimals

// How much of the content is_image_content looks at.
inline constexpr std::size_t image_sniff_limit = 64 * 1024;
// Whether the content (its first image_sniff_limit bytes decide) is an image a browser
// shows: PNG, JPEG, GIF, WebP or BMP by their signatures, or SVG: an XML document whose
// root element is <svg>, with an XML declaration, comments, processing instructions and
// a doctype allowed before it. Uploads and downloads are both checked with it.
bool is_image_content(std::string_view content);
extern char const* const not_an_image_message;

// The text from the last "." of the last path segment, dot included, when some character
// other than "." stands before that dot in the segment: photo.PNG -> ".PNG",
// archive.tar.gz -> ".gz"; photo, .png and ..png have none.
std::optional<std::string> extension_of(std::string_view name);

// The content type a stored name is served with, by its lowercased extension.
std::string serving_content_type(std::string_view filename);

// Extension of a downloaded image: from the requested URL's path when it holds a "."
// anywhere, else from the media type of the answer's (lowercased) Content-Type.
std::string download_extension(std::string_view url_path, std::string_view content_type);

// "bg_" + MD5 + the client's extension (or ".jpg"); "url_" + MD5 + a chosen extension.
// `content_md5` is the content's digest as 32 lowercase hexadecimal digits.
std::string upload_image_name(std::string_view content_md5, std::string_view client_filename);
std::string download_image_name(std::string_view content_md5, std::string_view extension);

// "/api/theme/background/{filename}", the form the theme settings refer to.
std::string local_image_url(std::string_view filename);

enum class ImageLookup { found, missing, outside };
struct LocatedImage {
    ImageLookup lookup;
    std::filesystem::path path;  // the background directory joined with the name
};
// Where a requested name leads. Missing: nothing exists there (a dangling link counts as
// nothing). Outside: the real path is not strictly inside the real background directory
// (".", "..", links leading out), or the name is not one path segment.
LocatedImage locate_image(std::string_view filename);

}  // namespace personalisation
