/*
 * Drives the connection test and known-hosts routes in-process through a router, with real sshd
 * instances and plain loopback sockets at the other end. Each request goes through call(), which
 * expects status 200, so success or failure is read from the JSON body. The fixture shares one
 * sshd across the suite and records its host key before each test. Tests that need an unrecorded
 * or changing host key start their own server. Besides the answers, the tests check the
 * known-hosts file, the service log and the sshd log, to see what was recorded, leaked or sent.
 */
#include "remote/connection_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "remote/fernet.hpp"
#include "remote/remote_config_routes.hpp"
#include "remote/remote_config_store.hpp"
#include "remote_fixture.hpp"
#include "support/loopback_socket.hpp"
#include "support/route_call.hpp"
#include "support/ssh_server.hpp"

namespace {

using common::Json;
using http::Verb;
using test_support::answer_json;
using test_support::call_route;
using test_support::LoopbackSocket;
using test_support::SshServer;

// Each test gets its own router and a fresh known-hosts file, but the sshd behind the static
// pointer is the same for all of them. Whatever a test does to that server, such as authorizing a
// key, can be seen by the tests that run after it.
class ConnectionTest : public remote_tests::DataDirTest {
protected:
    static void SetUpTestSuite() { server = new SshServer(); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        // The base set-up has to come first, because store() and write() below belong to that
        // fixture.
        DataDirTest::SetUp();
        // Both groups of routes get the same store, so a configuration made by generate-key can be
        // tested by its id and a key trusted through one route counts in the other.
        remote::add_remote_config_routes(router, store(), remote_tests::let_everything_through);
        remote::add_connection_test_routes(router, store(), remote_tests::let_everything_through);
        // The shared server is one the user trusts; first contact is tested with a server
        // of its own.
        write("pelmora_known_hosts", server->known_hosts_line() + "\n");
    }

    Json trust(int port, std::string const& fingerprint)
    {
        return call("/api/known-hosts",
                    Json({{"host", "127.0.0.1"}, {"port", port}, {"fingerprint", fingerprint}}).dump());
    }

    Json call(std::string const& target, std::string const& body = "")
    {
        // A failed login still answers 200 with "success" false; another status means that the
        // route itself broke. The check is an EXPECT because gtest's ASSERT macros cannot be used
        // in a function that returns a value.
        auto answer = call_route(router, {Verb::post, target, body, {}});
        EXPECT_EQ(answer.status, 200u) << target << " -> " << answer.body;
        return answer_json(answer);
    }

    Json test(Json const& body) { return call("/api/remote-configs/test", body.dump()); }

    // The port is a parameter so that the shared server's credentials can also be aimed at a
    // socket that is no SSH server.
    static Json valid_body(int port)
    {
        return {{"host", "127.0.0.1"}, {"port", port}, {"username", server->user()}, {"password", server->password()}};
    }

    std::string known_hosts() const
    {
        // The error_code overload reports a file system error as "does not exist" instead of
        // throwing, and a file that does not exist reads as empty, so callers can compare contents
        // before and after without a special case.
        std::error_code ec;
        return std::filesystem::exists(file("pelmora_known_hosts"), ec) ? read("pelmora_known_hosts") : "";
    }

    static inline SshServer* server = nullptr;
    http::Router router;
};

// The body is taken by value, so the caller's copy stays intact and can serve as the base for
// several rows.
Json changed(Json body, char const* field, Json value)
{
    body[field] = std::move(value);
    return body;
}

bool failed_with_prefix(Json const& answer, std::string const& prefix)
{
    // Exactly two members are allowed, so an answer that also carries "host_key" does not pass.
    // The type is checked before get() because get() throws on a value that is not a string. An
    // empty prefix accepts any error text.
    return answer.size() == 2 && answer["success"] == false && answer["error"].is_string() &&
        answer["error"].get<std::string>().starts_with(prefix);
}

TEST_F(ConnectionTest, LogsInAndRunsTheCommand)
{
    auto const answer = test(valid_body(server->port()));

    // Fatal on purpose: a failed answer has no "response_time", and the conversion below would
    // throw instead of showing the log.
    ASSERT_EQ(answer["success"], true) << answer.dump() << server->log_text();
    EXPECT_EQ(answer["message"], "成功连接到 127.0.0.1:" + std::to_string(server->port()));
    EXPECT_EQ(answer["output"], "Connection Test");
    auto const seconds = answer["response_time"].get<double>();
    EXPECT_GE(seconds, 0.0);
    EXPECT_LT(seconds, 10.0);
    // The time must already be rounded to hundredths: 0.24 comes back unchanged, while 0.237 would
    // become 0.24 and fail.
    EXPECT_DOUBLE_EQ(seconds, std::round(seconds * 100) / 100);
    EXPECT_NE(logs().find("测试SSH连接: pelmora-test@127.0.0.1:" + std::to_string(server->port())), std::string::npos);
    // The log line names user, host and port, but the password must not appear anywhere in the
    // log.
    EXPECT_EQ(logs().find(server->password()), std::string::npos);

    // A port sent as text works too.
    auto body = valid_body(server->port());
    body["port"] = std::to_string(server->port());
    auto const again = test(body);

    ASSERT_EQ(again["success"], true) << again.dump();
    EXPECT_EQ(again["message"], "成功连接到 127.0.0.1:" + std::to_string(server->port()));
    // Two logins to a host that is already recorded leave the file with the one line that SetUp
    // wrote.
    EXPECT_EQ(known_hosts(), server->known_hosts_line() + "\n");
}

TEST_F(ConnectionTest, AnUnknownHostGetsNoPasswordUntilTheUserTrustsItsFingerprint)
{
    // This server's key is not in the file that SetUp wrote, which makes it a first contact.
    SshServer own_server;
    auto const body = Json{{"host", "127.0.0.1"},
                           {"port", own_server.port()},
                           {"username", own_server.user()},
                           {"password", own_server.password()}};
    auto const fingerprint = own_server.host_key_fingerprint();

    auto const first = test(body);

    ASSERT_EQ(first["success"], false) << first.dump();
    EXPECT_TRUE(first["error"].get<std::string>().starts_with(
        "SSH连接失败: 未知的主机 ([127.0.0.1]:" + std::to_string(own_server.port()) + ")"))
        << first.dump();
    EXPECT_NE(first["error"].get<std::string>().find(fingerprint), std::string::npos) << first.dump();
    // For an unknown key the answer also gives host and port, which together with the fingerprint
    // are the three values the known-hosts route takes.
    EXPECT_EQ(first["host_key"],
              Json({{"type", "ssh-ed25519"},
                    {"fingerprint", fingerprint},
                    {"status", "unknown"},
                    {"host", "127.0.0.1"},
                    {"port", own_server.port()}}));
    // Neither an accepted nor a failed attempt may be logged: a failed one would show that a
    // password had been sent before the key was trusted.
    EXPECT_EQ(own_server.log_text().find("Accepted password"), std::string::npos) << own_server.log_text();
    EXPECT_EQ(own_server.log_text().find("Failed password"), std::string::npos) << own_server.log_text();
    auto const trusted_before = known_hosts();

    // A fingerprint the server does not offer records nothing.
    auto const wrong = trust(own_server.port(), server->host_key_fingerprint());
    EXPECT_EQ(wrong["success"], false) << wrong.dump();
    EXPECT_EQ(known_hosts(), trusted_before);

    // The confirmed one is recorded once, however often it is confirmed.
    EXPECT_EQ(trust(own_server.port(), fingerprint), Json({{"success", true}}));
    EXPECT_EQ(trust(own_server.port(), fingerprint), Json({{"success", true}}));
    // The new line goes after the existing ones, and confirming twice adds it once.
    EXPECT_EQ(known_hosts(), trusted_before + own_server.known_hosts_line() + "\n");
    auto const second = test(body);
    ASSERT_EQ(second["success"], true) << second.dump();
    // A known key is reported without host and port, since there is nothing left to confirm.
    EXPECT_EQ(second["host_key"], Json({{"type", "ssh-ed25519"}, {"fingerprint", fingerprint}, {"status", "known"}}));
}

TEST_F(ConnectionTest, NamesTheFirstMissingFieldInOrder)
{
    struct Row {
        Json body;
        std::string error;
    };
    auto const full = valid_body(server->port());
    // Builds one row's body from the valid one. A discarded value erases the field, and anything
    // else, null included, replaces it.
    auto change = [&](std::initializer_list<std::pair<char const*, Json>> changes) {
        auto body = full;
        for (auto const& [field, value] : changes) {
            if (value.is_discarded()) body.erase(field);
            else body[field] = value;
        }
        return body;
    };
    // Null cannot mark a field for erasure because null is itself one of the tested values, so the
    // discarded state does.
    auto const gone = Json(Json::value_t::discarded);
    // Zero, false, null and empty text count as absent, just like a field that is not there. With
    // both host and password gone, only host is named, because the check stops at the first field
    // it misses.
    Row const rows[] = {
        {Json::object(), "缺少必填字段: host"},
        {change({{"host", gone}, {"password", gone}}), "缺少必填字段: host"},
        {change({{"password", gone}}), "缺少必填字段: password"},
        {change({{"password", ""}}), "缺少必填字段: password"},
        {change({{"port", 0}}), "缺少必填字段: port"},
        {change({{"username", nullptr}}), "缺少必填字段: username"},
        {change({{"host", false}}), "缺少必填字段: host"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(test(row.body), Json({{"success", false}, {"error", row.error}})) << row.body.dump();
}

TEST_F(ConnectionTest, BodiesThatAreNotJsonObjectsAnswerFailure)
{
    // In turn: cut-off JSON, an array, a bare string and an empty body. Each must still give a
    // regular failure answer.
    for (std::string body : {"{\"password\": \"leaky-secret", "[]", "\"x\"", ""}) {
        auto const answer = call("/api/remote-configs/test", body);

        // The empty prefix checks only the shape of the answer, not the wording of the error.
        EXPECT_TRUE(failed_with_prefix(answer, "")) << body << " -> " << answer.dump();
    }
    EXPECT_NE(logs().find("测试远程连接失败: "), std::string::npos);
    // A JSON parse error can quote the text it stopped at, which here is the password, so the log
    // must not repeat such a message as it is.
    EXPECT_EQ(logs().find("leaky-secret"), std::string::npos);
}

TEST_F(ConnectionTest, LoginFailuresAnswerWithTheLoginPrefix)
{
    // Stands before the table because one row needs its port, and stays alive until the loop has
    // used it.
    LoopbackSocket refusing(false);
    struct Row {
        char const* what;
        Json body;
        std::string error_prefix;
    };
    auto const full = valid_body(server->port());
    // Each row spoils one field of a body that otherwise logs in, so the failure can only come
    // from that field. Host 5 is not empty, so it passes the required-field check and fails later,
    // with the login prefix; 70000 is a number, but above 65535.
    Row const rows[] = {
        {"wrong password", changed(full, "password", "not the password"), "SSH连接失败: "},
        {"refused port", changed(full, "port", refusing.port()), "SSH连接失败: "},
        {"port text", changed(full, "port", "abc"), "SSH连接失败: 端口必须是数字"},
        {"port range", changed(full, "port", 70000), "SSH连接失败: 端口必须在 1-65535 范围内"},
        {"unknown host", changed(full, "host", "no-such-host.invalid"), "SSH连接失败: "},
        {"host not text", changed(full, "host", 5), "SSH连接失败: "},
    };
    for (auto const& row : rows) {
        auto const answer = test(row.body);

        EXPECT_TRUE(failed_with_prefix(answer, row.error_prefix)) << row.what << " -> " << answer.dump();
    }
    EXPECT_EQ(logs().find(server->password()), std::string::npos);
}

TEST_F(ConnectionTest, AChangedHostKeyRefusesTheLoginNamingBothFingerprintsUntilItIsForgotten)
{
    // The key is replaced during this test, which on the shared server would break the tests that
    // rely on its recorded line.
    SshServer own_server;
    auto const body = Json{{"host", "127.0.0.1"},
                           {"port", own_server.port()},
                           {"username", own_server.user()},
                           {"password", own_server.password()}};
    auto const old_fingerprint = own_server.host_key_fingerprint();
    ASSERT_EQ(trust(own_server.port(), old_fingerprint)["success"], true) << own_server.log_text();
    ASSERT_EQ(test(body)["success"], true) << own_server.log_text();
    // Taken after the trust and the first login, so the comparison below shows that the refused
    // attempt changed nothing.
    auto const recorded = known_hosts();
    // The same body is used again afterwards, so the new key turns up at the address where the old
    // one is recorded.
    own_server.restart_with_new_host_key();
    auto const new_fingerprint = own_server.host_key_fingerprint();

    auto const answer = test(body);

    ASSERT_EQ(answer["success"], false) << answer.dump();
    auto const error = answer["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("SSH连接失败: 主机密钥已改变")) << error;
    EXPECT_NE(error.find("已记录的指纹 " + old_fingerprint), std::string::npos) << error;
    EXPECT_NE(error.find("服务器提供的指纹 " + new_fingerprint), std::string::npos) << error;
    EXPECT_EQ(answer["host_key"],
              Json({{"type", "ssh-ed25519"},
                    {"fingerprint", new_fingerprint},
                    {"status", "changed"},
                    {"recorded_fingerprints", {old_fingerprint}}}));
    EXPECT_EQ(known_hosts(), recorded);
    // The first and last match coincide only while the log holds at most one accepted login. The
    // login before the restart accounts for one, so a second would make the two positions differ.
    EXPECT_EQ(own_server.log_text().find("Accepted password"), own_server.log_text().rfind("Accepted password"))
        << "the password must not be sent to a server with a changed key";

    // Trusting the new key is refused while the old one is recorded; forgotten, the new
    // key is a first contact again.
    EXPECT_EQ(trust(own_server.port(), new_fingerprint)["success"], false);
    auto const entries = call_route(router, {Verb::get, "/api/known-hosts", "", {}});
    auto const listed = answer_json(entries)["entries"];
    // SetUp wrote the shared server's line first and trust() appended this one, so index 1 is the
    // entry to forget.
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    EXPECT_EQ(listed[1]["fingerprint"], old_fingerprint);
    call_route(router, {Verb::delete_, "/api/known-hosts/" + listed[1]["id"].get<std::string>(), "", {}});
    auto const again = test(body);
    // With the old record gone there is nothing to contradict the new key, so the status goes from
    // "changed" back to "unknown" and the user can confirm it.
    EXPECT_EQ(again["host_key"]["status"], "unknown") << again.dump();
    EXPECT_EQ(again["host_key"]["fingerprint"], new_fingerprint);
}

TEST_F(ConnectionTest, KeyLoginsWithAndWithoutPassphrase)
{
    struct Row {
        char const* what;
        test_support::UserKey key;
        std::string passphrase;
    };
    Row const rows[] = {
        {"openssh, no passphrase", test_support::make_user_key(), ""},
        {"openssh, passphrase", test_support::make_user_key("k3y phrase"), "k3y phrase"},
        {"pem rsa, passphrase", test_support::make_user_key("pem phrase", "pem"), "pem phrase"},
    };
    for (auto const& row : rows) {
        // The key has to be authorized before the login. It stays so on the shared server, which
        // is why the test for an unknown key makes a pair of its own.
        server->authorize_key(row.key.public_key);
        Json body = {{"host", "127.0.0.1"},
                     {"port", server->port()},
                     {"username", server->user()},
                     {"auth_type", "key"},
                     {"private_key", row.key.private_key}};
        // The field is left out altogether for a key without a passphrase, so that row also covers
        // a body that does not mention one.
        if (!row.passphrase.empty()) body["passphrase"] = row.passphrase;

        auto const answer = test(body);

        EXPECT_EQ(answer["success"], true) << row.what << " -> " << answer.dump() << server->log_text();
        EXPECT_EQ(answer["output"], "Connection Test") << row.what;
        // The slice starts at offset 40, past the 36 characters that an OpenSSH header line takes
        // with its line break, so it holds key text and not just the header.
        EXPECT_EQ(logs().find(row.key.private_key.substr(40, 40)), std::string::npos) << row.what;
    }
    // With "auth_type" set to "key" the required secret is private_key, and the absent password is
    // not complained about.
    EXPECT_EQ(
        test({{"host", "127.0.0.1"}, {"port", server->port()}, {"username", server->user()}, {"auth_type", "key"}}),
        Json({{"success", false}, {"error", "缺少必填字段: private_key"}}));
}

TEST_F(ConnectionTest, AKeyTheServerDoesNotKnowIsRefusedAsAnAuthenticationFailure)
{
    // This pair is never authorized on the server, so the key is readable but refused.
    auto const stranger = test_support::make_user_key();
    auto const answer = test({{"host", "127.0.0.1"},
                              {"port", server->port()},
                              {"username", server->user()},
                              {"auth_type", "key"},
                              {"private_key", stranger.private_key}});

    EXPECT_TRUE(failed_with_prefix(answer, "SSH连接失败: Authentication failed")) << answer.dump();
    auto const locked = test_support::make_user_key("the phrase");
    auto const wrong_phrase = test({{"host", "127.0.0.1"},
                                    {"port", server->port()},
                                    {"username", server->user()},
                                    {"auth_type", "key"},
                                    {"private_key", locked.private_key},
                                    {"passphrase", "nope"}});
    // A wrong passphrase gets its own text instead of "Authentication failed", so the user can
    // tell a key that cannot be opened from one the server refuses.
    EXPECT_EQ(wrong_phrase,
              Json({{"success", false}, {"error", "SSH连接失败: 私钥无法解析，请检查私钥内容和密码短语"}}));
}

TEST_F(ConnectionTest, AGeneratedPairLogsInOnceItsPublicKeyIsAuthorized)
{
    auto const made = call(
        "/api/remote-configs/generate-key",
        Json({{"name", "generated"}, {"host", "127.0.0.1"}, {"port", server->port()}, {"username", server->user()}})
            .dump());
    ASSERT_EQ(made["success"], true) << made.dump();
    auto const id = made["config"]["id"].get<std::string>();

    // The same saved configuration is tested before and after the key is authorized, so the public
    // key alone explains the change.
    EXPECT_TRUE(failed_with_prefix(call("/api/remote-configs/" + id + "/test"), "SSH连接失败: Authentication failed"));
    server->authorize_key(made["public_key"].get<std::string>());
    auto const answer = call("/api/remote-configs/" + id + "/test");
    EXPECT_EQ(answer["success"], true) << answer.dump() << server->log_text();
    // The dialog of the saved connection tests it without pasting the key again.
    auto const from_dialog = test({{"id", id},
                                   {"host", "127.0.0.1"},
                                   {"port", server->port()},
                                   {"username", server->user()},
                                   {"auth_type", "key"}});
    // The body has an id but no private_key. Without the id such a body is answered with "缺少必填字段:
    // private_key", so the key must come from the saved configuration.
    EXPECT_EQ(from_dialog["success"], true) << from_dialog.dump();
}

TEST_F(ConnectionTest, ASilentServerFailsWithinTheTimeouts)
{
    LoopbackSocket silent(true);
    auto const started = std::chrono::steady_clock::now();

    auto const answer = test(valid_body(silent.port()));

    // Measured before the checks so that only the request counts, and on the steady clock so that
    // a change of the system time cannot distort it.
    auto const elapsed = std::chrono::steady_clock::now() - started;
    // This port is not in the known-hosts file either, yet the answer must have no "host_key": the
    // attempt ends before any key is offered.
    EXPECT_TRUE(failed_with_prefix(answer, "SSH连接失败: ")) << answer.dump();
    // Three seconds of slack are allowed on top of the connect timeout.
    EXPECT_LT(elapsed, remote::connect_timeout + std::chrono::seconds(3));
}

TEST_F(ConnectionTest, TestsASavedConfigurationWithItsDecryptedPassword)
{
    auto const created = store().create_config({{"name", "local sshd"},
                                                {"host", "127.0.0.1"},
                                                {"port", server->port()},
                                                {"username", server->user()},
                                                {"password", server->password()}});
    auto const id = created.id;
    // Read after the configuration is created, to show below that testing it writes nothing back
    // to the store.
    auto const before = read("pelmora_remote_configs.json");

    auto const answer = call("/api/remote-configs/" + id + "/test");

    ASSERT_EQ(answer["success"], true) << answer.dump();
    EXPECT_EQ(answer["output"], "Connection Test");
    EXPECT_EQ(read("pelmora_remote_configs.json"), before);
    EXPECT_NE(logs().find("测试已保存的SSH连接: pelmora-test@127.0.0.1:"), std::string::npos);
}

TEST_F(ConnectionTest, SavedConfigurationFailures)
{
    // The key is thrown away at once, so the store has no way to decrypt this token.
    auto const foreign_token = remote::Fernet(remote::Fernet::generate_key()).encrypt(server->password());
    write_store({{"remote_1",
                  {{"id", "remote_1"},
                   {"host", "127.0.0.1"},
                   {"port", server->port()},
                   {"username", server->user()},
                   {"password", foreign_token}}},
                 {"remote_2", {{"id", "remote_2"}, {"host", "127.0.0.1"}, {"password", "x"}}}});

    EXPECT_EQ(call("/api/remote-configs/remote_9/test"), Json({{"success", false}, {"error", "配置不存在"}}));
    // A token of another key is tried as the password itself, and the server refuses it.
    EXPECT_TRUE(failed_with_prefix(call("/api/remote-configs/remote_1/test"), "SSH连接失败: "));
    // This configuration has neither port nor username. Only the shape of the answer is checked,
    // not its wording.
    EXPECT_TRUE(failed_with_prefix(call("/api/remote-configs/remote_2/test"), ""));
    EXPECT_NE(logs().find("测试已保存连接失败: "), std::string::npos);
}

}  // namespace
