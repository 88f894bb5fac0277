/*
 * Serves the two HTML pages, the start page and the terminal page, from mustache templates in the
 * UI folder. Each request builds a fresh context, set_addresses adds the relative addresses, and
 * render reads the template and fills it in. Templates are not cached here, so an edited one shows
 * at the next request.
 */
#include "app/pages.hpp"

#include <kainjow/mustache.hpp>

#include "common/json_file.hpp"
#include "common/logging.hpp"
#include "http/static_files.hpp"

namespace app {

namespace {

// Renders a template read anew on every request; a missing template answers 500.
http::Answer render(std::filesystem::path const& file, kainjow::mustache::data const& context)
{
    std::string text;
    try {
        text = common::read_file(file);
    } catch (std::exception const& e) {
        // The file's path goes to the log only; the browser gets a general text.
        common::logger("pelmora").error("模板不存在: {}", file.string());
        return http::Answer::bytes("Internal Server Error", "text/plain; charset=utf-8", 500);
    }
    kainjow::mustache::mustache page(text);
    // Syntax errors, such as a section that is never closed, are found when the template is
    // constructed, so they are caught here before rendering.
    if (!page.is_valid()) {
        common::logger("pelmora").error("模板无效: {}: {}", file.string(), page.error_message());
        return http::Answer::bytes("Internal Server Error", "text/plain; charset=utf-8", 500);
    }
    return http::Answer::html(page.render(context));
}

// Addresses in the pages are relative, so the service also works below a sub-path of a
// reverse proxy (https://nas/terminal/ in front of http://127.0.0.1:port/): `root` leads from
// the page back to the service's top, `assets` to the versioned asset folder.
void set_addresses(kainjow::mustache::data& context, std::filesystem::path const& ui_dir, std::string const& root)
{
    auto const version = http::asset_version(ui_dir / "assets");
    context.set("root", root);
    // With root "../" and version "ab12" this gives "../assets/v-ab12"; with an empty version it
    // gives "../assets".
    context.set("assets", root + (version.empty() ? "assets" : "assets/v-" + version));
}

}  // namespace

void add_page_routes(http::Router& router, std::filesystem::path const& ui_dir)
{
    // The handlers capture `ui_dir` by value because they run long after this function has
    // returned, when the caller's path may be gone.
    http::add_get_and_head(
        router, {http::Verb::get, "/", nullptr, [ui_dir](http::Request&) -> boost::asio::awaitable<http::Answer> {
                     kainjow::mustache::data context;
                     context.set("title", "Pelmora - 智能终端管理");
                     set_addresses(context, ui_dir, "./");
                     co_return render(ui_dir / "index.html", context);
                 }});
    http::add_get_and_head(router,
                           {http::Verb::get, "/terminal/{terminal_type}", nullptr,
                            [ui_dir](http::Request& request) -> boost::asio::awaitable<http::Answer> {
                                auto const& type = request.path_param("terminal_type");
                                kainjow::mustache::data context;
                                // The page lies one level down, so a browser resolves relative
                                // addresses against /terminal/ and needs one step up. This holds
                                // for the start page served below as well, which is why the root
                                // is set before the type is looked at.
                                set_addresses(context, ui_dir, "../");
                                // Only these two values reach the template. Any other type gets
                                // the start page under the address that was asked for, not an
                                // error.
                                if (type == "local" || type == "remote") {
                                    context.set("title", type == "local" ? "Pelmora - 本地终端" : "Pelmora - 远程终端");
                                    context.set("terminal_type", type);
                                    co_return render(ui_dir / "terminal.html", context);
                                }
                                context.set("title", "Pelmora - 智能终端管理");
                                co_return render(ui_dir / "index.html", context);
                            }});
}

}  // namespace app
