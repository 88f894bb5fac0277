#include "access/auth_routes.hpp"

#include <mutex>
#include <stdexcept>
#include <string>

#include "access/auth_manager.hpp"
#include "access/failure_text.hpp"
#include "access/guards.hpp"
#include "common/json_file.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "programs/worker_pool.hpp"

namespace access_control {

namespace {

using boost::asio::awaitable;
using common::Json;
using http::Answer;
using http::Request;

spdlog::logger& auth_log() { return common::logger("pelmora"); }

// bcrypt runs on the worker pool, so the loop no longer makes setup and change atomic:
// this lock keeps "check, then write" of the auth file in one piece.
std::mutex& auth_file_lock()
{
    static std::mutex lock;
    return lock;
}

// The endpoints read their body themselves: anything but a JSON object is a failure.
Json object_body(Request const& request)
{
    auto body = Json::parse(request.body);
    if (!body.is_object()) throw std::runtime_error("request body is not a JSON object");
    return body;
}

// A missing member reads as empty text; a member of another type is a failure.
std::string text_member(Json const& body, char const* name)
{
    auto member = body.find(name);
    if (member == body.end()) return {};
    if (!member->is_string()) throw std::runtime_error(std::string("member ") + name + " is not a string");
    return member->get<std::string>();
}

Answer failure(char const* text) { return Answer::json(Json{{"success", false}, {"error", text}}); }

awaitable<Answer> check_auth_status(Request&)
{
    try {
        bool const needs_setup = !AuthManager::check_password_exists();
        auth_log().info("检查认证状态: 需要设置密码={}", common::bool_text(needs_setup));
        co_return Answer::json(Json{{"success", true}, {"needs_setup", needs_setup}});
    } catch (std::exception const& e) {
        auth_log().error("检查认证状态失败: {}", failure_text(e));
        co_return failure("服务器错误");
    }
}

enum class SetupOutcome { created, already_set, failed };

awaitable<Answer> setup_password(Request& request)
{
    try {
        auto password = text_member(object_body(request), "password");
        if (common::utf8_length(password) < min_password_length) co_return failure("密码长度至少6位");

        auto create = [password = std::move(password)] {
            std::lock_guard lock(auth_file_lock());
            if (AuthManager::check_password_exists()) return SetupOutcome::already_set;
            return AuthManager::create_password(password) ? SetupOutcome::created : SetupOutcome::failed;
        };
        auto outcome = co_await programs::on_worker(std::move(create));
        if (outcome == SetupOutcome::already_set) co_return failure("密码已设置");
        if (outcome == SetupOutcome::failed) co_return failure("密码设置失败");

        auto token = AuthManager::generate_token();
        auth_log().info("密码设置成功");
        co_return Answer::json(Json{{"success", true}, {"token", token}});
    } catch (std::exception const& e) {
        auth_log().error("设置密码失败: {}", failure_text(e));
        co_return failure("服务器错误");
    }
}

awaitable<Answer> login(Request& request)
{
    try {
        auto password = text_member(object_body(request), "password");
        if (!AuthManager::check_password_exists()) {
            auth_log().warn("用户尝试登录但密码未设置");
            co_return failure("管理员密码未设置，请在应用设置中创建密码");
        }

        auto verify = [password = std::move(password)] { return AuthManager::verify_password(password); };
        bool const matches = co_await programs::on_worker(std::move(verify));
        if (!matches) {
            auth_log().warn("用户登录失败：密码错误");
            co_return failure("密码错误");
        }

        auto token = AuthManager::generate_token();
        auth_log().info("用户登录成功");
        co_return Answer::json(Json{{"success", true}, {"token", token}});
    } catch (std::exception const& e) {
        auth_log().error("登录验证失败: {}", failure_text(e));
        co_return failure("服务器错误");
    }
}

awaitable<Answer> validate_session(Request& request)
{
    try {
        auto token = text_member(object_body(request), "token");
        auth_log().info("开始验证会话令牌: token存在={}, 长度={}", common::bool_text(!token.empty()),
                        common::utf8_length(token));
        if (token.empty()) {
            auth_log().warn("验证会话失败: 未提供令牌");
            co_return Answer::json(Json{{"success", true}, {"valid", false}});
        }

        bool const valid = AuthManager::validate_token(token);
        auth_log().info("令牌验证结果: valid={}", common::bool_text(valid));
        co_return Answer::json(Json{{"success", true}, {"valid", valid}});
    } catch (std::exception const& e) {
        auth_log().error("验证会话失败: {}", failure_text(e));
        auth_log().error("异常详情: {}: {}", failure_kind(e), failure_text(e));
        co_return failure("服务器错误");
    }
}

awaitable<Answer> change_password(Request& request)
{
    try {
        // The token comes first: without one the body is never read.
        if (auto refusal = change_password_refusal(request)) co_return std::move(*refusal);

        auto body = object_body(request);
        auto old_password = text_member(body, "old_password");
        auto new_password = text_member(body, "new_password");
        if (old_password.empty() || new_password.empty()) co_return failure("原密码和新密码不能为空");
        if (common::utf8_length(new_password) < min_password_length) co_return failure("新密码长度至少6位");

        auto change = [old_password = std::move(old_password), new_password = std::move(new_password)] {
            std::lock_guard lock(auth_file_lock());
            return AuthManager::change_password(old_password, new_password);
        };
        bool const changed = co_await programs::on_worker(std::move(change));
        if (!changed) co_return failure("原密码错误或密码修改失败");

        auto token = AuthManager::generate_token();
        auth_log().info("密码修改成功");
        co_return Answer::json(Json{{"success", true}, {"message", "密码修改成功"}, {"token", token}});
    } catch (std::exception const& e) {
        auth_log().error("修改密码失败: {}", failure_text(e));
        co_return failure("服务器错误");
    }
}

}  // namespace

void add_auth_routes(http::Router& router)
{
    using http::Verb;
    router.add({Verb::get, "/api/auth/check", {}, check_auth_status});
    router.add({Verb::post, "/api/auth/setup", {}, setup_password});
    router.add({Verb::post, "/api/auth/login", {}, login});
    router.add({Verb::post, "/api/auth/validate", {}, validate_session});
    router.add({Verb::post, "/api/auth/change-password", {}, change_password});
}

}  // namespace access_control
