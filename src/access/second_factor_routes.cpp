/*
 * Serves the second factor's endpoints and the counted code check that they share with other
 * callers. Turning it on or off first passes the password check, then a code, and only then
 * changes the stored state, with refusals and changes going to the audit log. A code check passes
 * two separate limits: the bound on wrong codes, kept by device, and the password throttle, kept
 * by address or device. Both are told the result, so a wrong code counts in each.
 */
#include "access/second_factor_routes.hpp"

#include "access/auth_answers.hpp"
#include "access/auth_manager.hpp"
#include "access/code_guess_limit.hpp"
#include "access/device_cookie.hpp"
#include "access/guards.hpp"
#include "access/jwt_secret.hpp"
#include "access/password_checks.hpp"
#include "access/password_throttle.hpp"
#include "access/second_factor.hpp"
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

awaitable<Answer> second_factor_status(Request&)
{
    bool const enabled = SecondFactor::is_enabled();
    co_return Answer::json(
        Json{{"success", true}, {"enabled", enabled}, {"recovery_codes_left", SecondFactor::recovery_codes_left()}});
}

// A token alone changes no sign-in method: each change asks for the current password.
awaitable<Answer> begin_setup(Request& request)
{
    auto const body = object_body(request);
    // Tested before the password, so a request that cannot succeed costs no bcrypt run and no
    // throttle check.
    if (SecondFactor::is_enabled()) co_return Answer::json(failure("两步验证已开启"));
    if (auto refusal = co_await refuse_wrong_password(request, text_member(body, "password"))) {
        audit::record("second_factor_setup_refused", audit::client_of(request.peer), "密码错误");
        co_return *refusal;
    }
    auto setup = SecondFactor::begin_setup();
    auth_log().info("开始设置两步验证");
    co_return Answer::json(
        Json{{"success", true}, {"secret", setup.key_text}, {"otpauth_url", setup.address}, {"qr_svg", setup.qr_svg}});
}

awaitable<Answer> enable(Request& request)
{
    auto const body = object_body(request);
    auto const code = text_member(body, "code");
    // An empty code is refused here, before a password check is spent on it.
    if (code.empty()) co_return Answer::json(failure(code_required_text));
    if (SecondFactor::is_enabled()) co_return Answer::json(failure("两步验证已开启"));
    auto const client = audit::client_of(request.peer);
    if (auto refusal = co_await refuse_wrong_password(request, text_member(body, "password"))) {
        audit::record("second_factor_enable_failure", client, "密码错误");
        co_return *refusal;
    }
    // Reached only after the password held. On a wrong code the waiting key stays stored, so the
    // user can try the next code without a new setup.
    auto codes = SecondFactor::confirm_setup(code);
    if (!codes) {
        audit::record("second_factor_enable_failure", client, wrong_code_text);
        co_return Answer::json(failure(wrong_code_text));
    }
    auth_log().info("两步验证已开启");
    audit::record("second_factor_enabled", client, "");

    // Tokens signed in with the password alone end; this page gets a new one.
    try {
        // By now the second factor is on and its recovery codes exist in plain form only in this
        // function. A failure to renew is therefore logged and not passed on; otherwise the answer
        // carrying the codes would be lost.
        renew_jwt_secret();
        audit::record("tokens_revoked", client, "开启两步验证后，之前签发的令牌和已打开的终端连接均已失效");
    } catch (std::exception const& e) {
        auth_log().error("更新JWT密钥失败，旧令牌仍然有效: {}", common::failure_text(e));
    }
    // Must come after the renewal: a token made before it would be signed with the old secret and
    // end with the others.
    auto token = AuthManager::generate_token(origin_of(request));
    // The new secret ended the earlier device cookies: this browser gets a new one.
    co_return with_device_cookie(Answer::json(
        Json{{"success", true}, {"message", "两步验证已开启"}, {"recovery_codes", *codes}, {"token", token}}));
}

awaitable<Answer> disable(Request& request)
{
    auto const body = object_body(request);
    auto const code = text_member(body, "code");
    if (!SecondFactor::is_enabled()) co_return Answer::json(failure("两步验证未开启"));
    auto const client = audit::client_of(request.peer);
    if (code.empty()) co_return code_required();
    // The password comes first because checking a code uses it up: with a wrong password, a
    // recovery code typed here remains valid. This check has ended in the throttle before the
    // code's own check begins, so the two do not overlap.
    if (auto refusal = co_await refuse_wrong_password(request, text_member(body, "password"))) {
        audit::record("second_factor_disable_failure", client, "密码错误");
        co_return *refusal;
    }
    if (auto refusal = refuse_wrong_code(client, code, device_of(request))) {
        audit::record("second_factor_disable_failure", client, wrong_code_text);
        co_return *refusal;
    }
    SecondFactor::turn_off();
    auth_log().warn("两步验证已关闭");
    audit::record("second_factor_disabled", client, "");
    co_return Answer::json(Json{{"success", true}, {"message", "两步验证已关闭"}});
}

}  // namespace

// One object for all callers, so wrong codes add up wherever they are typed. A second instance
// would give guesses a fresh budget.
CodeGuessLimit& code_guess_limit()
{
    static CodeGuessLimit limit;
    return limit;
}

std::optional<http::Answer> refuse_held_back_code(std::string const& device, std::string_view code)
{
    auto& limit = code_guess_limit();
    // The wait is tested before the lock and holds back recovery codes too. Once it is over, a
    // locked device is refused only text shaped like an app code, so a recovery code still gets
    // through.
    if (auto wait = limit.wait(device); wait.count() > 0)
        return too_many(wait, "两步验证码错误次数过多，请 " + std::to_string(wait.count()) + " 秒后再试");
    if (limit.locked(device) && SecondFactor::is_app_code(code))
        return code_refusal("两步验证码错误次数过多，验证码已停用，请使用恢复码");
    return std::nullopt;
}

// Calls check_code() first, and an exception from it leaves the bound untouched. A recovery code
// counts as a success just as an app code does, so it also clears the way after a lock.
CodeCheck check_code_counted(std::string const& address, std::string const& device, std::string_view code)
{
    auto const check = SecondFactor::check_code(code);
    auto& limit = code_guess_limit();
    if (check != CodeCheck::wrong) {
        limit.note_success(device);
        return check;
    }
    auto const failures = limit.note_failure(device);
    auto const count = std::to_string(failures);
    // Tested before the hold, so the failure that reaches the bound is recorded as a lock and not
    // as one more wait.
    if (failures == CodeGuessLimit::most_failures) {
        auth_log().warn("两步验证码连续错误 {} 次，验证码已停用，只接受恢复码", failures);
        audit::record("second_factor_locked", address,
                      "连续 " + count + " 次两步验证码错误，验证码已停用，只接受恢复码");
    } else if (failures >= CodeGuessLimit::free_failures) {
        // Read after note_failure(), so the logged time includes the failure just counted.
        auto const wait = std::to_string(limit.wait(device).count());
        auth_log().warn("两步验证码连续错误 {} 次，{} 秒内不再检查", failures, wait);
        audit::record("second_factor_held_back", address, "连续 " + count + " 次两步验证码错误，等待 " + wait + " 秒");
    }
    return check;
}

std::optional<http::Answer> refuse_wrong_code(std::string const& address, std::string_view code,
                                              std::string const& device)
{
    if (code.empty()) return code_required();
    // Comes before begin(), so a held-back code takes no check from the throttle. Every attempt
    // that begin() lets through is closed by one end() below.
    if (auto refusal = refuse_held_back_code(device, code)) return refusal;
    auto& throttle = password_throttle();
    if (auto wait = throttle.begin(address, device); wait.count() > 0)
        return too_many(wait, "验证失败次数过多，请 " + std::to_string(wait.count()) + " 秒后再试");
    CodeCheck check = CodeCheck::wrong;
    try {
        check = check_code_counted(address, device, code);
    } catch (...) {
        // The code was not judged, so the attempt is closed without a failure and the exception
        // goes on to the caller.
        throttle.end(address, std::nullopt, device);
        throw;
    }
    // Accepted app codes and used recovery codes both count as a match, which clears the
    // throttle's failures for this address or device.
    throttle.end(address, check != CodeCheck::wrong, device);
    if (check == CodeCheck::wrong) return wrong_code();
    if (check == CodeCheck::recovery_code_used) audit::record("recovery_code_used", address, "");
    return std::nullopt;
}

void add_second_factor_routes(http::Router& router)
{
    using http::Verb;
    add_signed_in_route(router, Verb::get, "/api/auth/second-factor", second_factor_status,
                        "读取两步验证状态失败: {text}");
    add_signed_in_route(router, Verb::post, "/api/auth/second-factor/setup", begin_setup,
                        "开始设置两步验证失败: {text}");
    add_signed_in_route(router, Verb::post, "/api/auth/second-factor/enable", enable, "开启两步验证失败: {text}");
    add_signed_in_route(router, Verb::post, "/api/auth/second-factor/disable", disable, "关闭两步验证失败: {text}");
}

}  // namespace access_control
