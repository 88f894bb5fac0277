#include "app/pages.hpp"

#include <kainjow/mustache.hpp>

#include "common/json_file.hpp"
#include "common/logging.hpp"

namespace app {

namespace {

// Renders a template read anew on every request; a missing template answers 500.
http::Answer render(std::filesystem::path const& file, kainjow::mustache::data const& context)
{
    std::string text;
    try {
        text = common::read_file(file);
    } catch (std::exception const& e) {
        common::logger("pelmora").error("模板不存在: {}", file.string());
        return http::Answer::bytes("Internal Server Error", "text/plain; charset=utf-8", 500);
    }
    kainjow::mustache::mustache page(text);
    if (!page.is_valid()) {
        common::logger("pelmora").error("模板无效: {}: {}", file.string(), page.error_message());
        return http::Answer::bytes("Internal Server Error", "text/plain; charset=utf-8", 500);
    }
    return http::Answer::html(page.render(context));
}

}  // namespace

void add_page_routes(http::Router& router, std::filesystem::path ui_dir)
{
    router.add({http::Verb::get, "/", nullptr, [ui_dir](http::Request&) -> boost::asio::awaitable<http::Answer> {
                    kainjow::mustache::data context;
                    context.set("title", "Pelmora - 智能终端管理");
                    co_return render(ui_dir / "index.html", context);
                }});
    router.add({http::Verb::get, "/terminal/{terminal_type}", nullptr,
                [ui_dir](http::Request& request) -> boost::asio::awaitable<http::Answer> {
                    auto const& type = request.path_param("terminal_type");
                    kainjow::mustache::data context;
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
