#include "access/guards.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "access/auth_manager.hpp"
#include "access/issued_tokens.hpp"
#include "access/jwt_secret.hpp"
#include "access/token_signer.hpp"
#include "common/failure_text.hpp"
#include "common/json_file.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"

namespace access_control {

namespace {

// The secret reader's failure, shown in log lines as "500: 服务器配置错误".
struct SecretUnavailable : std::runtime_error {
    SecretUnavailable() : std::runtime_error("500: 服务器配置错误") { }
};

struct ModuleTexts {
    char const* logger;
    char const* missing_token_warning;
};

// Called while the guard is being built, so an unknown module throws when the routes are set up
// and not during a request.
ModuleTexts texts_of(GuardedModule module)
{
    switch (module) {
    case GuardedModule::remote_configs:
        return {"ssh_config_manager", "SSH配置API请求缺少认证令牌"};
    case GuardedModule::theme:
        return {"theme_manager", "API请求缺少认证令牌"};
    case GuardedModule::custom_commands:
        return {"customcmd_manager", "自定义命令API请求缺少认证令牌"};
    }
    throw std::logic_error("unknown guarded module");
}

// The module guards' reader: an absent or empty file is a configuration failure.
std::string read_module_secret(spdlog::logger& log)
{
    // The missing-file exception is caught by the handler below as well, so that case writes two
    // log lines before SecretUnavailable reaches the guard. An empty file is reported in the same
    // words as an absent one.
    try {
        auto const path = jwt_secret_file();
        if (std::filesystem::exists(path)) {
            auto secret = common::trim(common::read_private_file(path));
            if (!secret.empty()) return secret;
        }
        log.error("JWT密钥文件不存在: {}", path.string());
        throw SecretUnavailable();
    } catch (std::exception const& e) {
        log.error("读取JWT密钥失败: {}", e.what());
        throw SecretUnavailable();
    }
}

// The backup module's reader: an absent file fails; an empty one gives an empty secret.
std::string read_backup_secret(spdlog::logger& log)
{
    auto const path = jwt_secret_file();
    if (!std::filesystem::exists(path)) {
        log.error("JWT密钥文件不存在: {}", path.string());
        throw SecretUnavailable();
    }
    return common::trim(common::read_private_file(path));
}

}  // namespace

// Takes the token from the Authorization header; nullopt when the header is absent or does not
// start with exactly "Bearer ", capitals and space included. A bare "Bearer " gives an empty
// token, which is not the same as none and goes on to validation.
std::optional<std::string> bearer_token(http::Request const& request)
{
    static constexpr std::string_view scheme = "Bearer ";
    auto value = request.header("Authorization");
    if (!value || !value->starts_with(scheme)) return std::nullopt;
    std::string token;
    // Cuts out every occurrence of the scheme and joins the rest. For "Bearer xBearer y" the first
    // round appends nothing and moves `start` to 7, the second appends "x" and moves it to 15, the
    // last appends "y": the token is "xy".
    for (std::size_t start = 0;;) {
        auto found = value->find(scheme, start);
        token.append(*value, start, found == std::string::npos ? std::string::npos : found - start);
        if (found == std::string::npos) break;
        start = found + scheme.size();
    }
    return token;
}

std::string caller_token_id(http::Request const& request)
{
    auto const token = bearer_token(request).value_or("");
    auto const check = check_hs256(token, jwt_secret(), std::chrono::system_clock::now());
    auto id = token_id(check.payload);
    return id.empty() ? std::string(older_sign_ins_id) : id;
}

// The main guard's verdict on the token a request carries (nullopt: none).
static std::optional<http::Answer> refuse_api_token(std::optional<std::string> const& token)
{
    auto& log = common::logger("pelmora");
    if (!token) {
        common::unauthenticated(log).warn("API请求缺少认证令牌");
        return http::Answer::detail(401, "缺少认证令牌");
    }
    if (!AuthManager::validate_token(*token)) {
        common::unauthenticated(log).warn("API请求认证令牌无效或已过期");
        return http::Answer::detail(401, "认证令牌无效或已过期");
    }
    return std::nullopt;
}

http::Guard verify_token_for_api()
{
    return [](http::Request const& request) { return refuse_api_token(bearer_token(request)); };
}

// Guard for the routes of one module, with that module's logger and wording. The secret file is
// read afresh for each request that carries a token, so a changed secret counts from the next
// request on.
http::Guard verify_token(GuardedModule module)
{
    auto const texts = texts_of(module);
    return [texts](http::Request const& request) -> std::optional<http::Answer> {
        auto& log = common::logger(texts.logger);
        auto token = bearer_token(request);
        if (!token) {
            common::unauthenticated(log).warn("{}", texts.missing_token_warning);
            return http::Answer::detail(401, "缺少认证令牌");
        }
        try {
            auto check = check_issued_token(*token, read_module_secret(log), std::chrono::system_clock::now());
            switch (check.outcome) {
            case TokenCheck::Outcome::valid:
                return std::nullopt;
            case TokenCheck::Outcome::expired:
                common::unauthenticated(log).warn("JWT令牌已过期");
                return http::Answer::detail(401, "认证令牌已过期");
            case TokenCheck::Outcome::invalid:
                common::unauthenticated(log).warn("JWT令牌无效: {}", check.reason);
                return http::Answer::detail(401, "认证令牌无效");
            }
            // Reached only for an outcome outside the enum; the catch below turns it into a
            // refusal.
            throw std::logic_error("unknown token outcome");
        } catch (std::exception const& e) {
            // Any failure to check, an unreadable secret included, refuses the request. Letting
            // the exception pass would leave the decision to the caller.
            log.error("验证JWT令牌失败: {}", e.what());
            return http::Answer::detail(401, "认证失败");
        }
    };
}

http::Guard download_guard(DownloadTickets& tickets)
{
    return [&tickets](http::Request const& request) -> std::optional<http::Answer> {
        auto token = bearer_token(request);
        auto const ticket = request.query_param("ticket");
        if (token || !ticket || ticket->empty()) return refuse_api_token(token);
        auto const sign_in = tickets.redeem(*ticket, download_of(request));
        if (!sign_in || !ticket_sign_in_holds(*sign_in)) {
            common::unauthenticated(common::logger("pelmora")).warn("下载凭证无效或已过期");
            return http::Answer::detail(401, "下载凭证无效或已过期");
        }
        return std::nullopt;
    };
}

http::Guard terminal_socket_guard()
{
    return [](http::Request const& request) -> std::optional<http::Answer> {
        auto const ticket = request.query_param("ticket");
        if (ticket && !ticket->empty()) {
            auto const sign_in = socket_tickets().redeem(*ticket, socket_ticket_use);
            if (sign_in && ticket_sign_in_holds(*sign_in)) return std::nullopt;
            common::unauthenticated(common::logger("pelmora")).warn("终端连接凭证无效或已过期，拒绝WebSocket连接");
            return http::Answer::detail(403, "Forbidden");
        }
        auto token = request.query_param("token");
        if (!token || token->empty() || !AuthManager::validate_token(*token)) {
            common::unauthenticated(common::logger("pelmora")).warn("终端连接认证失败，拒绝WebSocket连接");
            return http::Answer::detail(403, "Forbidden");
        }
        return std::nullopt;
    };
}

std::optional<http::Answer> change_password_refusal(http::Request const& request)
{
    auto token = bearer_token(request);
    if (!token) return http::Answer::json(http::failure("缺少认证令牌"));
    if (!AuthManager::validate_token(*token)) return http::Answer::json(http::failure("认证令牌无效"));
    return std::nullopt;
}

// Both backup refusals rest on this check. It catches every standard exception and returns false,
// so a missing secret file looks to the caller like an invalid token and only the log tells them
// apart.
bool backup_validate_token(std::string_view token)
{
    auto& log = common::logger("backup_manager");
    try {
        auto check = check_issued_token(token, read_backup_secret(log), std::chrono::system_clock::now());
        switch (check.outcome) {
        case TokenCheck::Outcome::valid:
            log.info("JWT令牌验证成功");
            return true;
        case TokenCheck::Outcome::expired:
            common::unauthenticated(log).warn("JWT令牌已过期");
            return false;
        case TokenCheck::Outcome::invalid:
            common::unauthenticated(log).warn("JWT令牌无效: {}", check.reason);
            return false;
        }
        throw std::logic_error("unknown token outcome");
    } catch (std::exception const& e) {
        log.error("验证JWT令牌失败: {}", e.what());
        return false;
    }
}

std::optional<http::Answer> backup_export_refusal(http::Request const& request)
{
    auto& log = common::logger("backup_manager");
    // Reports the raw header, before its scheme is looked at: a "Basic" header logs true here and
    // is then refused as a missing token.
    common::unauthenticated(log).info("导出备份请求 - Authorization header 存在: {}",
                                      common::bool_text(request.header("Authorization").has_value()));
    auto token = bearer_token(request);
    if (!token) {
        common::unauthenticated(log).warn("导出备份失败: 缺少认证令牌");
        return http::Answer::detail(401, "缺少认证令牌");
    }
    common::unauthenticated(log).info("Token长度: {}", common::utf8_length(*token));
    if (!backup_validate_token(*token)) {
        common::unauthenticated(log).warn("导出备份失败: 认证令牌无效");
        return http::Answer::detail(401, "认证令牌无效");
    }
    return std::nullopt;
}

std::optional<http::Answer> backup_import_refusal(http::Request const& request)
{
    auto token = bearer_token(request);
    if (!token) return http::Answer::json(http::failure("缺少认证令牌"));
    if (!backup_validate_token(*token)) return http::Answer::json(http::failure("认证令牌无效"));
    return std::nullopt;
}

}  // namespace access_control
