// The saved remote connections: <data>/pelmora_remote_configs.json (mode 0600), one JSON
// object of id -> configuration, every non-empty password stored as a Fernet token of the
// process's cipher (ssh_crypto.hpp). No copy lives in memory: each operation reads the
// file and, when it changes something, writes it whole. Everything here logs to
// "ssh_config_manager".
//
// Failures: an operation that cannot do what it was asked logs its line and throws
// http::ApiError with the text for the user (the routes answer it with `success` false).
// Reading the store never fails: a file that cannot be read lists as empty.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_file.hpp"
#include "http/answers.hpp"
#include "remote/ssh_crypto.hpp"

namespace remote {

using common::Json;

// One saved connection as the store keeps it. Text members are typed; `port` keeps the
// value it was given (an integer from a create, whatever an update sent), `forwards` is the
// array the port-forward routes own. A member absent from the file stays absent. A member
// of another type than expected, and the members of other versions, are kept in `others`
// and written back unchanged (an entry that is no JSON object is kept whole there).
struct RemoteConfig {
    std::string id;         // the key it is stored under
    bool writes_id = true;  // false: an entry stored without an "id" stays so
    std::optional<std::string> name;
    std::optional<std::string> host;
    std::optional<Json> port;
    std::optional<std::string> protocol;
    std::optional<std::string> username;
    std::optional<std::string> password;     // plain in memory, a Fernet token in the file
    std::optional<std::string> auth_type;    // "password" or "key"; absent: password
    std::optional<std::string> private_key;  // the secrets of a key login, like the password
    std::optional<std::string> passphrase;
    std::optional<std::string> jump_host;  // the id of the saved connection to go through
    std::optional<Json> forwards;
    std::optional<Json> created_time;  // seconds since the epoch, with fraction
    std::optional<Json> last_used;     // written as null
    Json others = Json::object();
};
RemoteConfig remote_config_from_json(std::string const& key, Json const& value);
Json to_json(RemoteConfig const& config);

// Id -> configuration, in file order.
using RemoteConfigs = std::vector<RemoteConfig>;
RemoteConfigs remote_configs_from_json(Json const& map);
Json to_json(RemoteConfigs const& configs);
RemoteConfig const* find_config(RemoteConfigs const& configs, std::string_view id);
RemoteConfig* find_config(RemoteConfigs& configs, std::string_view id);

// The store of the data directory, its secrets encrypted with `cipher`. main() makes one
// and hands it to the routes that read or change the saved connections.
class SSHConfigManager {
public:
    explicit SSHConfigManager(SSHConfigEncryption& cipher) : cipher_(cipher) { }

    SSHConfigEncryption& cipher() const { return cipher_; }

    // Encrypts the plain passwords left by an older store; true when that was saved.
    bool migrate_plaintext_passwords();
    // The configurations with decrypted passwords, in file order; empty when the file
    // cannot be read.
    RemoteConfigs load_configs();
    // Writes the configurations (plain passwords) with every non-empty plain password
    // encrypted. Throws ApiError 500 "保存配置失败".
    void save_configs(RemoteConfigs const& configs);
    // The new configuration, with its plain password. Throws ApiError.
    RemoteConfig create_config(Json const& data);
    // Throw ApiError: 404 "配置不存在", 400 for data that cannot be stored, 500 otherwise.
    void update_config(std::string const& config_id, Json const& data);
    void delete_config(std::string const& config_id);

private:
    SSHConfigEncryption& cipher_;
};

// The secrets of a saved key login.
struct KeyLogin {
    std::string private_key;
    std::string passphrase;  // empty: none
};
// The stored key of the saved connection that `config` names by its `id` (a terminal's
// "connect:" carries the id, never the key). Throws std::runtime_error when there is none.
KeyLogin stored_key_login(SSHConfigManager& store, Json const& config);

// A configuration as the browser may see it: `private_key` and `passphrase` left out, and
// `has_private_key` true in their place when a key is stored. The password stays.
Json public_config(RemoteConfig const& config);
// Every configuration in that form, as the map id -> configuration.
Json public_configs(RemoteConfigs const& configs);

// Missing in the sense of a required member: null, false, 0, empty text, array or object.
bool is_empty_value(Json const& value);

// The text of a failure for log lines and answers. A JSON parse failure quotes the bytes it
// last read, which may be part of a password; that part is left out.
std::string failure_text(std::exception const& failure);

}  // namespace remote
