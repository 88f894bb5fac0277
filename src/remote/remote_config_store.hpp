// The saved remote connections: <data>/pelmora_remote_configs.json (mode 0600), one JSON
// object of id -> configuration, every non-empty password stored as a Fernet token of
// ssh_crypto(). No copy lives in memory: each operation reads the file and, when it
// changes something, writes it whole. Everything here logs to "ssh_config_manager".
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json_file.hpp"

namespace remote {

using common::Json;

struct CreateResult {
    bool success = false;
    std::optional<Json> config;          // the new configuration with its plain password
    std::optional<std::string> error;
};

struct StoreResult {
    bool success = false;
    std::optional<std::string> error;
};

class SSHConfigManager {
public:
    // Encrypts the plain passwords left by an older store; true when that was saved.
    static bool migrate_plaintext_passwords();
    // Id -> configuration with decrypted passwords, in file order; an empty object on failure.
    static Json load_configs();
    // Writes the map (plain passwords) with every non-empty plain password encrypted.
    static bool save_configs(Json const& configs);
    static CreateResult create_config(Json const& data);
    static StoreResult update_config(std::string const& config_id, Json const& data);
    static StoreResult delete_config(std::string const& config_id);
};

// The secrets of a saved key login.
struct KeyLogin {
    std::string private_key;
    std::string passphrase;   // empty: none
};
// The stored key of the saved connection that `config` names by its `id` (a terminal's
// "connect:" carries the id, never the key). Throws std::runtime_error when there is none.
KeyLogin stored_key_login(Json const& config);

// A configuration as the browser may see it: `private_key` and `passphrase` left out, and
// `has_private_key` true in their place when a key is stored. The password stays.
Json public_config(Json config);
// Every configuration of a load_configs() map in that form.
Json public_configs(Json configs);

// Missing in the sense of a required member: null, false, 0, empty text, array or object.
bool is_empty_value(Json const& value);

// A member for messages and log lines: text as it is, other values as compact JSON.
std::string display_text(Json const& value);

// The text of a failure for log lines and answers. A JSON parse failure quotes the bytes it
// last read, which may be part of a password; that part is left out.
std::string failure_text(std::exception const& failure);

}  // namespace remote
