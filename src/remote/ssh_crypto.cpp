/*
 * Encrypts and decrypts the secret members of remote connection configurations with one Fernet key
 * loaded from, or first written to, a private file. The constructor and reload_key both obtain the
 * key through _get_or_create_key and build a cipher from it. The two JSON functions work on copies
 * and test a string with is_encrypted before converting it. Cipher calls and the swap in
 * reload_key share one non-recursive mutex, so a method holding it must not call another that
 * locks it.
 */
#include "remote/ssh_crypto.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/json_file.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace remote {

namespace {

constexpr std::string_view key_file_name = ".ssh_encrypt_key";
constexpr std::string_view token_prefix = "gAAAAA";

spdlog::logger& log() { return common::logger("ssh_config_manager"); }

// Dropping can only shorten the text, so equal sizes mean nothing was invalid: "ab" plus a stray
// 0xFF byte goes from 3 bytes to 2 and fails.
bool is_utf8(std::string_view bytes) { return common::drop_invalid_utf8(bytes).size() == bytes.size(); }

}  // namespace

SSHConfigEncryption::SSHConfigEncryption()
{
    key = _get_or_create_key();
    cipher = std::make_unique<Fernet>(key);
    log().info("SSH配置加密器初始化完成");
}

std::string SSHConfigEncryption::_get_or_create_key()
{
    auto const path = common::data_file(key_file_name);
    try {
        std::error_code ec;
        bool const present = std::filesystem::exists(path, ec);
        // An unreadable path must not count as absent, or a new key could replace the existing one
        // and leave saved tokens undecryptable.
        if (ec) throw std::filesystem::filesystem_error("cannot look at the key file", path, ec);
        if (present) {
            // Surrounding white space (a line feed added by an editor) is not part of the key.
            auto text = common::trim(common::read_private_file(path));
            log().info("从文件加载SSH加密密钥");
            // Built only to make an unusable key throw inside this try, so that it leads to the
            // temporary key below.
            Fernet check(text);
            return text;
        }
        auto text = Fernet::generate_key();
        common::create_private_directories(common::data_dir());
        common::write_file_atomically(path, text, 0600);
        log().info("生成并保存新的SSH加密密钥");
        return text;
    } catch (std::exception const& e) {
        log().error("获取或创建加密密钥失败: {}", e.what());
        log().warn("使用临时加密密钥，重启后将无法解密现有配置");
        return Fernet::generate_key();
    }
}

std::string SSHConfigEncryption::encrypt_password(std::string_view password)
{
    if (password.empty()) return "";
    std::lock_guard lock(mutex_);
    try {
        return cipher->encrypt(password);
    } catch (std::exception const& e) {
        log().error("密码加密失败: {}", e.what());
        throw;
    }
}

std::string SSHConfigEncryption::decrypt_password(std::string_view token)
{
    if (token.empty()) return "";
    std::lock_guard lock(mutex_);
    try {
        auto plain = cipher->decrypt(token);
        if (!is_utf8(plain)) throw std::runtime_error("decrypted password is not UTF-8 text");
        return plain;
    } catch (std::exception const& e) {
        log().error("密码解密失败: {}", e.what());
        return "";
    }
}

bool SSHConfigEncryption::is_encrypted(std::string_view password)
{
    // The cheap prefix test spares ordinary passwords the lock and a decryption. A token made
    // under another key counts as not encrypted.
    if (!password.starts_with(token_prefix)) return false;
    std::lock_guard lock(mutex_);
    try {
        cipher->decrypt(password);
        return true;
    } catch (std::exception const&) {
        return false;
    }
}

void SSHConfigEncryption::reload_key()
{
    // The file is read and the cipher built before locking, so other threads wait only for the
    // swap.
    auto fresh_key = _get_or_create_key();
    auto fresh_cipher = std::make_unique<Fernet>(fresh_key);
    std::lock_guard lock(mutex_);
    key = std::move(fresh_key);
    cipher = std::move(fresh_cipher);
}

using common::Json;

Json encrypt_remote_config(SSHConfigEncryption& cipher, Json const& config)
{
    Json copy = config;
    if (!copy.is_object()) return copy;
    for (auto const* member : secret_members) {
        // Indexing a missing member would insert a null into the copy.
        if (!copy.contains(member)) continue;
        auto& secret = copy[member];
        if (secret.is_string()) {
            auto const& text = secret.get_ref<std::string const&>();
            if (!text.empty() && !cipher.is_encrypted(text)) secret = cipher.encrypt_password(text);
        } else if (!secret.is_null()) {
            // A password given as a number (or another value) is a secret all the same.
            secret = cipher.encrypt_password(common::dump_json(secret, -1));
        }
    }
    return copy;
}

Json decrypt_remote_config(SSHConfigEncryption& cipher, Json const& value)
{
    if (!value.is_object()) return value;
    Json copy = value;
    for (auto const* member : secret_members) {
        if (!value.contains(member) || !value[member].is_string()) continue;
        auto const& secret = value[member].get_ref<std::string const&>();
        // Without the is_encrypted test, a password stored as plain text would be replaced by the
        // empty text that decrypt_password returns on failure.
        if (!secret.empty() && cipher.is_encrypted(secret)) copy[member] = cipher.decrypt_password(secret);
    }
    return copy;
}

}  // namespace remote
