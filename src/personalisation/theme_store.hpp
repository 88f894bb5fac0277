// The theme settings record of the front end (`pelmora_theme_settings.json`) and the
// background directory it refers to. Nothing is cached: every load reads the file, every
// save writes it whole, and a save deletes the background images the new settings no
// longer name. Logs under "theme_manager". Runs on the event loop; file work is inline.
// A change that cannot be made is logged and thrown as http::ApiError 500 with the
// failure's text; loading never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json_file.hpp"
#include "http/answers.hpp"

namespace personalisation {

struct ThemeSettings {
    std::string theme = "onedark";
    std::int64_t font_size = 14;
    std::int64_t background_opacity = 0;
    std::string background_image;  // local image URL, empty for none
    std::string background_image_type = "none";
    std::string saved_url_image;
    std::string saved_upload_image;
};

// Field by field: a missing field keeps its default, an extra one is ignored. Throws
// std::invalid_argument naming the field when the value is not an object or a field has
// the wrong type (integer fields take JSON integers only).
ThemeSettings theme_settings_from_json(common::Json const& value);
common::Json to_json(ThemeSettings const& settings);

std::filesystem::path theme_settings_file();  // <data>/pelmora_theme_settings.json
std::filesystem::path background_dir();       // <data>/backgrounds

// Creates the background directory and any missing parent; an existing one is no error.
// Called once at start-up, before the server listens. Throws std::filesystem_error.
void ensure_background_dir();

// The file part of an image URL: the text after the last "/background/", unchanged;
// empty when there is none.
std::string image_file_part(std::string_view image_url);

// Writes the settings file whole. Members of the file that the settings do not have (a
// newer version's) are written back after them unchanged. Throws ApiError 500.
void write_theme_settings(ThemeSettings const& settings);

struct LoadedTheme {
    ThemeSettings settings;
    std::string message;  // "主题加载成功", "使用默认主题" or "加载失败，使用默认主题"
};
// Never fails: a missing or unusable file gives the defaults, the file is left as it is.
LoadedTheme load_theme();

// Removes the settings file and every regular file of the background directory (not its
// subdirectories). A file that cannot be removed is logged and skipped; any other failure
// throws ApiError 500.
void reset_theme();

// Deletes the "bg_"/"url_" files of the background directory that none of the three image
// fields names. With no protected name at all it deletes nothing. Never throws.
void _cleanup_unused_backgrounds(ThemeSettings const& settings);

}  // namespace personalisation
