// SSH keys through libssh: reading a private key the user pasted (with its passphrase),
// writing it out without a passphrase for the OpenSSH client, making Ed25519 pairs, and
// the "SHA256:..." fingerprints that ssh-keygen -l shows. Private key text is a secret: no
// function here logs it or puts it into an exception text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

namespace remote {

struct SshKeyFree {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using SshKey = std::unique_ptr<ssh_key_struct, SshKeyFree>;

// Thrown when a private key does not parse, or not with the passphrase given.
struct PrivateKeyError : std::runtime_error {
    PrivateKeyError() : std::runtime_error("私钥无法解析，请检查私钥内容和密码短语") { }
};

// The private key of an OpenSSH or PEM text, decrypted with `passphrase` (empty: none).
// Never prompts on a terminal. Throws PrivateKeyError.
SshKey import_private_key(std::string_view text, std::string_view passphrase);

// The key as OpenSSH client key-file text without a passphrase, ending with a line feed.
// Throws PrivateKeyError.
std::string unencrypted_private_key(std::string_view text, std::string_view passphrase);

struct KeyPair {
    std::string private_key;  // OpenSSH format, no passphrase
    std::string public_key;   // authorized_keys form: "ssh-ed25519 AAAA... {comment}"
};
// A fresh Ed25519 pair. Throws std::runtime_error when libssh cannot make or export it.
KeyPair generate_ed25519_pair(std::string_view comment);

// "ssh-ed25519", "ssh-rsa", ... of a key.
std::string key_type_name(ssh_key key);
// "SHA256:" and the unpadded base64 of the key's SHA-256 digest, as ssh-keygen -l prints it.
std::string sha256_fingerprint(ssh_key key);

}  // namespace remote
