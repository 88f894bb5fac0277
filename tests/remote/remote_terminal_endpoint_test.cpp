/*
 * Checks how the password in a remote configuration is turned into a token, turned back, and kept
 * out of log text. The tests use the fixture's cipher, made anew for each test, so a token made in
 * one step can be opened in the next. Values without a usable password must come back as they went
 * in, and encryption must leave its input untouched.
 */
#include "remote/remote_terminal_endpoint.hpp"
#include "remote/ssh_crypto.hpp"

#include <gtest/gtest.h>

#include "remote/ssh_crypto.hpp"
#include "remote_fixture.hpp"

namespace {

using common::Json;
using RemoteTerminalEndpoint = remote_tests::DataDirTest;

TEST_F(RemoteTerminalEndpoint, EncryptsOnlyAPlainPasswordAndLeavesTheOriginal)
{
    Json config = {{"host", "h"}, {"port", 22}, {"username", "u"}, {"password", "pw"}, {"extra", 1}};

    auto stored = remote::encrypt_remote_config(cipher(), config);

    EXPECT_EQ(config["password"], "pw");
    auto token = stored["password"].get<std::string>();
    EXPECT_TRUE(token.starts_with("gAAAAA")) << token;
    EXPECT_EQ(stored["extra"], 1);
    EXPECT_EQ(remote::encrypt_remote_config(cipher(), stored)["password"], token) << "a token is not encrypted twice";
    EXPECT_EQ(remote::decrypt_remote_config(cipher(), stored), config);
}

TEST_F(RemoteTerminalEndpoint, EmptyAndMissingPasswordsAndOtherValuesPassUnchanged)
{
    for (Json value : {Json(nullptr), Json::object(), Json{{"password", ""}}, Json{{"password", nullptr}},
                       Json{{"password", "plain"}}, Json::array({1, 2})}) {
        EXPECT_EQ(remote::decrypt_remote_config(cipher(), value), value) << value.dump();
        // The plain password is the one row that encryption must change; decryption leaves it
        // alone because it is no token.
        bool const plain = value.is_object() && value.contains("password") && value["password"] == "plain";
        if (!plain) {
            EXPECT_EQ(remote::encrypt_remote_config(cipher(), value), value) << value.dump();
        }
    }
}

TEST_F(RemoteTerminalEndpoint, NumericPasswordIsStoredEncryptedAsText)
{
    auto stored = remote::encrypt_remote_config(cipher(), Json{{"password", 123456}});

    ASSERT_TRUE(stored["password"].is_string());
    EXPECT_EQ(cipher().decrypt_password(stored["password"].get<std::string>()), "123456");
}

TEST_F(RemoteTerminalEndpoint, LogTextLeavesOutThePasswordOrShowsOnlyTheLength)
{
    // Lengths count characters, not bytes: 密码 s3cret is 2 + 1 + 6 = 9. Text that is not a JSON
    // object, an array included, shows only its length.
    struct Row {
        std::string config_json;
        std::string shown;
    } const rows[] = {
        {R"({"host":"h","password":"s3cret","port":22})", R"({"host":"h","port":22})"},
        {R"({"host":"主机"})", R"({"host":"主机"})"},
        {R"(["s3cret"])", "<10 个字符>"},
        {R"({"password":"s3cret")", "<20 个字符>"},
        {"密码 s3cret", "<9 个字符>"},
    };
    for (auto const& row : rows) EXPECT_EQ(remote::config_for_log(row.config_json), row.shown) << row.config_json;
}

}  // namespace
