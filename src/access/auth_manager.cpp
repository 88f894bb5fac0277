/*
 * Keeps the administrator's password hash in one JSON file and issues and checks the signed tokens
 * that stand for a sign-in. password_state sorts the file into one of three cases, and the calls
 * that ask about, create or verify a password branch on its result. A change verifies the old
 * password first, then rewrites the record it reads. The token calls work apart from that file,
 * with the secret from jwt_secret() and the list in issued_tokens(). Nothing here takes
 * file_lock() itself, so a caller that needs a check and a write in one piece holds it around the
 * call.
 */
#include "access/auth_manager.hpp"

#include <cerrno>
#include <cmath>
#include <stdexcept>

#include "access/bcrypt.hpp"
#include "access/jwt_secret.hpp"
#include "access/token_signer.hpp"
#include "common/failure_text.hpp"
#include "common/json_file.hpp"
#include "common/local_time.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/random_ids.hpp"
#include "common/text.hpp"

namespace access_control {

namespace {

spdlog::logger& auth_log() { return common::logger("pelmora"); }

// Written with every non-ASCII character escaped: the file stays pure ASCII. A first
// password never replaces a file that appeared meanwhile.
void write_auth_file(common::Json const& record, bool replace = true)
{
    // Mode 0600 lets only the owning account read the hash.
    common::write_json_file(auth_file(), record, {.ascii_only = true, .mode = 0600, .replace = replace});
}

common::Json read_auth_file()
{
    auto record = common::read_json_file(auth_file());
    // An array or a bare string is valid JSON too, but the callers look members up by name.
    if (!record.is_object()) throw std::runtime_error("the auth file does not hold a JSON object");
    return record;
}

// A NumericDate claim as a point in time; our own claims are whole seconds.
common::SystemTime claim_time(common::Json const& claim)
{
    double const seconds = claim.get<double>();
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e11) throw std::out_of_range("claim out of range");
    return common::SystemTime(
        std::chrono::duration_cast<common::SystemTime::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace

std::filesystem::path auth_file() { return common::data_file("pelmora_auth.json"); }

PasswordState AuthManager::password_state()
{
    std::string text;
    try {
        text = common::read_private_file(auth_file());
    } catch (common::FileError const& e) {
        // ENOENT alone means first use. Any other read error goes on to the caller, which must not
        // take an unreadable file for a missing password.
        if (e.error == ENOENT) return PasswordState::absent;
        throw;
    }
    // A parse error is logged and falls through to holds_no_hash, as do a missing password_hash,
    // one that is not a string, and "".
    try {
        auto record = common::parse_json(text);
        if (!record.is_object()) throw std::runtime_error("the auth file does not hold a JSON object");
        auto hash = record.find("password_hash");
        if (hash != record.end() && hash->is_string() && !hash->get_ref<std::string const&>().empty())
            return PasswordState::set;
    } catch (std::exception const& e) {
        auth_log().error("检查密码存在性失败: {}", common::failure_text(e));
    }
    return PasswordState::holds_no_hash;
}

bool AuthManager::check_password_exists()
{
    try {
        return password_state() == PasswordState::set;
    } catch (std::exception const& e) {
        // Unreadable is not "no password": nothing may offer a new one.
        auth_log().error("检查密码存在性失败: {}", common::failure_text(e));
        return true;
    }
}

void AuthManager::create_password(std::string_view password)
{
    try {
        auto salt = bcrypt::make_salt();
        auto hash = bcrypt::hash(password, salt);
        // The unusable file has to leave its path first, because the write below does not replace.
        // In the state set nothing is moved, so an existing password stays where it is.
        if (password_state() == PasswordState::holds_no_hash) {
            auto aside = common::move_aside(auth_file());
            auth_log().warn("认证文件无法使用，已移至 {}", aside.string());
        }
        // verify_password reads password_hash alone; the separate salt member takes no part in the
        // check.
        write_auth_file(
            common::Json{
                {"password_hash", hash},
                {"salt", salt},
                {"created_at", common::iso_local_now()},
                {"version", "1.0"},
            },
            false);
        auth_log().info("密码创建成功");
    } catch (std::exception const& e) {
        auth_log().error("创建密码失败: {}", common::failure_text(e));
        // File, bcrypt and JSON errors all leave as ApiError, the one type the setup job catches
        // around this call.
        throw http::ApiError(500, common::failure_text(e));
    }
}

bool AuthManager::verify_password(std::string_view password)
{
    try {
        if (password_state() == PasswordState::absent) {
            auth_log().warn("认证文件不存在");
            return false;
        }
        // A file without a hash gets this far too: at() throws for the missing member and the
        // catch turns that into false.
        auto record = read_auth_file();
        return bcrypt::matches(password, record.at("password_hash").get_ref<std::string const&>());
    } catch (std::exception const& e) {
        auth_log().error("验证密码失败: {}", common::failure_text(e));
        return false;
    }
}

void AuthManager::change_password(std::string_view old_password, std::string_view new_password)
{
    if (!verify_password(old_password)) {
        auth_log().warn("原密码验证失败");
        throw http::ApiError(403, "原密码验证失败");
    }
    // Tested after the old password, so a caller who has both wrong gets 403, not 400.
    if (common::utf8_length(new_password) < min_password_length) {
        auth_log().warn("新密码长度不足");
        throw http::ApiError(400, "新密码长度不足");
    }
    try {
        // Hashing comes before the file is touched, so a new password that bcrypt refuses, such as
        // one with a NUL byte, leaves the old hash in force.
        auto salt = bcrypt::make_salt();
        auto hash = bcrypt::hash(new_password, salt);
        // Existing members keep their place; updated_at is appended the first time.
        auto record = read_auth_file();
        record["password_hash"] = hash;
        record["salt"] = salt;
        record["updated_at"] = common::iso_local_now();
        record["version"] = "1.0";
        write_auth_file(record);
        auth_log().info("密码修改成功");
    } catch (std::exception const& e) {
        auth_log().error("修改密码失败: {}", common::failure_text(e));
        throw http::ApiError(500, common::failure_text(e));
    }
}

std::string AuthManager::generate_token(TokenOrigin const& origin)
{
    using namespace std::chrono;
    auto const now = system_clock::now();
    // Whole seconds since 1970. With the 24-hour lifetime, an iat of 1000000 gives an exp of
    // 1086400.
    auto const issued = duration_cast<seconds>(now.time_since_epoch()).count();
    auto const id = common::base64url_encode(common::random_bytes(16), false);
    common::Json payload = {
        {"exp", issued + token_lifetime.count()},
        {"iat", issued},
        {"session_id", common::base64url_encode(common::random_bytes(16), false)},
        {"jti", id},
    };
    auto token = sign_hs256(payload, jwt_secret());
    auth_log().info("生成JWT令牌: iat={}, exp={}", common::iso_utc(now), common::iso_utc(now + token_lifetime));
    // Listed under the same id as the jti claim, and only after signing, so a throw for an unset
    // secret leaves no entry for a token nobody received.
    issued_tokens().add({id, issued, issued + token_lifetime.count(), origin.address, origin.user_agent, issued});
    return token;
}

std::mutex& AuthManager::file_lock()
{
    // Built on first use and shared by the whole process. The mutex is not recursive: code that
    // already holds it must not lock it again.
    static std::mutex lock;
    return lock;
}

bool AuthManager::validate_token(std::string_view token)
{
    try {
        auto const now = std::chrono::system_clock::now();
        auto check = check_issued_token(token, jwt_secret(), now);
        // Anyone can send a bad token: those lines share the budget of unauthenticated ones.
        auto& log = check.is_valid() ? auth_log() : common::unauthenticated(auth_log());
        log.info("验证JWT令牌: 当前时间={}", common::iso_utc(now));
        // Expired and invalid differ only in the log; the caller gets false for both.
        switch (check.outcome) {
        case TokenCheck::Outcome::expired:
            log.warn("JWT令牌已过期: {}", check.reason);
            return false;
        case TokenCheck::Outcome::invalid:
            log.warn("JWT令牌无效: {}", check.reason);
            return false;
        case TokenCheck::Outcome::valid:
            break;
        }
        // This line also decides: a payload without iat or exp throws in at(), and the catch below
        // then refuses the token although its outcome was valid.
        log.info("JWT令牌验证成功: iat={}, exp={}", common::iso_local(claim_time(check.payload.at("iat"))),
                 common::iso_local(claim_time(check.payload.at("exp"))));
        return true;
    } catch (std::exception const& e) {
        auth_log().error("验证JWT令牌失败: {}", common::failure_text(e));
        return false;
    }
}

}  // namespace access_control
