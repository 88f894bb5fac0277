/*
 * Answers the endpoints that list sign-ins, end them and hand out socket tickets.
 * add_sign_in_routes binds each handler to its address, and the handlers share the issued_tokens()
 * store, in which caller_token_id picks out the entry of the request's own token. The three that
 * end sign-ins keep one order: change the store, write the log and audit lines, then call
 * announce_tokens_revoked. The announcement has to stay behind the store change, because whoever
 * hears it looks at which tokens still hold.
 */
#include "access/sign_in_routes.hpp"

#include <chrono>

#include "access/auth_answers.hpp"
#include "access/download_tickets.hpp"
#include "access/guards.hpp"
#include "access/issued_tokens.hpp"
#include "access/jwt_secret.hpp"
#include "common/audit_log.hpp"
#include "common/failure_text.hpp"
#include "common/logging.hpp"

namespace access_control {

namespace {

using boost::asio::awaitable;
using common::Json;
using http::Answer;
using http::failure;
using http::Request;

spdlog::logger& auth_log() { return common::logger("pelmora"); }

// `caller` is the id of the token that made the request, so `current` is true just for the entry
// the user is looking from.
Json to_json(IssuedToken const& token, std::string const& caller)
{
    // This id stands for all older sign-ins together, which have no single issue time, so
    // `issued_at` becomes null for it.
    bool const older = token.id == older_sign_ins_id;
    return {{"id", token.id},
            {"issued_at", older ? Json(nullptr) : Json(token.issued_at)},
            {"expires_at", token.expires_at},
            {"address", token.address},
            {"user_agent", token.user_agent},
            {"last_used", token.last_used},
            {"current", token.id == caller},
            {"older", older}};
}

awaitable<Answer> list_sign_ins(Request& request)
{
    auto const caller = caller_token_id(request);
    Json tokens = Json::array();
    for (auto const& token : issued_tokens().in_use(std::chrono::system_clock::now()))
        tokens.push_back(to_json(token, caller));
    Json logins = Json::array();
    // value() with a default turns a field missing from an audit event into an empty string
    // instead of an exception, so one incomplete event does not fail the whole list.
    for (auto& event : audit::recent_events({"login_success", "login_failure"}, recent_login_count))
        logins.push_back(Json{{"time", event.value("time", "")},
                              {"success", event.value("event", "") == "login_success"},
                              {"address", event.value("client", "")},
                              {"detail", event.value("detail", "")}});
    co_return Answer::json(
        Json{{"success", true}, {"tokens", std::move(tokens)}, {"recent_logins", std::move(logins)}});
}

awaitable<Answer> end_sign_in(Request& request)
{
    auto const& id = request.path_param("token_id");
    // An unknown or already ended id leaves here, before the log, the audit line and the
    // announcement, so repeating a request does not disturb the open sockets. The id of the older
    // sign-ins takes the same path as a single token's.
    if (!issued_tokens().revoke(id)) co_return Answer::json(failure("该登录不存在或已退出"));
    auth_log().info("已退出一个登录");
    audit::record("token_revoked", audit::client_of(request.peer), id == older_sign_ins_id ? "较早的登录" : "一个登录");
    announce_tokens_revoked();
    co_return Answer::json(Json{{"success", true}, {"message", "已退出该登录"}});
}

awaitable<Answer> end_other_sign_ins(Request& request)
{
    // The count goes into the log, the audit line and the answer. The announcement follows even
    // when it is 0.
    auto const ended = issued_tokens().revoke_all_except(caller_token_id(request));
    auth_log().info("已退出其他 {} 个登录", ended);
    audit::record("tokens_revoked", audit::client_of(request.peer),
                  "退出其他所有登录: " + std::to_string(ended) + " 个");
    announce_tokens_revoked();
    co_return Answer::json(Json{{"success", true}, {"ended", ended}, {"message", "已退出其他所有登录"}});
}

awaitable<Answer> logout(Request& request)
{
    // Unlike in end_sign_in, the result of revoke is not looked at: logging out answers success
    // whether or not the store still held the token.
    issued_tokens().revoke(caller_token_id(request));
    auth_log().info("用户退出登录");
    audit::record("logout", audit::client_of(request.peer), "");
    announce_tokens_revoked();
    co_return Answer::json(Json{{"success", true}});
}

// A terminal socket's ticket, so that the page's token never travels in a socket address
// (which proxies log).
awaitable<Answer> socket_ticket(Request& request)
{
    // The cast cuts fractions off, so the page is never told a longer time than the ticket has:
    // 1.5 seconds would be given as 1.
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(socket_tickets().lifetime()).count();
    // The ticket is issued for one use and under the caller's token id, which links it to the
    // sign-in that asked for it.
    auto ticket = socket_tickets().issue(socket_ticket_use, caller_token_id(request));
    co_return Answer::json(Json{{"success", true}, {"ticket", std::move(ticket)}, {"expires_in", seconds}});
}

}  // namespace

void add_sign_in_routes(http::Router& router)
{
    using http::Verb;
    add_signed_in_route(router, Verb::get, "/api/auth/sign-ins", list_sign_ins, "读取登录列表失败: {text}");
    // Before the pattern with a parameter, which would take "end-others" for an id.
    add_signed_in_route(router, Verb::post, "/api/auth/sign-ins/end-others", end_other_sign_ins,
                        "退出其他登录失败: {text}");
    // The name in braces is the one end_sign_in gives to path_param, so the two must change
    // together.
    add_signed_in_route(router, Verb::delete_, "/api/auth/sign-ins/{token_id}", end_sign_in, "退出登录失败: {text}");
    add_signed_in_route(router, Verb::post, "/api/auth/logout", logout, "退出登录失败: {text}");
    add_signed_in_route(router, Verb::post, "/api/auth/socket-ticket", socket_ticket,
                        "Unhandled request failure: {text}");
}

}  // namespace access_control
