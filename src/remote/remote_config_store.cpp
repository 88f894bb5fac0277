#include "remote/remote_config_store.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string_view>

#include "common/local_time.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "remote/ssh_target.hpp"
#include "remote/fernet.hpp"
#include "remote/ssh_crypto.hpp"

namespace remote {

namespace {

constexpr std::string_view store_file_name = "pelmora_remote_configs.json";
constexpr std::string_view key_file_name = ".ssh_encrypt_key";
constexpr std::string_view migration_flag_name = ".need_password_migration";
constexpr std::array<char const*, 5> required_fields = {"name", "host", "port", "username", "password"};

spdlog::logger& log() { return common::logger("ssh_config_manager"); }

std::filesystem::path store_path() { return common::data_file(store_file_name); }

bool file_exists(std::filesystem::path const& path)
{
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// A token made under another key (a key file that was lost or replaced) is kept byte for
// byte: encrypting it again would bury the password under a second key.
bool is_foreign_token(std::string const& text)
{
    return text.starts_with("gAAAAA") && Fernet::has_token_layout(text);
}

// True for a non-empty password that the store must encrypt before writing it.
bool needs_encryption(Json const& password)
{
    if (is_empty_value(password)) return false;
    if (!password.is_string()) return true;
    auto const& text = password.get_ref<std::string const&>();
    return !ssh_crypto().is_encrypted(text) && !is_foreign_token(text);
}

bool has_password(Json const& config)
{
    return config.is_object() && config.contains("password") && !is_empty_value(config["password"]);
}

// Throws when the store file exists but is not a JSON object, so that a create does not
// replace a file that could not be read.
void require_readable_store()
{
    if (!file_exists(store_path())) return;
    Json stored;
    try {
        stored = common::read_json_file(store_path());
    } catch (std::exception const& e) {
        throw std::runtime_error("SSH配置文件格式错误: " + failure_text(e));
    }
    if (!stored.is_object()) throw std::runtime_error("SSH配置文件格式错误: 不是JSON对象");
}

std::string next_free_id(Json const& configs)
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    while (configs.contains("remote_" + std::to_string(seconds))) ++seconds;
    return "remote_" + std::to_string(seconds);
}

}  // namespace

bool is_empty_value(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return value.get<double>() == 0.0;
    case Json::value_t::string: return value.get_ref<std::string const&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary: return value.empty();
    default: return false;
    }
}

std::string display_text(Json const& value)
{
    if (value.is_string()) return value.get<std::string>();
    return common::dump_json(value, -1);
}

std::string failure_text(std::exception const& failure)
{
    std::string_view text = failure.what();
    auto const cut = text.find("; last read:");
    return std::string(text.substr(0, cut));
}

bool SSHConfigManager::migrate_plaintext_passwords()
{
    try {
        if (!file_exists(store_path())) return false;
        auto stored = common::read_json_file(store_path());
        if (stored.empty()) return false;
        if (!stored.is_object()) throw std::runtime_error("SSH配置文件不是JSON对象");

        std::size_t count = 0;
        for (auto const& [config_id, config] : stored.items()) {
            if (has_password(config) && needs_encryption(config["password"])) ++count;
        }
        if (count == 0) {
            log().info("所有SSH配置密码已加密，无需迁移");
            return false;
        }
        log().info("检测到旧版本明文密码，开始迁移...");
        for (auto const& [config_id, config] : stored.items()) {
            if (!has_password(config) || !needs_encryption(config["password"])) continue;
            auto const name = config.contains("name") ? display_text(config["name"]) : "未命名";
            log().info("迁移配置 {}: {}", config_id, name);
        }

        if (!save_configs(stored)) {
            log().error("密码迁移保存失败");
            return false;
        }
        log().info("✅ 成功迁移 {} 个SSH配置的密码加密", count);
        std::error_code ec;
        std::filesystem::remove(common::data_file(migration_flag_name), ec);
        return true;
    } catch (std::exception const& e) {
        log().error("密码迁移失败: {}", failure_text(e));
        return false;
    }
}

Json SSHConfigManager::load_configs()
{
    try {
        if (!file_exists(store_path())) {
            log().info("SSH配置文件不存在，返回空配置");
            return Json::object();
        }
        if (file_exists(common::data_file(migration_flag_name)) ||
            !file_exists(common::data_file(key_file_name)))
            migrate_plaintext_passwords();

        Json stored;
        try {
            stored = common::read_json_file(store_path());
        } catch (Json::parse_error const& e) {
            log().error("SSH配置文件格式错误: {}", failure_text(e));
            return Json::object();
        }
        if (!stored.is_object()) throw std::runtime_error("SSH配置文件不是JSON对象");

        auto configs = Json::object();
        for (auto const& [config_id, config] : stored.items()) {
            auto copy = config;
            try {
                if (has_password(config)) {
                    auto const& password = config["password"];
                    if (password.is_string() && ssh_crypto().is_encrypted(password.get<std::string>()))
                        copy["password"] = ssh_crypto().decrypt_password(password.get<std::string>());
                    else
                        log().warn("配置 {} 使用明文密码，建议重新保存", config_id);
                }
            } catch (std::exception const& e) {
                log().warn("配置 {} 的密码解密失败: {}", config_id, e.what());
                copy["password"] = "";
            }
            configs[config_id] = std::move(copy);
        }
        log().info("成功加载 {} 个SSH配置", configs.size());
        return configs;
    } catch (std::exception const& e) {
        log().error("加载SSH配置失败: {}", failure_text(e));
        return Json::object();
    }
}

bool SSHConfigManager::save_configs(Json const& configs)
{
    try {
        common::create_private_directories(common::data_dir());
        auto copies = configs;
        for (auto& [config_id, config] : copies.items()) {
            if (!has_password(config) || !needs_encryption(config["password"])) continue;
            auto& password = config["password"];
            if (!password.is_string()) throw std::runtime_error("配置 " + config_id + " 的密码不是文本");
            password = ssh_crypto().encrypt_password(password.get<std::string>());
        }
        common::write_json_file(store_path(), copies, {.mode = 0600});
        log().info("成功保存 {} 个SSH配置（密码已加密）", copies.size());
        return true;
    } catch (std::exception const& e) {
        log().error("保存SSH配置失败: {}", failure_text(e));
        return false;
    }
}

CreateResult SSHConfigManager::create_config(Json const& data)
{
    try {
        if (!data.is_object()) return {false, std::nullopt, "请求数据必须是JSON对象"};
        for (auto const* field : required_fields) {
            if (!data.contains(field) || is_empty_value(data[field]))
                return {false, std::nullopt, std::string("缺少必填字段: ") + field};
        }
        auto const port = read_port(data["port"], PortRule::lenient);
        if (port.fault != TargetFault::none) return {false, std::nullopt, port_fault_message(port.fault)};

        require_readable_store();
        auto configs = load_configs();
        auto const config_id = next_free_id(configs);
        Json config = {
            {"id", config_id},
            {"name", data["name"]},
            {"host", data["host"]},
            {"port", port.port},
            {"protocol", data.contains("protocol") ? data["protocol"] : Json("ssh")},
            {"username", data["username"]},
            {"password", data["password"]},
            {"created_time", common::seconds_since_epoch(std::chrono::system_clock::now())},
            {"last_used", nullptr},
        };
        configs[config_id] = config;
        if (!save_configs(configs)) return {false, std::nullopt, "保存配置失败"};
        log().info("成功创建SSH配置: {} ({})", config_id, display_text(config["name"]));
        return {true, std::move(config), std::nullopt};
    } catch (std::exception const& e) {
        auto text = failure_text(e);
        log().error("创建SSH配置失败: {}", text);
        return {false, std::nullopt, text};
    }
}

StoreResult SSHConfigManager::update_config(std::string const& config_id, Json const& data)
{
    try {
        auto configs = load_configs();
        if (!configs.contains(config_id)) return {false, "配置不存在"};
        if (!data.is_object()) return {false, "请求数据必须是JSON对象"};
        auto& config = configs[config_id];
        if (!config.is_object()) throw std::runtime_error("配置 " + config_id + " 不是JSON对象");
        for (auto const* field : required_fields) {
            if (data.contains(field)) config[field] = data[field];
        }
        if (!save_configs(configs)) return {false, "保存配置失败"};
        log().info("成功更新SSH配置: {}", config_id);
        return {true, std::nullopt};
    } catch (std::exception const& e) {
        auto text = failure_text(e);
        log().error("更新SSH配置失败: {}", text);
        return {false, text};
    }
}

StoreResult SSHConfigManager::delete_config(std::string const& config_id)
{
    try {
        auto configs = load_configs();
        if (!configs.contains(config_id)) return {false, "配置不存在"};
        configs.erase(config_id);
        if (!save_configs(configs)) return {false, "保存配置失败"};
        log().info("成功删除SSH配置: {}", config_id);
        return {true, std::nullopt};
    } catch (std::exception const& e) {
        auto text = failure_text(e);
        log().error("删除SSH配置失败: {}", text);
        return {false, text};
    }
}

}  // namespace remote
