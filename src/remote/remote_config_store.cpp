#include "remote/remote_config_store.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string_view>
#include <utility>

#include "common/local_time.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "remote/fernet.hpp"
#include "remote/jump_hosts.hpp"
#include "remote/ssh_crypto.hpp"
#include "remote/ssh_keys.hpp"
#include "remote/ssh_target.hpp"

namespace remote {

namespace {

constexpr std::string_view store_file_name = "pelmora_remote_configs.json";
constexpr std::string_view key_file_name = ".ssh_encrypt_key";
// While this file exists, load_configs tries the migration before it reads the store; a migration
// that was saved removes it.
constexpr std::string_view migration_flag_name = ".need_password_migration";
// create_config adds a fifth name to these, `private_key` or `password`, depending on the login
// type.
constexpr std::array<char const*, 4> required_target_fields = {"name", "host", "port", "username"};
// The members an update may set; the secrets of a key login are handled on their own.
constexpr std::array<char const*, 6> updatable_fields = {"name", "host", "port", "username", "password", "auth_type"};

// Sets or clears `jump_host` from what the request sent (an id, or null / "" for none) and
// checks the chain it makes among `configs`; the error text or nullopt.
std::optional<std::string> apply_jump_host(Json& config, std::string const& config_id, Json const& data,
                                           Json const& configs)
{
    // A request that does not mention the jump host leaves the stored one as it is, and the chain
    // is not checked again.
    if (!data.contains("jump_host")) return std::nullopt;
    try {
        auto const id = jump_host_id(data);
        if (id) config["jump_host"] = *id;
        else config.erase("jump_host");
        // The changed entry goes in along with its id because a create's entry is not yet among
        // `configs`. On a failure `config` stays changed, so the caller has to refuse and drop its
        // copy.
        check_jump_chains(config, config_id, configs);
        return std::nullopt;
    } catch (JumpChainError const& e) {
        return e.what();
    }
}

spdlog::logger& log() { return common::logger("ssh_config_manager"); }

// Members stored as they come, which must be text: an array or an object would be stored
// indented, many times larger than what was sent. (The secrets are text by their own checks.)
constexpr std::array<char const*, 4> text_fields = {"name", "host", "username", "protocol"};

std::optional<std::string> non_text_field(Json const& data)
{
    for (auto const* field : text_fields) {
        auto found = data.find(field);
        // Null passes as if the member were absent; the first offending member in the order of
        // `text_fields` is the one named.
        if (found != data.end() && !found->is_string() && !found->is_null())
            return std::string("字段必须是文本: ") + field;
    }
    return std::nullopt;
}

// Host and user name as a request sends them: each one ssh_config word (the rule the
// terminals, the forwards and a restore judge them by); the error text or nullopt.
std::optional<std::string> target_word_fault(Json const& data)
{
    auto const reading = read_ssh_target(
        {{"port", 22}, {"host", data.value("host", Json("h"))}, {"username", data.value("username", Json("u"))}},
        PortRule::exact);
    if (reading.fault == TargetFault::bad_host) return std::string("主机地址无效");
    if (reading.fault == TargetFault::bad_username) return std::string("用户名无效");
    return std::nullopt;
}

std::filesystem::path store_path() { return common::data_file(store_file_name); }

bool file_exists(std::filesystem::path const& path)
{
    // With the error code overload a path that cannot be examined counts as absent instead of
    // throwing.
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// A token made under another key (a key file that was lost or replaced) is kept byte for
// byte: encrypting it again would bury the password under a second key.
bool is_foreign_token(std::string const& text) { return text.starts_with("gAAAAA") && Fernet::has_token_layout(text); }

// True for a non-empty password that the store must encrypt before writing it.
bool needs_encryption(SSHConfigEncryption& cipher, Json const& password)
{
    if (is_empty_value(password)) return false;
    // A value such as the number 1234 is reported here so that encrypted_store comes to it and
    // throws; answering false would let it be written in plain form.
    if (!password.is_string()) return true;
    auto const& text = password.get_ref<std::string const&>();
    return !cipher.is_encrypted(text) && !is_foreign_token(text);
}

bool has_secret(Json const& config, char const* member)
{
    // The order matters: operator[] on a const object requires the member to exist, so `contains`
    // has to be asked first.
    return config.is_object() && config.contains(member) && !is_empty_value(config[member]);
}

bool has_plain_secret(SSHConfigEncryption& cipher, Json const& config)
{
    for (auto const* member : secret_members) {
        if (has_secret(config, member) && needs_encryption(cipher, config[member])) return true;
    }
    return false;
}

std::string text_or_empty(Json const& config, char const* member)
{
    // A passphrase that is missing or not text reads as "", which means a key without a
    // passphrase.
    if (!config.is_object() || !config.contains(member) || !config[member].is_string()) return "";
    return config[member].get<std::string>();
}

// A key login needs a private key that parses with its passphrase; the error text or nullopt.
std::optional<std::string> key_login_fault(Json const& config)
{
    // An unknown login type is not a key login either and passes here, so callers refuse it
    // through read_auth_type before they rely on this check.
    if (read_auth_type(config) != AuthType::key) return std::nullopt;
    if (!has_secret(config, "private_key")) return std::string("缺少必填字段: private_key");
    // The message is copied into the result before the temporary error is destroyed.
    if (!config["private_key"].is_string()) return PrivateKeyError().what();
    try {
        // The parsed key is dropped; the call is made for the exception it throws when key and
        // passphrase do not fit.
        import_private_key(config["private_key"].get<std::string>(), text_or_empty(config, "passphrase"));
        return std::nullopt;
    } catch (PrivateKeyError const& e) {
        return e.what();
    }
}

// Throws when the store file exists but is not a JSON object, so that a create does not
// replace a file that could not be read.
void require_readable_store()
{
    // No file is fine: the first create makes it.
    if (!file_exists(store_path())) return;
    Json stored;
    try {
        stored = common::read_json_file(store_path());
    } catch (std::exception const& e) {
        throw std::runtime_error("SSH配置文件格式错误: " + failure_text(e));
    }
    if (!stored.is_object()) throw std::runtime_error("SSH配置文件格式错误: 不是JSON对象");
}

// Builds the id from the current second and counts up while it is taken: with "remote_1700000000"
// stored, a create in that same second gets "remote_1700000001".
std::string next_free_id(Json const& configs)
{
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    while (configs.contains("remote_" + std::to_string(seconds))) ++seconds;
    return "remote_" + std::to_string(seconds);
}

}  // namespace

bool is_empty_value(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return true;
    case Json::value_t::boolean:
        return !value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        // Integers are compared as doubles too, which is exact enough here: a nonzero integer
        // never converts to 0.0. The text "0" is handled below as text and is not empty.
        return value.get<double>() == 0.0;
    case Json::value_t::string:
        return value.get_ref<std::string const&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
        return value.empty();
    default:
        return false;
    }
}

namespace {

// Entry i here names the member that entry i of `typed_text_fields` points to, so both lists must
// keep the same order; a swap would still compile. A new member also needs a `put` in to_json,
// since reading takes it out of `others` and it would be lost at the next save.
constexpr std::array<char const*, 9> typed_text_members = {
    "name", "host", "protocol", "username", "password", "auth_type", "private_key", "passphrase", "jump_host"};
constexpr std::array<std::optional<std::string> RemoteConfig::*, 9> typed_text_fields = {
    &RemoteConfig::name,        &RemoteConfig::host,       &RemoteConfig::protocol,
    &RemoteConfig::username,    &RemoteConfig::password,   &RemoteConfig::auth_type,
    &RemoteConfig::private_key, &RemoteConfig::passphrase, &RemoteConfig::jump_host};
// These are taken with whatever type they have, unlike the text members; the list pairs with
// `typed_value_fields` by position in the same way.
constexpr std::array<char const*, 4> typed_value_members = {"port", "created_time", "last_used", "forwards"};
constexpr std::array<std::optional<Json> RemoteConfig::*, 4> typed_value_fields = {
    &RemoteConfig::port, &RemoteConfig::created_time, &RemoteConfig::last_used, &RemoteConfig::forwards};

}  // namespace

// Splits an entry so that each member ends up either in a typed field or in `others`. For {"name":
// "a", "host": 5, "x": 1} the name becomes "a", while `host` stays unset and `others` keeps
// {"host": 5, "x": 1}.
RemoteConfig remote_config_from_json(std::string const& key, Json const& value)
{
    RemoteConfig config;
    config.id = key;
    if (!value.is_object()) {
        // `others` is normally an object; any other type in it is the sign by which to_json knows
        // an entry to be returned whole.
        config.others = value;
        return config;
    }
    // Starts from a full copy, from which each recognised member is erased below; what remains is
    // what the fields cannot hold.
    for (auto const& [member, member_value] : value.items()) config.others[member] = member_value;
    // An `id` that differs from the key stays as it was written, and so does a missing one.
    config.writes_id = value.contains("id");
    // An id equal to the key can be rebuilt from `config.id`. One that differs must remain in
    // `others`, from where to_json writes it over the key: stored under "remote_1" with the id
    // "a", it is written as "a" again.
    if (config.writes_id && value["id"] == Json(key)) config.others.erase("id");
    for (std::size_t i = 0; i < typed_text_members.size(); ++i) {
        auto found = value.find(typed_text_members[i]);
        if (found == value.end() || !found->is_string()) continue;
        config.*typed_text_fields[i] = found->get<std::string>();
        config.others.erase(typed_text_members[i]);
    }
    for (std::size_t i = 0; i < typed_value_members.size(); ++i) {
        auto found = value.find(typed_value_members[i]);
        if (found == value.end()) continue;
        // A stored null fills the field with a null value, which differs from an unset field:
        // `last_used` is written back as null and does not vanish.
        config.*typed_value_fields[i] = *found;
        config.others.erase(typed_value_members[i]);
    }
    return config;
}

Json to_json(RemoteConfig const& config)
{
    if (!config.others.is_object()) return config.others;
    Json value = Json::object();
    if (config.writes_id) value["id"] = config.id;
    // The order in which a create writes them; forwards come later, with the first one.
    auto put = [&](char const* member, auto const& field) {
        if (field) value[member] = *field;
    };
    put("name", config.name);
    put("host", config.host);
    put("port", config.port);
    put("protocol", config.protocol);
    put("username", config.username);
    put("password", config.password);
    put("auth_type", config.auth_type);
    put("private_key", config.private_key);
    put("passphrase", config.passphrase);
    put("jump_host", config.jump_host);
    put("created_time", config.created_time);
    put("last_used", config.last_used);
    put("forwards", config.forwards);
    // These come last and replace a member of the same name. Code that sets a typed field while
    // `others` still holds that name, because the stored value had another type, would therefore
    // see the old value written.
    for (auto const& [member, member_value] : config.others.items()) value[member] = member_value;
    return value;
}

// A value that is not an object gives an empty list rather than a failure.
RemoteConfigs remote_configs_from_json(Json const& map)
{
    RemoteConfigs configs;
    if (!map.is_object()) return configs;
    for (auto const& [key, value] : map.items()) configs.push_back(remote_config_from_json(key, value));
    return configs;
}

Json to_json(RemoteConfigs const& configs)
{
    Json map = Json::object();
    // Ids are expected to be unique in the list; of two equal ones the later entry would replace
    // the earlier.
    for (auto const& config : configs) map[config.id] = to_json(config);
    return map;
}

// A linear search. The pointer leads into the caller's vector, so it is good just until that
// vector changes its size or goes away; an unknown id gives nullptr.
RemoteConfig const* find_config(RemoteConfigs const& configs, std::string_view id)
{
    for (auto const& config : configs) {
        if (config.id == id) return &config;
    }
    return nullptr;
}

RemoteConfig* find_config(RemoteConfigs& configs, std::string_view id)
{
    // as_const selects the const overload; without it the function would call itself without end.
    // Casting const away is allowed because the list came in as non-const.
    return const_cast<RemoteConfig*>(find_config(std::as_const(configs), id));
}

KeyLogin stored_key_login(SSHConfigManager& store, Json const& config)
{
    // Nothing but the id is taken from the passed configuration. An id that is not text is looked
    // up by its JSON form, so 7 looks for "7".
    auto const id = config.is_object() && config.contains("id") ? display_text(config["id"]) : std::string();
    if (id.empty()) throw std::runtime_error("密钥连接缺少已保存配置的 id");
    // The list is a local copy and `saved` points into it, which is why the secrets are returned
    // by value.
    auto const configs = store.load_configs();
    auto const* saved = find_config(configs, id);
    // A key that load_configs could not decrypt arrives here as "" and counts as not stored.
    if (!saved || !saved->private_key || saved->private_key->empty())
        throw std::runtime_error("找不到已保存的私钥: " + id);
    return {*saved->private_key, saved->passphrase.value_or("")};
}

Json public_config(RemoteConfig const& config)
{
    auto value = to_json(config);
    // A configuration without a key member gets no `has_private_key` at all, rather than false.
    if (!value.is_object() || !value.contains("private_key")) return value;
    // Has to be determined before the key is erased. An empty key, such as one that failed to
    // decrypt, gives false.
    bool const has_key = has_secret(value, "private_key");
    value.erase("private_key");
    value.erase("passphrase");
    value["has_private_key"] = has_key;
    return value;
}

Json public_configs(RemoteConfigs const& configs)
{
    Json map = Json::object();
    for (auto const& config : configs) map[config.id] = public_config(config);
    return map;
}

std::string failure_text(std::exception const& failure)
{
    std::string_view text = failure.what();
    auto const cut = text.find("; last read:");
    // Without the marker `cut` is npos, and substr then returns the whole text.
    return std::string(text.substr(0, cut));
}

namespace {

// A refusal of the data the user sent.
[[noreturn]] void refuse(std::string const& text) { throw http::ApiError(400, text); }

[[noreturn]] void refuse_unknown_id() { throw http::ApiError(404, "配置不存在"); }

// The map of `configs` with every non-empty plain secret encrypted, as the file holds it.
Json encrypted_store(SSHConfigEncryption& cipher, RemoteConfigs const& configs)
{
    // Works on a fresh copy, so the caller's list keeps its plain secrets; create_config relies on
    // that when it returns the new entry after saving.
    auto copies = to_json(configs);
    for (auto& [config_id, config] : copies.items()) {
        for (auto const* member : secret_members) {
            // Values that are already tokens are skipped here, so a save does not wrap them in a
            // second layer.
            if (!has_secret(config, member) || !needs_encryption(cipher, config[member])) continue;
            auto& secret = config[member];
            // Throwing gives up the whole save, and the name of the entry and member tells the log
            // which value to look at.
            if (!secret.is_string()) throw std::runtime_error("配置 " + config_id + " 的 " + member + " 不是文本");
            secret = cipher.encrypt_password(secret.get<std::string>());
        }
    }
    return copies;
}

}  // namespace

// Works on the stored form without decrypting: save_configs leaves tokens alone and encrypts the
// rest. It reads the file itself because load_configs calls it, and calling back would recurse.
bool SSHConfigManager::migrate_plaintext_passwords()
{
    try {
        if (!file_exists(store_path())) return false;
        auto stored = common::read_json_file(store_path());
        if (stored.empty()) return false;
        if (!stored.is_object()) throw std::runtime_error("SSH配置文件不是JSON对象");

        std::size_t count = 0;
        for (auto const& [config_id, config] : stored.items()) {
            // Counts configurations, not secrets: one with a plain password and a plain key adds
            // 1.
            if (has_plain_secret(cipher_, config)) ++count;
        }
        if (count == 0) {
            log().info("所有SSH配置密码已加密，无需迁移");
            return false;
        }
        log().info("检测到旧版本明文密码，开始迁移...");
        // This second pass just logs what is about to change; the encryption happens in
        // save_configs.
        for (auto const& [config_id, config] : stored.items()) {
            if (!has_plain_secret(cipher_, config)) continue;
            auto const name = config.contains("name") ? display_text(config["name"]) : "未命名";
            log().info("迁移配置 {}: {}", config_id, name);
        }

        try {
            save_configs(remote_configs_from_json(stored));
        } catch (http::ApiError const&) {
            log().error("密码迁移保存失败");
            // The flag file is still in place after a failed save, so the next load tries again.
            return false;
        }
        log().info("✅ 成功迁移 {} 个SSH配置的密码加密", count);
        std::error_code ec;
        // Comes after the save has succeeded. A failure to remove the flag is ignored; it costs
        // another look at the next load.
        std::filesystem::remove(common::data_file(migration_flag_name), ec);
        return true;
    } catch (std::exception const& e) {
        log().error("密码迁移失败: {}", failure_text(e));
        return false;
    }
}

RemoteConfigs SSHConfigManager::load_configs()
{
    try {
        if (!file_exists(store_path())) {
            log().info("SSH配置文件不存在，返回空配置");
            return {};
        }
        // A missing key file is the other sign of a store with plain passwords, so either
        // condition starts the migration. Its result is not needed: the file is read afresh below,
        // whether it was rewritten or not.
        if (file_exists(common::data_file(migration_flag_name)) || !file_exists(common::data_file(key_file_name)))
            migrate_plaintext_passwords();

        Json stored;
        try {
            stored = common::read_json_file(store_path());
        } catch (Json::parse_error const& e) {
            log().error("SSH配置文件格式错误: {}", failure_text(e));
            return {};
        }
        if (!stored.is_object()) throw std::runtime_error("SSH配置文件不是JSON对象");

        RemoteConfigs configs;
        for (auto const& [config_id, config] : stored.items()) {
            // The tokens are read from `config` while the plain values go into `copy`, so the
            // member being decrypted is not overwritten while in use.
            auto copy = config;
            for (auto const* member : secret_members) {
                // The try covers one member, so a token that fails to decrypt empties that secret
                // and the other members and configurations still load.
                try {
                    if (!has_secret(config, member)) continue;
                    auto const& secret = config[member];
                    // Text that the cipher does not take for its token remains in the copy as it
                    // stands and causes a warning, not a failure.
                    if (secret.is_string() && cipher_.is_encrypted(secret.get<std::string>()))
                        copy[member] = cipher_.decrypt_password(secret.get<std::string>());
                    else if (std::string_view(member) == "password")
                        log().warn("配置 {} 使用明文密码，建议重新保存", config_id);
                    else log().warn("配置 {} 的 {} 未加密，建议重新保存", config_id, member);
                } catch (std::exception const& e) {
                    log().warn("配置 {} 的密码解密失败: {}", config_id, e.what());
                    copy[member] = "";
                }
            }
            configs.push_back(remote_config_from_json(config_id, copy));
        }
        log().info("成功加载 {} 个SSH配置", configs.size());
        return configs;
    } catch (std::exception const& e) {
        log().error("加载SSH配置失败: {}", failure_text(e));
        return {};
    }
}

void SSHConfigManager::save_configs(RemoteConfigs const& configs)
{
    try {
        common::create_private_directories(common::data_dir());
        // encrypted_store runs to its end before the write is called, so a secret that cannot be
        // encrypted leaves the existing file untouched.
        common::write_json_file(store_path(), encrypted_store(cipher_, configs), {.mode = 0600});
        log().info("成功保存 {} 个SSH配置（密码已加密）", configs.size());
    } catch (std::exception const& e) {
        log().error("保存SSH配置失败: {}", failure_text(e));
        // The cause goes to the log alone; the user gets a general text.
        throw http::ApiError(500, "保存配置失败");
    }
}

RemoteConfig SSHConfigManager::create_config(Json const& data)
{
    return http::reporting_failures(
        log(), "创建SSH配置失败: {}",
        [this, &data] {
            if (!data.is_object()) refuse("请求数据必须是JSON对象");
            auto const auth = read_auth_type(data);
            if (!auth) refuse(auth_type_fault_message());
            std::vector<char const*> required(required_target_fields.begin(), required_target_fields.end());
            required.push_back(auth == AuthType::key ? "private_key" : "password");
            for (auto const* field : required) {
                if (!data.contains(field) || is_empty_value(data[field])) refuse(std::string("缺少必填字段: ") + field);
            }
            auto const port = read_port(data["port"], PortRule::lenient);
            if (port.fault != TargetFault::none) refuse(port_fault_message(port.fault));
            if (auto fault = key_login_fault(data)) refuse(*fault);
            if (auto fault = non_text_field(data)) refuse(*fault);
            if (auto fault = target_word_fault(data)) refuse(*fault);

            require_readable_store();
            auto configs = load_configs();
            auto saved = to_json(configs);
            auto const config_id = next_free_id(saved);
            Json config = {
                {"id", config_id},
                {"name", data["name"]},
                {"host", data["host"]},
                {"port", port.port},
                {"protocol", data.contains("protocol") ? data["protocol"] : Json("ssh")},
                {"username", data["username"]},
                {"password", data.contains("password") ? data["password"] : Json("")},
            };
            // The members of a key login follow the password; a password login stays as it was.
            if (data.contains("auth_type")) config["auth_type"] = data["auth_type"];
            if (auth == AuthType::key) {
                config["private_key"] = data["private_key"];
                if (has_secret(data, "passphrase")) config["passphrase"] = data["passphrase"];
            }
            if (auto fault = apply_jump_host(config, config_id, data, saved)) refuse(*fault);
            config["created_time"] = common::seconds_since_epoch(std::chrono::system_clock::now());
            config["last_used"] = nullptr;
            configs.push_back(remote_config_from_json(config_id, config));
            save_configs(configs);
            log().info("成功创建SSH配置: {} ({})", config_id, display_text(config["name"]));
            return configs.back();
        },
        failure_text);
}

void SSHConfigManager::update_config(std::string const& config_id, Json const& data)
{
    http::reporting_failures(
        log(), "更新SSH配置失败: {}",
        [&] {
            auto configs = to_json(load_configs());
            if (!configs.contains(config_id)) refuse_unknown_id();
            if (!data.is_object()) refuse("请求数据必须是JSON对象");
            if (auto fault = non_text_field(data)) refuse(*fault);
            if (auto fault = target_word_fault(data)) refuse(*fault);
            auto& config = configs[config_id];
            if (!config.is_object()) throw std::runtime_error("配置 " + config_id + " 不是JSON对象");
            for (auto const* field : updatable_fields) {
                if (data.contains(field)) config[field] = data[field];
            }
            // A form that leaves the key field empty keeps the stored key and its passphrase; a
            // new key comes with its own passphrase (or none).
            if (has_secret(data, "private_key")) {
                config["private_key"] = data["private_key"];
                config.erase("passphrase");
                if (has_secret(data, "passphrase")) config["passphrase"] = data["passphrase"];
            } else if (data.contains("passphrase")) {
                config["passphrase"] = data["passphrase"];
            }
            auto const auth = read_auth_type(config);
            if (!auth) refuse(auth_type_fault_message());
            if (*auth == AuthType::password) {
                // A connection that went back to its password keeps no key.
                config.erase("private_key");
                config.erase("passphrase");
            }
            if (auto fault = key_login_fault(config)) refuse(*fault);
            if (auto fault = apply_jump_host(config, config_id, data, configs)) refuse(*fault);
            save_configs(remote_configs_from_json(configs));
            log().info("成功更新SSH配置: {}", config_id);
        },
        failure_text);
}

void SSHConfigManager::delete_config(std::string const& config_id)
{
    http::reporting_failures(
        log(), "删除SSH配置失败: {}",
        [&] {
            auto configs = load_configs();
            auto const found = std::find_if(configs.begin(), configs.end(), [&config_id](RemoteConfig const& config) {
                return config.id == config_id;
            });
            // refuse_unknown_id does not return, so `found` is a real entry from here on.
            if (found == configs.end()) refuse_unknown_id();
            configs.erase(found);
            // Connections that went through it are reached directly from now on.
            for (auto& user : configs) {
                // An unset jump host compares unequal to any id. Just the direct users change:
                // when A goes through B and B through C, deleting C makes B direct while A still
                // goes through B.
                if (user.jump_host != config_id) continue;
                user.jump_host.reset();
                log().info("已解除 {} 的跳板机 {}", user.id, config_id);
            }
            // The removal and the released jump hosts are written in one save, so the file is not
            // left naming a deleted connection in between.
            save_configs(configs);
            log().info("成功删除SSH配置: {}", config_id);
        },
        failure_text);
}

}  // namespace remote
