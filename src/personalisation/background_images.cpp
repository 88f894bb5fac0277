/*
 * Decides which images are accepted as backgrounds, what they are called and which stored file a
 * name may reach. Declared content types are checked against a fixed list, while is_image_content
 * judges the leading bytes themselves. Stored names join a hash supplied by the caller with an
 * extension; local_image_url turns such a name into an address and locate_image turns it back into
 * a path. Nothing here writes a file.
 */
#include "personalisation/background_images.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/text.hpp"
#include "personalisation/theme_store.hpp"

namespace personalisation {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> allowed_types = {"image/jpeg", "image/jpg", "image/png", "image/gif",
                                                           "image/webp"};

}  // namespace

bool is_allowed_upload_type(std::string_view declared_type)
{
    // An exact match: "IMAGE/PNG" or a type with parameters is refused.
    return std::find(allowed_types.begin(), allowed_types.end(), declared_type) != allowed_types.end();
}

bool names_allowed_image_type(std::string_view lowered_content_type)
{
    // A substring match, so "image/png; charset=binary" passes. The list is lower case, hence the
    // lowered argument.
    return std::any_of(allowed_types.begin(), allowed_types.end(),
                       [&](std::string_view type) { return common::contains(lowered_content_type, type); });
}

std::string unsupported_type_message(std::string_view content_type)
{
    return "不支持的文件类型: " + std::string(content_type) + "，仅支持 JPG、PNG、GIF、WEBP";
}

std::string size_limit_message(std::size_t size)
{
    // A megabyte is 1048576 bytes here, so 110100480 bytes are shown as 105. The maximum is plain
    // text and must be edited along with the limit it describes.
    return "文件大小超过限制：" + common::fixed(static_cast<double>(size) / 1048576.0, 2) + "MB，最大允许 100MB";
}

namespace {

bool has_signature(std::string_view content, std::string_view signature, std::size_t at = 0)
{
    // The size test comes first: substr throws when its start lies past the end.
    return content.size() >= at + signature.size() && content.substr(at, signature.size()) == signature;
}

// BMP: "BM", then a DIB header whose size (little-endian, at offset 14) is one of the
// known header versions; "BM" alone starts too many texts.
bool is_bmp(std::string_view content)
{
    if (!has_signature(content, "BM") || content.size() < 18) return false;
    std::uint32_t header_size = 0;
    // Reads from offset 17 down to 14, so the bytes 28 00 00 00 (hexadecimal) give 40. The size
    // test above covers these four bytes, and the cast keeps values above 127 from sign-extending.
    for (int i = 3; i >= 0; --i) header_size = header_size << 8 | static_cast<unsigned char>(content[14 + i]);
    return header_size == 12 || header_size == 40 || header_size == 52 || header_size == 56 || header_size == 64 ||
        header_size == 108 || header_size == 124;
}

void skip_xml_blanks(std::string_view& text)
{
    auto const start = text.find_first_not_of(" \t\r\n");
    // Text of nothing but blanks becomes empty, which ends the loop in is_svg.
    text.remove_prefix(start == std::string_view::npos ? text.size() : start);
}

// Removes `text` up to and including `end`; false when `end` does not occur.
bool skip_past(std::string_view& text, std::string_view end)
{
    auto const found = text.find(end);
    // `text` is left as it was in this case.
    if (found == std::string_view::npos) return false;
    text.remove_prefix(found + end.size());
    return true;
}

// An XML document whose root element is <svg>: the prolog (declaration, processing
// instructions, comments, one doctype with an optional internal subset) is skipped.
bool is_svg(std::string_view text)
{
    // A UTF-8 byte order mark may come before the prolog.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // Each turn removes one whole prolog item, so the loop ends. An item not closed within the
    // given text means no SVG.
    for (;;) {
        skip_xml_blanks(text);
        if (text.starts_with("<?")) {
            if (!skip_past(text, "?>")) return false;
        } else if (text.starts_with("<!--")) {
            // The opening is removed first, so that its own dashes in "<!-->" do not count as the
            // end.
            text.remove_prefix(4);
            if (!skip_past(text, "-->")) return false;
        } else if (text.starts_with("<!DOCTYPE")) {
            // Whichever comes first tells whether there is an internal subset. Its declarations
            // contain ">" themselves, as in [<!ENTITY a "b">], so the subset is skipped up to "]"
            // before the closing ">" is sought.
            auto const open = text.find_first_of("[>");
            if (open == std::string_view::npos) return false;
            if (text[open] == '[' && !skip_past(text, "]")) return false;
            if (!skip_past(text, ">")) return false;
        } else {
            break;
        }
    }
    // The character after the name must end it, which refuses "<svgfoo".
    return text.starts_with("<svg") && text.size() > 4 &&
        std::string_view(" \t\r\n/>").find(text[4]) != std::string_view::npos;
}

}  // namespace

char const* const not_an_image_message = "文件内容不是有效的图片，仅支持 PNG、JPEG、GIF、WEBP、BMP、SVG 图片";

bool is_image_content(std::string_view content)
{
    // Shorter content is used whole. An SVG whose root element starts beyond the limit is not
    // recognised.
    content = content.substr(0, image_sniff_limit);
    // "RIFF" also opens other formats such as WAV, so "WEBP" is required at offset 8, after the
    // four size bytes.
    return has_signature(content, "\x89PNG\r\n\x1a\n") || has_signature(content, "\xFF\xD8\xFF") ||
        has_signature(content, "GIF87a") || has_signature(content, "GIF89a") ||
        (has_signature(content, "RIFF") && has_signature(content, "WEBP", 8)) || is_bmp(content) || is_svg(content);
}

std::optional<std::string> extension_of(std::string_view name)
{
    // Only the last segment counts: "a.b/c" has no extension.
    auto slash = name.rfind('/');
    auto segment = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto dot = segment.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    // A name with nothing but dots before the last one has no extension, so ".png" gives nullopt
    // while "a.tar.gz" gives ".gz".
    if (segment.substr(0, dot).find_first_not_of('.') == std::string_view::npos) return std::nullopt;
    return std::string(segment.substr(dot));
}

std::string serving_content_type(std::string_view filename)
{
    // Judged by name alone. JPEG is the fallback, matching the ".jpg" that the naming functions
    // use by default.
    auto extension = common::to_lower(extension_of(filename).value_or(""));
    if (extension == ".png") return "image/png";
    if (extension == ".gif") return "image/gif";
    if (extension == ".webp") return "image/webp";
    return "image/jpeg";
}

std::string download_extension(std::string_view url_path, std::string_view content_type)
{
    // A dot anywhere in the path makes the path decide alone; the content type is used only for a
    // path without one.
    if (common::contains(url_path, ".")) {
        auto extension = common::to_lower(extension_of(url_path).value_or(""));
        for (std::string_view known : {".jpg", ".jpeg", ".png", ".gif", ".webp"}) {
            if (extension == known) return extension;
        }
        return ".jpg";
    }
    // Parameters after ";" are cut off; without one, find gives npos and substr keeps the whole
    // value.
    auto media_type = common::trim(content_type.substr(0, content_type.find(';')));
    if (media_type == "image/png") return ".png";
    if (media_type == "image/gif") return ".gif";
    if (media_type == "image/webp") return ".webp";
    return ".jpg";
}

std::string upload_image_name(std::string_view content_md5, std::string_view client_filename)
{
    // The same content with the same extension gives the same name again. The client's extension
    // keeps its case; nothing else of its file name is used.
    return "bg_" + std::string(content_md5) + extension_of(client_filename).value_or(".jpg");
}

std::string download_image_name(std::string_view content_md5, std::string_view extension)
{
    // `extension` brings its own dot, as download_extension returns it.
    return "url_" + std::string(content_md5) + std::string(extension);
}

std::string local_image_url(std::string_view filename) { return "/api/theme/background/" + std::string(filename); }

LocatedImage locate_image(std::string_view filename)
{
    auto const directory = background_dir();
    // Starts as `outside`, and only the final check can make it `found`.
    LocatedImage located{ImageLookup::outside, directory / filename};
    // A percent-encoded "/" in the URL decodes into the name; a NUL would cut the path
    // short at the system call. Neither is ever part of a stored name.
    if (filename.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return located;

    std::error_code ec;
    // This test must come before canonical, which throws for a missing path. A dangling link or a
    // failed lookup also counts as missing.
    if (!fs::exists(located.path, ec)) {
        located.lookup = ImageLookup::missing;
        return located;
    }
    auto const real_path = fs::canonical(located.path).string();
    // Links are resolved on both sides before comparing. With the closing slash, "..", "." and an
    // empty name, which pass the character test, stay outside.
    auto const real_directory = fs::canonical(directory).string() + "/";
    if (real_path.starts_with(real_directory)) located.lookup = ImageLookup::found;
    return located;
}

}  // namespace personalisation
