#include "remote/ssh_keys.hpp"

#include <cstring>
#include <stdexcept>

#include <openssl/crypto.h>

namespace remote {

namespace {

// Asked by libssh for a passphrase that was not given: refuses, so that OpenSSL never
// falls back to prompting on the service's terminal.
int refuse_prompt(char const*, char*, size_t, int, int, void*) { return -1; }

// A copy of secret text that is wiped when it goes.
struct SecretText {
    explicit SecretText(std::string_view text) : value(text) { }
    ~SecretText() { OPENSSL_cleanse(value.data(), value.size()); }
    std::string value;
};

struct CharFree {
    void operator()(char* text) const { ssh_string_free_char(text); }
};
using LibraryText = std::unique_ptr<char, CharFree>;

std::string with_line_end(std::string text)
{
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

}  // namespace

// Exports pass no callback: with one, libssh would ask it for a passphrase to encrypt with.

SshKey import_private_key(std::string_view text, std::string_view passphrase)
{
    SecretText key_text(text);
    SecretText phrase(passphrase);
    ssh_key key = nullptr;
    // An empty passphrase is passed as itself, not as "none": libssh would otherwise hand an
    // encrypted PEM key to OpenSSL's own terminal prompt.
    int const rc =
        ssh_pki_import_privkey_base64(key_text.value.c_str(), phrase.value.c_str(), refuse_prompt, nullptr, &key);
    if (rc != SSH_OK || !key) throw PrivateKeyError();
    SshKey owned(key);
    if (!ssh_key_is_private(owned.get())) throw PrivateKeyError();
    return owned;
}

std::string unencrypted_private_key(std::string_view text, std::string_view passphrase)
{
    auto key = import_private_key(text, passphrase);
    char* exported = nullptr;
    if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &exported) != SSH_OK || !exported)
        throw PrivateKeyError();
    SecretText plain(exported);
    OPENSSL_cleanse(exported, plain.value.size());
    ssh_string_free_char(exported);
    return with_line_end(plain.value);
}

KeyPair generate_ed25519_pair(std::string_view comment)
{
    ssh_key generated = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &generated) != SSH_OK || !generated)
        throw std::runtime_error("生成密钥对失败");
    SshKey key(generated);

    char* private_text = nullptr;
    if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &private_text) != SSH_OK || !private_text)
        throw std::runtime_error("导出私钥失败");
    LibraryText private_owned(private_text);
    char* public_text = nullptr;
    if (ssh_pki_export_pubkey_base64(key.get(), &public_text) != SSH_OK || !public_text)
        throw std::runtime_error("导出公钥失败");
    LibraryText public_owned(public_text);

    KeyPair pair;
    pair.private_key = with_line_end(private_owned.get());
    OPENSSL_cleanse(private_text, std::strlen(private_text));
    pair.public_key = key_type_name(key.get()) + " " + public_owned.get();
    if (!comment.empty()) pair.public_key.append(" ").append(comment);
    return pair;
}

std::string key_type_name(ssh_key key)
{
    char const* name = ssh_key_type_to_char(ssh_key_type(key));
    return name ? name : "unknown";
}

std::string sha256_fingerprint(ssh_key key)
{
    unsigned char* hash = nullptr;
    size_t length = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK || !hash)
        throw std::runtime_error("cannot hash the public key");
    LibraryText text(ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length));
    ssh_clean_pubkey_hash(&hash);
    if (!text) throw std::runtime_error("cannot format the fingerprint");
    return text.get();
}

}  // namespace remote
