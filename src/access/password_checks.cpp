/*
 * Re-checks the administrator's password for requests that must prove it again. An attempt first
 * asks the shared throttle for a check, then runs bcrypt on its own pool, and hands the result
 * back to the throttle before the answer is chosen.
 */
#include "access/password_checks.hpp"

#include "access/auth_answers.hpp"
#include "access/auth_manager.hpp"
#include "access/device_cookie.hpp"
#include "access/password_throttle.hpp"
#include "common/audit_log.hpp"

namespace access_control {

boost::asio::thread_pool& bcrypt_pool()
{
    static boost::asio::thread_pool pool(bcrypt_threads);
    return pool;
}

unsigned& bcrypt_jobs()
{
    static unsigned jobs = 0;
    return jobs;
}

http::Answer busy() { return too_many(std::chrono::seconds(1), "服务器繁忙，请稍后再试"); }

boost::asio::awaitable<std::optional<http::Answer>> refuse_wrong_password(http::Request const& request,
                                                                          std::string password)
{
    if (password.empty()) co_return http::Answer::json(http::failure("请输入当前密码"));
    auto const address = audit::client_of(request.peer);
    auto const device = device_of(request);
    auto& throttle = password_throttle();
    if (auto wait = throttle.begin(address, device); wait.count() > 0)
        co_return too_many(wait, "密码错误次数过多，请 " + std::to_string(wait.count()) + " 秒后再试");
    std::optional<bool> matched;
    try {
        auto verify = [password = std::move(password)] { return AuthManager::verify_password(password); };
        matched = co_await on_bcrypt_pool(std::move(verify));
    } catch (...) {
        // An exception says nothing about the password, so nullopt ends the attempt without
        // counting a failure; left open, it would stay in flight and keep counting against this
        // client.
        throttle.end(address, std::nullopt, device);
        throw;
    }
    // A full queue also leaves matched empty, so being busy adds no failure.
    throttle.end(address, matched, device);
    if (!matched) co_return busy();
    if (!*matched) co_return http::Answer::json(http::failure("密码错误"));
    co_return std::nullopt;
}

}  // namespace access_control
