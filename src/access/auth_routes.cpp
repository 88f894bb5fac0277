/*
 * Answers the requests for authentication status, first setup, login, token validation and
 * password change. Handlers refuse what they can on the loop and send the bcrypt work to a pool,
 * whose empty result is answered with busy(). Login and password change draw on one throttle: a
 * begin that lets an attempt in must be matched by one end on every path. Setup and change hold
 * the auth file lock inside the pool job, around both check and write. The three that succeed in
 * signing a browser in finish with a new token and a device cookie.
 */
#include "access/auth_routes.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "access/auth_answers.hpp"
#include "access/auth_manager.hpp"
#include "access/code_guess_limit.hpp"
#include "access/device_cookie.hpp"
#include "access/guards.hpp"
#include "access/jwt_secret.hpp"
#include "access/password_checks.hpp"
#include "access/password_throttle.hpp"
#include "access/second_factor.hpp"
#include "access/second_factor_routes.hpp"
#include "access/setup_code.hpp"
#include "access/sign_in_routes.hpp"
#include "common/audit_log.hpp"
#include "common/failure_text.hpp"
#include "common/json_file.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"

namespace access_control {

namespace {

using boost::asio::awaitable;
using common::Json;
using http::Answer;
using http::failure;
using http::Request;

spdlog::logger& auth_log() { return common::logger("pelmora"); }

// bcrypt runs on a pool of threads, so the loop no longer makes setup and change atomic:
// this lock keeps "check, then write" of the auth file in one piece.
std::mutex& auth_file_lock() { return AuthManager::file_lock(); }

constexpr char const* unreadable_auth_file = "认证文件无法读取，未做任何更改，请检查数据目录";

awaitable<Answer> check_auth_status(Request& request)
{
    bool needs_setup = false;
    try {
        // A file without a usable hash counts as needing setup as well, since create_password can
        // move it aside.
        needs_setup = AuthManager::password_state() != PasswordState::set;
    } catch (common::FileError const& e) {
        auth_log().error("检查认证状态失败: {}", e.what());
        // An unreadable file gets a failure instead of needs_setup, so the page is not told to
        // offer a first password over one that may exist.
        co_return Answer::json(failure(unreadable_auth_file));
    }
    common::unauthenticated(auth_log()).info("检查认证状态: 需要设置密码={}", common::bool_text(needs_setup));
    // A setup code is asked for only while setup is still open; once a password is set this is
    // false for every address.
    bool const needs_code = needs_setup && setup_code_needed(audit::client_of(request.peer));
    co_return Answer::json(Json{{"success", true}, {"needs_setup", needs_setup}, {"needs_setup_code", needs_code}});
}

// What the setup job brings back from the pool thread; the coroutine turns it into an answer once
// it is back from the wait.
enum class SetupOutcome { created, already_set, unreadable, failed };

awaitable<Answer> setup_password(Request& request)
{
    auto const body = object_body(request);
    auto password = text_member(body, "password");
    // create_password does not test the length, so this line is what holds the minimum for a first
    // password. It counts characters, not bytes: six three-byte characters pass.
    if (common::utf8_length(password) < min_password_length) co_return Answer::json(failure("密码长度至少6位"));
    // From afar, the code of the start-up log line shows that the caller can read it.
    auto const address = audit::client_of(request.peer);
    // With a password already set, or a file that cannot be read, the code is skipped and the job
    // below gives the real reason for refusing.
    if (setup_code_needed(address) && !AuthManager::check_password_exists()) {
        auto const code = text_member(body, "setup_code");
        if (code.empty()) co_return Answer::json(failure("请输入首次设置码"));
        if (!setup_code_matches(code)) {
            common::unauthenticated(auth_log()).warn("设置密码被拒绝：首次设置码错误: {}", address);
            audit::record("setup_failure", address, "首次设置码错误");
            co_return Answer::json(failure("首次设置码错误"));
        }
    }

    // The closure owns the password, because it runs on another thread while this coroutine is
    // suspended.
    auto create = [password = std::move(password)] {
        std::lock_guard lock(auth_file_lock());
        try {
            // Asked again under the lock, since the file may have changed while the job waited. Of
            // two setups sent together, the second finds the state set here and gets already_set
            // instead of overwriting the first.
            if (AuthManager::password_state() == PasswordState::set) return SetupOutcome::already_set;
        } catch (common::FileError const& e) {
            auth_log().error("设置密码被拒绝，认证文件无法读取: {}", e.what());
            return SetupOutcome::unreadable;
        }
        try {
            AuthManager::create_password(password);
            return SetupOutcome::created;
        } catch (http::ApiError const&) {
            return SetupOutcome::failed;  // logged by the store
        }
    };
    auto outcome = co_await on_bcrypt_pool(std::move(create));
    if (!outcome) co_return busy();
    if (*outcome == SetupOutcome::already_set) co_return Answer::json(failure("密码已设置"));
    if (*outcome == SetupOutcome::unreadable) co_return Answer::json(failure(unreadable_auth_file));
    if (*outcome == SetupOutcome::failed) co_return Answer::json(failure("密码设置失败"));

    // Dropped only once the password is stored; after a failed attempt the same code can be used
    // again.
    forget_setup_code();
    auto token = AuthManager::generate_token(origin_of(request));
    auth_log().info("密码设置成功");
    audit::record("setup", address, "管理员密码已设置");
    co_return with_device_cookie(Answer::json(Json{{"success", true}, {"token", token}}));
}

// Before the code of a login is checked: nullopt when it may be, else the answer.
std::optional<Answer> refuse_code_at_login(std::string const& device, std::string const& code)
{
    // Comes before the held-back test, so a login without a code is asked for one even while this
    // device has to wait.
    if (code.empty()) {
        common::unauthenticated(auth_log()).info("用户登录需要两步验证码");
        return code_required();
    }
    return refuse_held_back_code(device, code);
}

// With the second factor on, a right password alone is not enough: the answer asks for
// the code (`needs_code`), and the page sends the password again with it. A browser with a
// device cookie is throttled on its own failures only (password_throttle.hpp).
awaitable<Answer> login(Request& request)
{
    auto const address = audit::client_of(request.peer);
    auto const device = device_of(request);
    auto const body = object_body(request);
    auto password = text_member(body, "password");
    auto const code = text_member(body, "code");
    // Tested before the throttle, so an attempt made while no password exists uses up none of the
    // caller's budget.
    if (!AuthManager::check_password_exists()) {
        common::unauthenticated(auth_log()).warn("用户尝试登录但密码未设置");
        co_return Answer::json(failure("管理员密码未设置，请在应用设置中创建密码"));
    }
    auto& throttle = password_throttle();
    // A positive wait means the attempt was not let in, so this path returns without end. A wait
    // of zero opens a check that has to be closed.
    if (auto wait = throttle.begin(address, device); wait.count() > 0) {
        common::unauthenticated(auth_log()).warn("登录尝试过于频繁: {}", address);
        co_return too_many(wait, "登录失败次数过多，请 " + std::to_string(wait.count()) + " 秒后再试");
    }

    // Every path below ends the throttle's check exactly once. A missing code counts as
    // neither success nor failure: it must not forget earlier wrong codes.
    std::optional<bool> passed;
    // Stays empty until a code has really been checked, which later tells a wrong code from a
    // wrong password.
    std::optional<CodeCheck> code_check;
    try {
        auto verify = [password = std::move(password)] { return AuthManager::verify_password(password); };
        passed = co_await on_bcrypt_pool(std::move(verify));
        // The second factor comes into play only after a right password, so the answer to a wrong
        // one does not show whether a code would be needed.
        if (passed && *passed && SecondFactor::is_enabled()) {
            if (auto refusal = refuse_code_at_login(device, code)) {
                throttle.end(address, std::nullopt, device);
                co_return *refusal;
            }
            code_check = check_code_counted(address, device, code);
            // Every result but wrong lets the login through, a used recovery code included.
            passed = *code_check != CodeCheck::wrong;
        }
    } catch (...) {
        // Closes the check as neither success nor failure before the error travels on; otherwise
        // the attempt would stay open in the throttle.
        throttle.end(address, std::nullopt, device);
        throw;
    }
    // The three states go through as they are: true for a sign-in, false for a wrong password or
    // code, empty when the pool took no job.
    throttle.end(address, passed, device);
    if (!passed) co_return busy();
    if (!*passed) {
        if (code_check) {
            common::unauthenticated(auth_log()).warn("用户登录失败：两步验证码错误");
            audit::record("login_failure", address, wrong_code_text);
            co_return wrong_code();
        }
        common::unauthenticated(auth_log()).warn("用户登录失败：密码错误");
        audit::record("login_failure", address, "密码错误");
        co_return Answer::json(failure("密码错误"));
    }

    auto const user_agent = request.header("User-Agent").value_or("");
    auto token = AuthManager::generate_token({address, user_agent});
    auth_log().info("用户登录成功");
    // Using up a recovery code leaves fewer for later, so it gets its own warning and audit entry
    // beside the login's.
    if (code_check == CodeCheck::recovery_code_used) {
        auth_log().warn("使用恢复码登录，剩余 {} 个", SecondFactor::recovery_codes_left());
        audit::record("recovery_code_used", address,
                      "剩余 " + std::to_string(SecondFactor::recovery_codes_left()) + " 个恢复码");
    }
    audit::record("login_success", address, user_agent);
    co_return with_device_cookie(Answer::json(Json{{"success", true}, {"token", token}}));
}

awaitable<Answer> validate_session(Request& request)
{
    auto token = text_member(object_body(request), "token");
    common::unauthenticated(auth_log())
        .info("开始验证会话令牌: token存在={}, 长度={}", common::bool_text(!token.empty()), common::utf8_length(token));
    if (token.empty()) {
        common::unauthenticated(auth_log()).warn("验证会话失败: 未提供令牌");
        // success says that the question was answered, valid is the answer; a missing token is
        // therefore not a failure.
        co_return Answer::json(Json{{"success", true}, {"valid", false}});
    }

    bool const valid = AuthManager::validate_token(token);
    common::unauthenticated(auth_log()).info("令牌验证结果: valid={}", common::bool_text(valid));
    co_return Answer::json(Json{{"success", true}, {"valid", valid}});
}

awaitable<Answer> change_password(Request& request)
{
    auto body = object_body(request);
    auto old_password = text_member(body, "old_password");
    auto new_password = text_member(body, "new_password");
    // Both form checks come before throttle.begin, so an incomplete request costs no attempt.
    if (old_password.empty() || new_password.empty()) co_return Answer::json(failure("原密码和新密码不能为空"));
    // AuthManager tests the length again, but only after a bcrypt check of the old password;
    // refusing here saves that work.
    if (common::utf8_length(new_password) < min_password_length) co_return Answer::json(failure("新密码长度至少6位"));

    // The old password is checked under the sign-in's budget: a token alone must not make
    // this route a way to guess it.
    auto const client = audit::client_of(request.peer);
    auto const device = device_of(request);
    auto& throttle = password_throttle();
    if (auto wait = throttle.begin(client, device); wait.count() > 0) {
        common::unauthenticated(auth_log()).warn("修改密码尝试过于频繁: {}", client);
        co_return too_many(wait, "原密码错误次数过多，请 " + std::to_string(wait.count()) + " 秒后再试");
    }
    enum class Outcome { changed, wrong_password, failed };
    auto change = [old_password = std::move(old_password), new_password = std::move(new_password)] {
        // Covers the check of the old password and the write together. Of two changes that start
        // from the same old password, the second is checked against the hash the first one wrote
        // and is refused.
        std::lock_guard lock(auth_file_lock());
        try {
            AuthManager::change_password(old_password, new_password);
            return Outcome::changed;
        } catch (http::ApiError const& refused) {
            // Logged by the store; 403 is the wrong old password.
            return refused.status == 403 ? Outcome::wrong_password : Outcome::failed;
        }
    };
    std::optional<Outcome> outcome;
    try {
        outcome = co_await on_bcrypt_pool(std::move(change));
    } catch (...) {
        // As in login, an exception still has to close the check, and counts for neither side.
        throttle.end(client, std::nullopt, device);
        throw;
    }
    // A change counts as success and a wrong old password as failure. A job that failed otherwise,
    // say on a write error, or never ran gives nullopt, so the caller is not charged for the
    // server's trouble.
    throttle.end(client,
                 outcome && *outcome != Outcome::failed ? std::optional(*outcome == Outcome::changed) : std::nullopt,
                 device);
    if (!outcome) co_return busy();
    // The caller gets one text for both cases; the log lines of AuthManager tell them apart.
    if (*outcome != Outcome::changed) {
        audit::record("password_change_failure", client, "原密码错误或密码修改失败");
        co_return Answer::json(failure("原密码错误或密码修改失败"));
    }
    audit::record("password_change", client, "");

    // Tokens signed before the change are refused from now on.
    try {
        // Has to run before generate_token below, or the new token would be signed with the secret
        // being retired. The new password is already stored at this point, so a failure is only
        // logged and the change still stands.
        renew_jwt_secret();
        audit::record("tokens_revoked", client, "密码修改后，之前签发的令牌和已打开的终端连接均已失效");
    } catch (std::exception const& e) {
        auth_log().error("更新JWT密钥失败，旧令牌仍然有效: {}", common::failure_text(e));
    }

    // The new secret ended the device cookies too: this browser gets a new one.
    auto token = AuthManager::generate_token(origin_of(request));
    auth_log().info("密码修改成功");
    co_return with_device_cookie(Answer::json(Json{{"success", true}, {"message", "密码修改成功"}, {"token", token}}));
}

}  // namespace

void add_auth_routes(http::Router& router)
{
    using http::Verb;
    // The empty third argument leaves the route without a guard, as for setup, login and validate:
    // their callers may have no token yet, and validate takes its token from the body.
    router.add_with_success_flag(Verb::get, "/api/auth/check", {}, check_auth_status,
                                 auth_failure("检查认证状态失败: {text}"));
    router.add_with_success_flag(Verb::post, "/api/auth/setup", {}, setup_password,
                                 auth_failure("设置密码失败: {text}"));
    router.add_with_success_flag(Verb::post, "/api/auth/login", {}, login, auth_failure("登录验证失败: {text}"));
    auto validate_failure = auth_failure("验证会话失败: {text}");
    validate_failure.lines.push_back("异常详情: {kind}: {text}");
    router.add_with_success_flag(Verb::post, "/api/auth/validate", {}, validate_session, validate_failure);
    // The token check is the route's guard: without a valid token the body is never read.
    router.add_with_success_flag(Verb::post, "/api/auth/change-password", change_password_refusal, change_password,
                                 auth_failure("修改密码失败: {text}"));
    add_second_factor_routes(router);
    add_sign_in_routes(router);
}

}  // namespace access_control
