// Key logins of saved connections: the key and its passphrase stored like the password,
// never listed; key pairs made by the service; the known-hosts entries the user can forget.
#include "remote/ssh_keys.hpp"

#include <gtest/gtest.h>

#include "remote/fernet.hpp"
#include "remote/known_hosts.hpp"
#include "remote/remote_config_routes.hpp"
#include "remote/remote_config_store.hpp"
#include "remote_fixture.hpp"
#include "support/route_call.hpp"
#include "support/ssh_server.hpp"

namespace {

using common::Json;
using http::Verb;
using test_support::answer_json;
using test_support::call_route;
using test_support::make_user_key;

class KeyLogins : public remote_tests::DataDirTest {
protected:
    void SetUp() override
    {
        DataDirTest::SetUp();
        remote::add_remote_config_routes(router, store(), remote_tests::let_everything_through);
    }

    Json call(Verb method, std::string const& target, Json const& body = nullptr)
    {
        auto answer = call_route(router, {method, target, body.is_null() ? "" : body.dump(), {}});
        EXPECT_EQ(answer.status, 200u) << target << " -> " << answer.body;
        return answer_json(answer);
    }

    static Json key_body(std::string const& private_key, std::string const& passphrase = "")
    {
        Json body = {{"name", "backup box"}, {"host", "10.0.0.3"}, {"port", 22},
                     {"username", "admin"},  {"auth_type", "key"}, {"private_key", private_key}};
        if (!passphrase.empty()) body["passphrase"] = passphrase;
        return body;
    }

    std::string decrypt(std::string const& token) const
    {
        return remote::Fernet(read(".ssh_encrypt_key")).decrypt(token);
    }

    http::Router router;
};

TEST_F(KeyLogins, KeyAndPassphraseAreStoredEncryptedAndNeverListed)
{
    auto const key = make_user_key("correct horse", "pem");

    auto const answer = call(Verb::post, "/api/remote-configs", key_body(key.private_key, "correct horse"));

    ASSERT_EQ(answer["success"], true) << answer.dump();
    auto const id = answer["config"]["id"].get<std::string>();
    auto const stored = read_store()[id];
    EXPECT_EQ(stored["auth_type"], "key");
    EXPECT_TRUE(stored["private_key"].get<std::string>().starts_with("gAAAAA"));
    EXPECT_TRUE(stored["passphrase"].get<std::string>().starts_with("gAAAAA"));
    EXPECT_EQ(decrypt(stored["private_key"]), key.private_key);
    EXPECT_EQ(decrypt(stored["passphrase"]), "correct horse");

    for (auto const& shown : {answer["config"], call(Verb::get, "/api/remote-configs")["configs"][id]}) {
        EXPECT_FALSE(shown.contains("private_key")) << shown.dump();
        EXPECT_FALSE(shown.contains("passphrase")) << shown.dump();
        EXPECT_EQ(shown["has_private_key"], true);
        EXPECT_EQ(shown["auth_type"], "key");
    }
    // The terminal and the test get the plain secrets from the store.
    auto const login = remote::stored_key_login(store(), {{"id", id}});
    EXPECT_EQ(login.private_key, key.private_key);
    EXPECT_EQ(login.passphrase, "correct horse");
    for (auto const& secret : {std::string("correct horse"), key.private_key.substr(40, 40)})
        EXPECT_EQ(logs().find(secret), std::string::npos) << secret;
}

TEST_F(KeyLogins, CreateRefusesAKeyThatDoesNotParseWithItsPassphrase)
{
    auto const encrypted = make_user_key("right phrase");
    auto const plain = make_user_key();
    struct Row {
        char const* what;
        Json body;
        std::string error;
    };
    std::string const unreadable = "私钥无法解析，请检查私钥内容和密码短语";
    Row const rows[] = {
        {"no key", key_body(""), "缺少必填字段: private_key"},
        {"not a key", key_body("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n"), unreadable},
        {"public half", key_body(plain.public_key), unreadable},
        {"passphrase missing", key_body(encrypted.private_key), unreadable},
        {"wrong passphrase", key_body(encrypted.private_key, "wrong phrase"), unreadable},
        {"auth type",
         [&] {
             auto body = key_body(plain.private_key);
             body["auth_type"] = "cert";
             return body;
         }(),
         "认证方式必须是 password 或 key"},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(call(Verb::post, "/api/remote-configs", row.body), Json({{"success", false}, {"error", row.error}}))
            << row.what;
    }
    EXPECT_FALSE(std::filesystem::exists(file("pelmora_remote_configs.json")));
    // A password login still needs its password and nothing else.
    EXPECT_EQ(call(Verb::post, "/api/remote-configs",
                   {{"name", "n"}, {"host", "h"}, {"port", 22}, {"username", "u"}, {"auth_type", "password"}}),
              Json({{"success", false}, {"error", "缺少必填字段: password"}}));
}

TEST_F(KeyLogins, UpdateWithoutAKeyKeepsTheStoredOneAndANewKeyBringsItsOwnPassphrase)
{
    auto const first = make_user_key("phrase one");
    auto const id = call(Verb::post, "/api/remote-configs", key_body(first.private_key, "phrase one"))["config"]["id"]
                        .get<std::string>();

    EXPECT_EQ(call(Verb::put, "/api/remote-configs/" + id, {{"name", "renamed"}, {"private_key", ""}}),
              Json({{"success", true}}));
    EXPECT_EQ(remote::stored_key_login(store(), {{"id", id}}).private_key, first.private_key);
    EXPECT_EQ(remote::stored_key_login(store(), {{"id", id}}).passphrase, "phrase one");

    auto const second = make_user_key();
    EXPECT_EQ(call(Verb::put, "/api/remote-configs/" + id, {{"private_key", second.private_key}}),
              Json({{"success", true}}));
    EXPECT_EQ(remote::stored_key_login(store(), {{"id", id}}).private_key, second.private_key);
    EXPECT_FALSE(read_store()[id].contains("passphrase"));

    // A wrong passphrase for the stored key is refused and changes nothing.
    auto const before = read("pelmora_remote_configs.json");
    EXPECT_EQ(call(Verb::put, "/api/remote-configs/" + id, {{"private_key", first.private_key}}),
              Json({{"success", false}, {"error", "私钥无法解析，请检查私钥内容和密码短语"}}));
    EXPECT_EQ(read("pelmora_remote_configs.json"), before);

    // Back to the password: the key goes.
    EXPECT_EQ(call(Verb::put, "/api/remote-configs/" + id, {{"auth_type", "password"}, {"password", "pw"}}),
              Json({{"success", true}}));
    EXPECT_FALSE(read_store()[id].contains("private_key"));
    EXPECT_EQ(call(Verb::get, "/api/remote-configs")["configs"][id]["password"], "pw");
}

TEST_F(KeyLogins, GeneratedPairIsStoredWithANewOrAGivenConnection)
{
    auto const made = call(Verb::post, "/api/remote-configs/generate-key",
                           {{"name", "new box"}, {"host", "10.0.0.4"}, {"port", "2200"}, {"username", "root"}});

    ASSERT_EQ(made["success"], true) << made.dump();
    auto const public_key = made["public_key"].get<std::string>();
    EXPECT_TRUE(public_key.starts_with("ssh-ed25519 AAAA")) << public_key;
    auto const id = made["config"]["id"].get<std::string>();
    EXPECT_EQ(made["config"]["port"], 2200);
    EXPECT_EQ(made["config"]["has_private_key"], true);
    EXPECT_FALSE(made["config"].contains("private_key"));
    // The stored private half belongs to the answered public half.
    auto const stored = remote::stored_key_login(store(), {{"id", id}});
    auto const key = remote::import_private_key(stored.private_key, "");
    EXPECT_EQ(remote::key_type_name(key.get()), "ssh-ed25519");
    ssh_key public_half = nullptr;
    ASSERT_EQ(ssh_pki_export_privkey_to_pubkey(key.get(), &public_half), SSH_OK);
    remote::SshKey owned(public_half);
    char* base64 = nullptr;
    ASSERT_EQ(ssh_pki_export_pubkey_base64(owned.get(), &base64), SSH_OK);
    EXPECT_EQ(public_key, std::string("ssh-ed25519 ") + base64 + " pelmora");
    ssh_string_free_char(base64);

    // A password connection given by id becomes a key login with a fresh pair.
    auto const password_id =
        call(Verb::post, "/api/remote-configs",
             {{"name", "n"}, {"host", "h"}, {"port", 22}, {"username", "u"}, {"password", "p"}})["config"]["id"]
            .get<std::string>();
    auto const again = call(Verb::post, "/api/remote-configs/generate-key", {{"config_id", password_id}});
    ASSERT_EQ(again["success"], true) << again.dump();
    EXPECT_NE(again["public_key"], public_key);
    EXPECT_EQ(read_store()[password_id]["auth_type"], "key");
    EXPECT_EQ(again["config"]["name"], "n");

    EXPECT_EQ(call(Verb::post, "/api/remote-configs/generate-key", {{"config_id", "remote_9"}}),
              Json({{"success", false}, {"error", "配置不存在"}}));
    EXPECT_EQ(call(Verb::post, "/api/remote-configs/generate-key", {{"name", "n"}}),
              Json({{"success", false}, {"error", "缺少必填字段: host"}}));
}

TEST_F(KeyLogins, KnownHostEntriesAreListedWithFingerprintsAndForgottenOneByOne)
{
    auto const first = make_user_key().public_key;
    auto const second = make_user_key().public_key;
    auto const key_part = [](std::string const& line) { return line.substr(0, line.rfind(' ')); };
    write("pelmora_known_hosts",
          "# comment\n[10.0.0.5]:2222 " + key_part(first) + "\n\n10.0.0.6 " + key_part(second) +
              "\n10.0.0.7 ssh-ed25519 not-base64\n");

    auto const listed = call(Verb::get, "/api/known-hosts");

    ASSERT_EQ(listed["success"], true) << listed.dump();
    auto const& entries = listed["entries"];
    ASSERT_EQ(entries.size(), 3u) << listed.dump();
    EXPECT_EQ(entries[0]["hosts"], "[10.0.0.5]:2222");
    EXPECT_EQ(entries[0]["key_type"], "ssh-ed25519");
    EXPECT_TRUE(entries[0]["fingerprint"].get<std::string>().starts_with("SHA256:"));
    EXPECT_NE(entries[0]["fingerprint"], entries[1]["fingerprint"]);
    EXPECT_EQ(entries[2]["fingerprint"], "");
    EXPECT_EQ(remote::recorded_fingerprints("[10.0.0.5]:2222"),
              std::vector<std::string>{entries[0]["fingerprint"].get<std::string>()});

    EXPECT_EQ(call(Verb::delete_, "/api/known-hosts/" + entries[0]["id"].get<std::string>()),
              Json({{"success", true}}));
    EXPECT_EQ(read("pelmora_known_hosts"),
              "# comment\n\n10.0.0.6 " + key_part(second) + "\n10.0.0.7 ssh-ed25519 not-base64\n");
    EXPECT_EQ(call(Verb::delete_, "/api/known-hosts/" + entries[0]["id"].get<std::string>()),
              Json({{"success", false}, {"error", "主机密钥记录不存在"}}));
    EXPECT_EQ(call(Verb::get, "/api/known-hosts")["entries"].size(), 2u);
}

TEST_F(KeyLogins, NoKnownHostsFileListsNothing)
{
    EXPECT_EQ(call(Verb::get, "/api/known-hosts"), Json({{"success", true}, {"entries", Json::array()}}));
}

}  // namespace
