/*
 * Converts the theme settings between JSON and a plain struct, keeps them in one file and removes
 * images that they no longer refer to. The conversion to JSON also defines which members of the
 * file are known, and a save uses that to carry foreign members over. Saving and cleaning up are
 * separate calls, and the clean-up belongs after a successful save because it trusts the settings
 * it is given. Loading falls back to defaults, while saving and resetting turn failures into HTTP
 * errors.
 */
#include "personalisation/theme_store.hpp"

#include "common/json_file.hpp"

#include <set>
#include <stdexcept>
#include <system_error>

#include "common/logging.hpp"
#include "common/paths.hpp"

namespace personalisation {

namespace {

namespace fs = std::filesystem;
using common::Json;

spdlog::logger& log() { return common::logger("theme_manager"); }

// An absent key leaves the field untouched, but an explicit null is a value of the wrong type and
// throws.
void read_text(Json const& object, char const* key, std::string& field)
{
    auto found = object.find(key);
    if (found == object.end()) return;
    if (!found->is_string()) throw std::invalid_argument(std::string(key) + ": a string is required");
    field = found->get<std::string>();
}

// The upper bound is checked before the conversion: 9223372036854775807 is accepted, while
// 9223372036854775808 is held as unsigned and refused instead of wrapping to a negative number.
void read_integer(Json const& object, char const* key, std::int64_t& field)
{
    auto found = object.find(key);
    if (found == object.end()) return;
    // Booleans and floats are JSON values of their own kinds, not integers.
    bool fits =
        found->is_number_integer() && (found->is_number_unsigned() ? found->get<std::uint64_t>() <= INT64_MAX : true);
    if (!fits) throw std::invalid_argument(std::string(key) + ": an integer is required");
    field = found->get<std::int64_t>();
}

std::string settings_text(ThemeSettings const& settings) { return common::dump_json(to_json(settings), -1); }

}  // namespace

ThemeSettings theme_settings_from_json(Json const& value)
{
    if (!value.is_object()) throw std::invalid_argument("theme settings must be a JSON object");
    // Starts from the defaults and fills a local value, so a throw at one field leaves the caller
    // with no half-read settings.
    ThemeSettings settings;
    read_text(value, "theme", settings.theme);
    read_integer(value, "fontSize", settings.font_size);
    read_integer(value, "backgroundOpacity", settings.background_opacity);
    read_text(value, "backgroundImage", settings.background_image);
    read_text(value, "backgroundImageType", settings.background_image_type);
    read_text(value, "savedUrlImage", settings.saved_url_image);
    read_text(value, "savedUploadImage", settings.saved_upload_image);
    return settings;
}

// The keys have to match those read in theme_settings_from_json. A key missing here would also
// count as unknown in the stored file and be carried over from there.
Json to_json(ThemeSettings const& settings)
{
    Json value = Json::object();
    value["theme"] = settings.theme;
    value["fontSize"] = settings.font_size;
    value["backgroundOpacity"] = settings.background_opacity;
    value["backgroundImage"] = settings.background_image;
    value["backgroundImageType"] = settings.background_image_type;
    value["savedUrlImage"] = settings.saved_url_image;
    value["savedUploadImage"] = settings.saved_upload_image;
    return value;
}

fs::path theme_settings_file() { return common::data_file("pelmora_theme_settings.json"); }
fs::path background_dir() { return common::data_file("backgrounds"); }

void ensure_background_dir() { common::ensure_private_folder(background_dir()); }

// The search runs from the end, so "/a/background/b/background/bg_1.png" gives "bg_1.png". A URL
// that ends in the marker gives an empty name, just like one without it.
std::string image_file_part(std::string_view image_url)
{
    constexpr std::string_view marker = "/background/";
    auto found = image_url.rfind(marker);
    if (found == std::string_view::npos) return {};
    return std::string(image_url.substr(found + marker.size()));
}

namespace {

// The members of the settings file that ThemeSettings does not have; none when the file
// is missing or cannot be read (it is replaced then anyway).
Json unknown_members()
{
    Json others = Json::object();
    try {
        auto const stored = common::read_json_file(theme_settings_file());
        if (!stored.is_object()) return others;
        // Default settings serve as the list of known names, so a field added to to_json is
        // recognised here without a second list.
        auto const known = to_json(ThemeSettings{});
        for (auto const& [member, value] : stored.items()) {
            if (!known.contains(member)) others[member] = value;
        }
    } catch (std::exception const&) {
    }
    return others;
}

}  // namespace

void write_theme_settings(ThemeSettings const& settings)
{
    try {
        auto value = to_json(settings);
        // Read before the write below, which replaces the file and the members in it.
        auto const others = unknown_members();
        // These names are by construction absent from the settings, so no stored value can
        // overwrite a new one.
        for (auto const& [member, member_value] : others.items()) value[member] = member_value;
        common::write_json_file(theme_settings_file(), value);
        log().info("主题配置已保存: {}", settings_text(settings));
    } catch (std::exception const& e) {
        log().error("保存主题配置失败: {}", e.what());
        throw http::ApiError(500, e.what());
    }
}

LoadedTheme load_theme()
{
    try {
        auto const file = theme_settings_file();
        // A missing file is the normal first start and gets its own message. Errors of the check
        // itself throw and end in the handler below.
        if (!fs::exists(file)) {
            log().info("主题配置文件不存在，使用默认配置");
            return {ThemeSettings{}, "使用默认主题"};
        }
        // One field of the wrong type discards the whole file: a text in "fontSize" also gives the
        // default theme and images.
        auto settings = theme_settings_from_json(common::read_json_file(file));
        log().info("主题配置已加载: {}", settings_text(settings));
        return {settings, "主题加载成功"};
    } catch (std::exception const& e) {
        log().error("加载主题配置失败: {}", e.what());
        return {ThemeSettings{}, "加载失败，使用默认主题"};
    }
}

namespace {

// Removes the settings file and the background images. An image that cannot be removed
// is logged and skipped; any other failure throws.
void remove_theme_files()
{
    auto const file = theme_settings_file();
    // Looks at the entry itself and not at a link's target, so a dangling link is found and
    // removed too.
    if (fs::exists(fs::symlink_status(file))) {
        // Comes before the images: if this throws, they are all still there.
        fs::remove(file);
        log().info("主题配置文件已删除");
    }
    auto const directory = background_dir();
    if (fs::exists(directory)) {
        // Failing to open the directory throws and reaches reset_theme, unlike the failures of
        // single entries below.
        for (auto const& entry : fs::directory_iterator(directory)) {
            std::error_code ec;
            if (!entry.is_regular_file(ec)) continue;  // follows a link: a link to a file counts
            auto const name = entry.path().filename().string();
            // The error code decides, not the returned bool: a file that vanished in the meantime
            // gives false without an error and is no failure.
            if (fs::remove(entry.path(), ec); ec) {
                log().error("删除背景图片失败: {}, {}", name, ec.message());
                continue;
            }
            log().info("已删除背景图片: {}", name);
        }
    }
}

}  // namespace

void reset_theme()
{
    try {
        remove_theme_files();
    } catch (std::exception const& e) {
        log().error("重置主题配置失败: {}", e.what());
        throw http::ApiError(500, e.what());
    }
    log().info("主题配置已重置为默认");
}

// With "/background/bg_1.png" as the current image and the saved fields empty, "bg_1.png" stays
// while "bg_2.png" and "url_3.png" go.
void _cleanup_unused_backgrounds(ThemeSettings const& settings)
{
    try {
        std::set<std::string> protected_names;
        // The URLs are references into `settings`, which outlives this local array.
        struct Field {
            std::string const& url;
            char const* line;
        } const fields[] = {
            {settings.background_image, "保护当前背景图片: {}"},
            {settings.saved_url_image, "保护保存的网络图片: {}"},
            {settings.saved_upload_image, "保护保存的上传图片: {}"},
        };
        for (auto const& field : fields) {
            auto name = image_file_part(field.url);
            if (name.empty()) continue;
            // The format text is picked at run time, so fmt::runtime is needed to get past the
            // compile-time check.
            log().info(fmt::runtime(field.line), name);
            protected_names.insert(std::move(name));
        }
        // Settings that name no stored image protect nothing and so delete nothing.
        if (protected_names.empty()) {
            log().info("没有需要保护的背景图片，跳过清理");
            return;
        }

        int cleaned_count = 0;
        auto const directory = background_dir();
        if (fs::exists(directory)) {
            for (auto const& entry : fs::directory_iterator(directory)) {
                auto const name = entry.path().filename().string();
                // Files without one of these prefixes are left alone, whatever the settings name.
                if (!name.starts_with("bg_") && !name.starts_with("url_")) continue;
                // Compared byte for byte with the text from the URL, so a percent-encoded spelling
                // of a name would not protect the file.
                if (protected_names.contains(name)) continue;
                std::error_code ec;
                if (!entry.is_regular_file(ec)) continue;
                if (fs::remove(entry.path(), ec); ec) {
                    log().warn("删除图片失败: {}, {}", name, ec.message());
                    continue;
                }
                ++cleaned_count;
                log().info("已删除未使用的背景图片: {}", name);
            }
        }
        if (cleaned_count > 0) log().info("清理完成，共删除 {} 个未使用的背景图片", cleaned_count);
        else log().info("没有需要清理的背景图片");
    } catch (std::exception const& e) {
        // Not rethrown, unlike in the functions above: by now the settings are saved, and leftover
        // images do not make that save a failure.
        log().error("清理未使用背景图片时出错: {}", e.what());
    }
}

}  // namespace personalisation
