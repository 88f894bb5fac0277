// The remote-configuration cipher: the one Fernet key of the process, kept in
// <data>/.ssh_encrypt_key, that encrypts the passwords of saved remote connections and of
// remote session records. main() makes the one instance at start-up and hands it to the
// store and the routes that need it. A mutex guards the key, so the cipher may also be
// used from the worker pool.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json_file.hpp"
#include "remote/fernet.hpp"

namespace remote {

class SSHConfigEncryption {
public:
    // Loads or creates the key file (a key that cannot be read, written or used gives a
    // temporary key that is saved nowhere); logs "SSH配置加密器初始化完成".
    SSHConfigEncryption();

    // The token text; the empty text stays empty. Throws (after logging) on failure.
    std::string encrypt_password(std::string_view password);
    // The plain text; the empty text, and any token that does not decrypt to UTF-8 text
    // under the current key, give the empty text (after logging).
    std::string decrypt_password(std::string_view token);
    // True exactly when the text begins with "gAAAAA" and decrypts under the current key.
    bool is_encrypted(std::string_view password);
    // Reads (or creates) the key file again, e.g. after a backup restore replaced it.
    void reload_key();

private:
    std::string _get_or_create_key();

    std::mutex mutex_;
    std::string key;
    std::unique_ptr<Fernet> cipher;
};

// The members of a connection configuration that are kept encrypted at rest.
inline constexpr char const* secret_members[] = {"password", "private_key", "passphrase"};

// A copy of a connection configuration whose plain secret members are encrypted (a token
// or an empty value stays as it is).
common::Json encrypt_remote_config(SSHConfigEncryption& cipher, common::Json const& config);
// A copy whose encrypted secret members are decrypted; any other value comes back unchanged.
common::Json decrypt_remote_config(SSHConfigEncryption& cipher, common::Json const& value);

}  // namespace remote
