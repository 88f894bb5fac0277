/*
 * Connects the theme endpoints to the theme store and passes the same guard on to the background
 * image routes. Handlers work on a settings value and answer with a message plus the settings now
 * in force, while store failures pass through as exceptions.
 */
#include "personalisation/theme_routes.hpp"

#include "common/restore_gate.hpp"
#include "personalisation/background_routes.hpp"
#include "personalisation/theme_store.hpp"

namespace personalisation {

namespace {

using boost::asio::awaitable;
using common::Json;
using http::Answer;
using http::Request;
using http::Verb;

Answer theme_answer(std::string const& message, ThemeSettings const& settings)
{
    Json body;
    body["success"] = true;
    body["message"] = message;
    body["data"] = to_json(settings);
    return Answer::json(body);
}

// Turns the store's std::invalid_argument into the HTTP layer's BodyMismatch and keeps the text
// that names the field.
ThemeSettings parse_theme_body(Request const& request)
{
    try {
        return theme_settings_from_json(request.json_body());
    } catch (std::invalid_argument const& e) {
        throw http::BodyMismatch(e.what());
    }
}

awaitable<Answer> save_theme(Request& request)
{
    auto settings = parse_theme_body(request);
    // Written before the clean-up: if the write throws, no image is deleted and the old settings
    // keep theirs.
    write_theme_settings(settings);
    _cleanup_unused_backgrounds(settings);
    co_return theme_answer("主题保存成功", settings);
}

awaitable<Answer> load_theme_route(Request&)
{
    auto loaded = load_theme();
    co_return theme_answer(loaded.message, loaded.settings);
}

awaitable<Answer> reset_theme_route(Request&)
{
    reset_theme();
    co_return theme_answer("主题重置成功", ThemeSettings{});
}

}  // namespace

void add_theme_routes(http::Router& router, http::Guard theme_guard)
{
    router.add({Verb::post, "/api/theme/save", theme_guard, common::after_restore(save_theme)});
    router.add({Verb::get, "/api/theme/load", {}, load_theme_route});
    router.add({Verb::delete_, "/api/theme/reset", theme_guard, common::after_restore(reset_theme_route)});
    // The last use of the guard, so it is moved; the routes above took copies.
    add_background_routes(router, std::move(theme_guard));
}

}  // namespace personalisation
