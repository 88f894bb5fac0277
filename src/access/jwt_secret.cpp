/*
 * Supplies the token-signing secret from a file at start-up and from memory afterwards.
 * init_jwt_secret must run before jwt_secret is called; renew_jwt_secret later replaces both
 * copies, empties the list of issued tokens and runs the registered listeners.
 */
#include "access/jwt_secret.hpp"

#include <iostream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "access/issued_tokens.hpp"
#include "common/json_file.hpp"
#include "common/paths.hpp"
#include "common/random_ids.hpp"
#include "common/text.hpp"

namespace access_control {

namespace {

// Set once at start-up on the loop thread, before any request; read-only afterwards.
std::optional<std::string>& memory_secret()
{
    static std::optional<std::string> secret;
    return secret;
}

// 32 bytes are 256 bits; at 6 bits a character that makes 43 characters without padding.
std::string fresh_secret() { return common::base64url_encode(common::random_bytes(32), false); }

// These messages belong on standard output, never in the log: the log may be shared.
void say(std::string const& text) { std::cout << text << std::endl; }

}  // namespace

std::filesystem::path jwt_secret_file() { return common::data_file("pelmora_jwt_secret_v2"); }

std::string get_jwt_secret()
{
    auto const path = jwt_secret_file();
    try {
        if (std::filesystem::exists(path)) {
            auto secret = common::trim(common::read_private_file(path));
            // A file that is empty or holds only whitespace counts as missing and is overwritten
            // with a new secret below.
            if (!secret.empty()) {
                say("从文件加载JWT密钥");
                return secret;
            }
        }
    } catch (std::exception const& e) {
        say(std::string("读取JWT密钥文件失败: ") + e.what());
    }

    try {
        auto secret = fresh_secret();
        common::create_private_directories(common::data_dir());
        common::write_file_atomically(path, secret, 0600);
        say("生成并保存新的JWT密钥");
        return secret;
    } catch (std::exception const& e) {
        say(std::string("保存JWT密钥失败: ") + e.what());
        return fresh_secret();
    }
}

namespace {

std::vector<std::function<void()>>& revocation_listeners()
{
    static std::vector<std::function<void()>> listeners;
    return listeners;
}

}  // namespace

void init_jwt_secret() { memory_secret() = get_jwt_secret(); }

void renew_jwt_secret()
{
    auto secret = fresh_secret();
    // The write comes first because it may throw: memory, list and listeners are then untouched.
    // The listeners run last, when the old tokens are already refused.
    common::write_file_atomically(jwt_secret_file(), secret, 0600);
    memory_secret() = std::move(secret);
    issued_tokens().forget_all();
    announce_tokens_revoked();
}

void announce_tokens_revoked()
{
    for (auto const& listener : revocation_listeners()) listener();
}

void on_tokens_revoked(std::function<void()> listener) { revocation_listeners().push_back(std::move(listener)); }

// The reference stays valid across a renewal but then shows the new secret; copy it to keep the
// old value.
std::string const& jwt_secret()
{
    auto const& secret = memory_secret();
    if (!secret) throw std::logic_error("the JWT secret has not been initialised");
    return *secret;
}

}  // namespace access_control
