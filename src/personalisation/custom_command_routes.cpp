/*
 * Translates HTTP requests into calls on the custom command store and wraps the results in one
 * answer shape. Handlers that take a body parse it before calling the store, and errors thrown by
 * the store pass through untouched. The three changing routes are wrapped in after_restore;
 * listing is not.
 */
#include "personalisation/custom_command_routes.hpp"

#include "common/restore_gate.hpp"
#include "personalisation/custom_command_store.hpp"

namespace personalisation {

namespace {

using boost::asio::awaitable;
using common::Json;
using http::Answer;
using http::Request;
using http::Verb;

// Both "command" and "commands" are present in each answer; the one that does not apply is null.
Answer command_answer(std::string const& message, Json command, Json commands)
{
    Json body;
    body["success"] = true;
    body["message"] = message;
    body["command"] = std::move(command);
    body["commands"] = std::move(commands);
    return Answer::json(body);
}

CustomCommand parse_command_body(Request const& request)
{
    try {
        return custom_command_from_json(request.json_body());
    } catch (std::invalid_argument const& e) {
        // Reports a missing or wrongly typed field as a body error, keeping the text that names
        // it.
        throw http::BodyMismatch(e.what());
    }
}

awaitable<Answer> list_commands(Request&)
{
    Json listed = Json::array();
    for (auto const& command : get_commands()) listed.push_back(to_json(command));
    co_return command_answer("加载成功", nullptr, std::move(listed));
}

awaitable<Answer> create_command_route(Request& request)
{
    auto command = parse_command_body(request);
    auto created = create_command(std::move(command));
    co_return command_answer("创建成功", to_json(created), nullptr);
}

awaitable<Answer> update_command_route(Request& request)
{
    // Parsed before the store is asked, so a bad body is reported even when the id is unknown.
    auto command = parse_command_body(request);
    auto const& command_id = request.path_param("command_id");
    // The id from the path decides; update_command overwrites an id sent in the body.
    auto updated = update_command(command_id, std::move(command));
    co_return command_answer("更新成功", to_json(updated), nullptr);
}

awaitable<Answer> delete_command_route(Request& request)
{
    auto const& command_id = request.path_param("command_id");
    delete_command(command_id);
    co_return command_answer("删除成功", nullptr, nullptr);
}

}  // namespace

void add_custom_command_routes(http::Router& router, http::Guard command_guard)
{
    router.add({Verb::get, "/api/custom-commands", command_guard, list_commands});
    router.add({Verb::post, "/api/custom-commands", command_guard, common::after_restore(create_command_route)});
    router.add(
        {Verb::put, "/api/custom-commands/{command_id}", command_guard, common::after_restore(update_command_route)});
    // Last use of the guard, hence the move; the routes above hold copies.
    router.add({Verb::delete_, "/api/custom-commands/{command_id}", std::move(command_guard),
                common::after_restore(delete_command_route)});
}

}  // namespace personalisation
