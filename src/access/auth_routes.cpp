#include "access/auth_routes.hpp"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <map>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "access/auth_manager.hpp"
#include "access/failure_text.hpp"
#include "access/guards.hpp"
#include "access/jwt_secret.hpp"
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

// bcrypt runs on a pool of threads, so the loop no longer makes setup and change atomic:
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

Answer failure(std::string const& text) { return Answer::json(Json{{"success", false}, {"error", text}}); }

Answer too_many(std::chrono::seconds wait, std::string const& text)
{
    auto answer = Answer::json(Json{{"success", false}, {"error", text}}, 429);
    answer.headers.emplace_back("Retry-After", std::to_string(wait.count()));
    return answer;
}

// bcrypt takes a fraction of a second of CPU by design. It runs on a pool of its own with
// a bounded queue, so a flood of logins cannot hold up the tmux, tar and SSH work of the
// shared worker pool, nor pile up without end.
constexpr unsigned bcrypt_threads = 2;
constexpr unsigned bcrypt_queue_limit = 16;
unsigned bcrypt_jobs = 0;   // loop thread only

boost::asio::thread_pool& bcrypt_pool()
{
    static boost::asio::thread_pool pool(bcrypt_threads);
    return pool;
}

template <class Function>
awaitable<std::optional<std::invoke_result_t<Function>>> on_bcrypt_pool(Function work)
{
    if (bcrypt_jobs >= bcrypt_queue_limit) co_return std::nullopt;
    ++bcrypt_jobs;
    struct Done {
        ~Done() { --bcrypt_jobs; }
    } done;
    co_return co_await programs::on_pool(bcrypt_pool(), std::move(work));
}

Answer busy() { return too_many(std::chrono::seconds(1), "服务器繁忙，请稍后再试"); }

// Failed logins per client address: after a few, each further failure doubles the wait
// before the next attempt, up to a minute. A success forgets the address. Loop thread only.
class LoginThrottle {
public:
    static constexpr unsigned free_failures = 5;
    static constexpr std::chrono::seconds longest_wait{60};

    // The time left before this address may try again; zero when it may.
    std::chrono::seconds wait_for(std::string const& address) const
    {
        auto entry = entries_.find(address);
        if (entry == entries_.end()) return std::chrono::seconds(0);
        auto left = entry->second.blocked_until - Clock::now();
        if (left <= Clock::duration::zero()) return std::chrono::seconds(0);
        return std::chrono::ceil<std::chrono::seconds>(left);
    }

    void failed(std::string const& address)
    {
        if (entries_.size() >= 4096) forget_idle();
        auto& entry = entries_[address];
        ++entry.failures;
        if (entry.failures < free_failures) return;
        auto const doublings = std::min(entry.failures - free_failures, 6u);
        entry.blocked_until = Clock::now() + std::min(std::chrono::seconds(1u << doublings), longest_wait);
    }

    void succeeded(std::string const& address) { entries_.erase(address); }

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        unsigned failures = 0;
        Clock::time_point blocked_until{};
    };

    // Addresses that may try again are dropped first when the table is full.
    void forget_idle()
    {
        std::erase_if(entries_, [now = Clock::now()](auto const& entry) {
            return entry.second.blocked_until + longest_wait < now;
        });
        if (entries_.size() >= 4096) entries_.clear();
    }

    std::map<std::string, Entry> entries_;
};

LoginThrottle& login_throttle()
{
    static LoginThrottle throttle;
    return throttle;
}

// The client's address without its port ("127.0.0.1:5555", "::1:5555").
std::string client_address(Request const& request)
{
    auto colon = request.peer.rfind(':');
    return colon == std::string::npos ? request.peer : request.peer.substr(0, colon);
}

// A cross-site form can post text/plain or form encoding without asking, but not JSON.
bool is_json_request(Request const& request)
{
    auto type = request.header("Content-Type").value_or("");
    auto semicolon = type.find(';');
    type = common::trim(type.substr(0, semicolon));
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    return type == "application/json";
}

constexpr char const* unreadable_auth_file = "认证文件无法读取，未做任何更改，请检查数据目录";

awaitable<Answer> check_auth_status(Request&)
{
    try {
        bool needs_setup = false;
        try {
            needs_setup = AuthManager::password_state() != PasswordState::set;
        } catch (common::FileError const& e) {
            auth_log().error("检查认证状态失败: {}", e.what());
            co_return failure(unreadable_auth_file);
        }
        auth_log().info("检查认证状态: 需要设置密码={}", common::bool_text(needs_setup));
        co_return Answer::json(Json{{"success", true}, {"needs_setup", needs_setup}});
    } catch (std::exception const& e) {
        auth_log().error("检查认证状态失败: {}", failure_text(e));
        co_return failure("服务器错误");
    }
}

enum class SetupOutcome { created, already_set, unreadable, failed };

awaitable<Answer> setup_password(Request& request)
{
    try {
        if (!is_json_request(request)) {
            auto answer = failure("请求类型必须为 application/json");
            answer.status = 415;
            co_return answer;
        }
        auto password = text_member(object_body(request), "password");
        if (common::utf8_length(password) < min_password_length) co_return failure("密码长度至少6位");

        auto create = [password = std::move(password)] {
            std::lock_guard lock(auth_file_lock());
            try {
                if (AuthManager::password_state() == PasswordState::set) return SetupOutcome::already_set;
            } catch (common::FileError const& e) {
                auth_log().error("设置密码被拒绝，认证文件无法读取: {}", e.what());
                return SetupOutcome::unreadable;
            }
            return AuthManager::create_password(password) ? SetupOutcome::created : SetupOutcome::failed;
        };
        auto outcome = co_await on_bcrypt_pool(std::move(create));
        if (!outcome) co_return busy();
        if (*outcome == SetupOutcome::already_set) co_return failure("密码已设置");
        if (*outcome == SetupOutcome::unreadable) co_return failure(unreadable_auth_file);
        if (*outcome == SetupOutcome::failed) co_return failure("密码设置失败");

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
        auto const address = client_address(request);
        if (auto wait = login_throttle().wait_for(address); wait.count() > 0) {
            auth_log().warn("登录尝试过于频繁: {}", address);
            co_return too_many(wait, "登录失败次数过多，请 " + std::to_string(wait.count()) + " 秒后再试");
        }
        auto password = text_member(object_body(request), "password");
        if (!AuthManager::check_password_exists()) {
            auth_log().warn("用户尝试登录但密码未设置");
            co_return failure("管理员密码未设置，请在应用设置中创建密码");
        }

        auto verify = [password = std::move(password)] { return AuthManager::verify_password(password); };
        auto const matches = co_await on_bcrypt_pool(std::move(verify));
        if (!matches) co_return busy();
        if (!*matches) {
            login_throttle().failed(address);
            auth_log().warn("用户登录失败：密码错误");
            co_return failure("密码错误");
        }
        login_throttle().succeeded(address);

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
        auto const changed = co_await on_bcrypt_pool(std::move(change));
        if (!changed) co_return busy();
        if (!*changed) co_return failure("原密码错误或密码修改失败");

        // Tokens signed before the change are refused from now on.
        try {
            renew_jwt_secret();
        } catch (std::exception const& e) {
            auth_log().error("更新JWT密钥失败，旧令牌仍然有效: {}", failure_text(e));
        }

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
