/*
 * Checks password storage and login tokens through AuthManager's static functions, against a real
 * auth file in a fresh data directory. Password tests either let the manager create the file or
 * plant one with chosen content, then look at the result, the bytes on disk and the captured log.
 * Token tests decode what was issued or pass in tokens made with a shifted expiry or another
 * secret. The log accumulates during a test, so table-driven cases remember its length before each
 * row and search only from there.
 */
#include "access/auth_manager.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/access_test_fixture.hpp"
#include "access/token_signer.hpp"
#include "common/json_file.hpp"
#include "common/local_time.hpp"
#include "common/random_ids.hpp"

namespace {

using access_control::AuthManager;
using access_test::AccessTest;
using common::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class AuthManagerTest : public AccessTest {
protected:
    static Json auth_record() { return common::read_json_file(access_control::auth_file()); }
    static std::string auth_bytes() { return common::read_file(access_control::auth_file()); }

    // Names come in the record's iteration order, so comparing the list checks the order of the
    // members as well as their presence.
    static std::vector<std::string> member_names(Json const& record)
    {
        std::vector<std::string> names;
        for (auto const& [name, value] : record.items()) names.push_back(name);
        return names;
    }

    // Decodes one dot-separated part of a token, 0 for the header and 1 for the payload, without
    // checking the signature. For "aa.bb.cc" and index 1, the first dot is at 2, so start becomes
    // 3, end is 5 and "bb" is decoded. The signature is not JSON, so index 2 is of no use here.
    static Json token_part(std::string const& token, int index)
    {
        std::size_t start = 0;
        for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
        auto end = token.find('.', start);
        std::string bytes;
        common::base64url_decode(token.substr(start, end - start), bytes);
        return Json::parse(bytes);
    }
};

TEST_F(AuthManagerTest, CreatePasswordWritesTheAuthFileInItsOrder)
{
    ASSERT_NO_THROW(AuthManager::create_password("first-password"));

    auto record = auth_record();
    EXPECT_EQ(member_names(record), (std::vector<std::string>{"password_hash", "salt", "created_at", "version"}));
    auto const hash = record["password_hash"].get<std::string>();
    // A bcrypt string has 7 characters of scheme and cost ("$2b$11$"), 22 of salt and 31 of
    // digest, 60 in all. The stored salt is the first two pieces together, hence the 29 below.
    EXPECT_EQ(hash.size(), 60u);
    EXPECT_TRUE(hash.starts_with("$2b$11$")) << hash;
    EXPECT_EQ(record["salt"], hash.substr(0, 29));
    EXPECT_TRUE(common::parse_iso_local(record["created_at"].get<std::string>()).has_value());
    EXPECT_EQ(record["version"], "1.0");
    EXPECT_TRUE(auth_bytes().starts_with("{\n  \"password_hash\": ")) << "two-space indentation";
    EXPECT_TRUE(AuthManager::check_password_exists());
    EXPECT_TRUE(AuthManager::verify_password("first-password"));
    // Differs only in the case of one letter, so a comparison that ignores case would show up.
    EXPECT_FALSE(AuthManager::verify_password("First-password"));
    EXPECT_TRUE(logged("[info] 密码创建成功"));
    EXPECT_FALSE(logged("first-password"));
}

TEST_F(AuthManagerTest, CreatePasswordReportsAnUnwritableFile)
{
    // A regular file stands where a parent directory is needed, so the directory cannot be
    // created. Unlike removed permissions, this also stops a test run as root.
    std::ofstream(data_dir() / "plain_file") << "x";
    common::set_data_dir(data_dir() / "plain_file" / "data");

    EXPECT_THROW(AuthManager::create_password("first-password"), http::ApiError);
    EXPECT_TRUE(logged("[error] 创建密码失败: "));
}

TEST_F(AuthManagerTest, PasswordExistsOnlyWithANonEmptyHashInAParsedFile)
{
    // A missing, empty or null hash quietly counts as no password, while content that does not
    // parse or is not an object also logs an error. The last row is no complete bcrypt hash yet
    // counts as existing: only verification looks at its form.
    struct Row {
        char const* content;
        bool exists;
        bool logs_error;
    } const rows[] = {
        {nullptr, false, false},
        {"not json {", false, true},
        {"[]", false, true},
        {"{}", false, false},
        {R"({"password_hash": ""})", false, false},
        {R"({"password_hash": null})", false, false},
        {R"({"password_hash": "$2b$04$x"})", true, false},
    };
    for (auto const& row : rows) {
        // Clears the previous row's file, so that the row with null content really runs without
        // one.
        fs::remove(access_control::auth_file());
        if (row.content) std::ofstream(access_control::auth_file()) << row.content;
        auto const errors_before = log_text().size();

        bool exists = AuthManager::check_password_exists();

        EXPECT_EQ(exists, row.exists) << "file: " << (row.content ? row.content : "(none)");
        // The search starts at the old end of the log; otherwise the error of an earlier row would
        // count for this one.
        bool logged_error = log_text().find("[error] 检查密码存在性失败: ", errors_before) != std::string::npos;
        EXPECT_EQ(logged_error, row.logs_error) << "file: " << (row.content ? row.content : "(none)");
    }
}

TEST_F(AuthManagerTest, VerifyWithoutAuthFileWarns)
{
    EXPECT_FALSE(AuthManager::verify_password("anything"));
    EXPECT_TRUE(logged("[warning] 认证文件不存在"));
}

TEST_F(AuthManagerTest, VerifyRefusesHashesOfOtherSchemes)
{
    // "abJnggxhB/yWI" is crypt("secret1", "ab"): the C library would take it as DES.
    std::ofstream(access_control::auth_file()) << R"({"password_hash": "abJnggxhB/yWI"})";
    // Makes sure that the refusal below comes from the hash's scheme and not from a file that was
    // taken as having no password.
    ASSERT_TRUE(AuthManager::check_password_exists());

    EXPECT_FALSE(AuthManager::verify_password("secret1"));
    EXPECT_TRUE(logged("[error] 验证密码失败: "));
    EXPECT_FALSE(logged("secret1"));
}

TEST_F(AuthManagerTest, ChangeKeepsCreatedAtAndOtherMembersAndAppendsUpdatedAt)
{
    store_password("old-password");
    auto record = auth_record();
    // A member that the manager does not write itself, with non-ASCII text, to show that a change
    // carries unknown members over intact.
    record["note"] = "管理员 ü";
    common::write_json_file(access_control::auth_file(), record);

    ASSERT_NO_THROW(AuthManager::change_password("old-password", "new-password"));

    auto changed = auth_record();
    EXPECT_EQ(member_names(changed),
              (std::vector<std::string>{"password_hash", "salt", "created_at", "version", "note", "updated_at"}));
    // The fixture's fixed timestamp would differ here if the change had stamped the creation time
    // anew.
    EXPECT_EQ(changed["created_at"], "2024-05-01T13:45:12.345678");
    EXPECT_EQ(changed["note"], "管理员 ü");
    EXPECT_TRUE(changed["password_hash"].get<std::string>().starts_with("$2b$11$"));
    // The salt member has to follow the new hash; keeping the old one would leave the two members
    // contradicting each other.
    EXPECT_EQ(changed["salt"], changed["password_hash"].get<std::string>().substr(0, 29));
    EXPECT_TRUE(common::parse_iso_local(changed["updated_at"].get<std::string>()).has_value());
    EXPECT_TRUE(AuthManager::verify_password("new-password"));
    EXPECT_FALSE(AuthManager::verify_password("old-password"));
    EXPECT_TRUE(logged("[info] 密码修改成功"));
}

TEST_F(AuthManagerTest, AuthFileIsWrittenAsPureAscii)
{
    store_password("old-password");
    auto record = auth_record();
    record["note"] = "管理员";
    common::write_json_file(access_control::auth_file(), record);

    ASSERT_NO_THROW(AuthManager::change_password("old-password", "新的密码六位"));

    auto bytes = auth_bytes();
    // The three characters must appear as JSON escapes, which a parser turns back into the same
    // text.
    EXPECT_NE(bytes.find(R"("note": "\u7ba1\u7406\u5458")"), std::string::npos) << bytes;
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // pass the comparison.
    for (unsigned char c : bytes) ASSERT_LT(c, 0x80) << bytes;
}

TEST_F(AuthManagerTest, NewPasswordNeedsSixCharactersNotBytes)
{
    struct Row {
        char const* new_password;
        bool changed;
    } const rows[] = {
        {"abcde", false},
        {"密码密码密", false},   // 5 characters, 15 bytes
        {"密码密码密码", true},  // 6 characters
        {"abcdef", true},
    };
    for (auto const& row : rows) {
        // Each row starts from the old password again, since an accepted row replaces it and the
        // next call would then fail for the wrong reason.
        store_password("old-password");
        // Taken after storing, because a new random salt makes the file's bytes differ from row to
        // row.
        auto const before = auth_bytes();

        // Starts as true because change_password reports refusal only by throwing.
        bool changed = true;
        try {
            AuthManager::change_password("old-password", row.new_password);
        } catch (http::ApiError const&) {
            changed = false;
        }

        EXPECT_EQ(changed, row.changed) << "new password: " << row.new_password;
        // Works both ways: a refused password must leave the bytes as they were, and an accepted
        // one must alter them.
        EXPECT_EQ(auth_bytes() == before, !row.changed) << "new password: " << row.new_password;
        if (row.changed) {
            EXPECT_TRUE(AuthManager::verify_password(row.new_password)) << row.new_password;
        }
    }
    EXPECT_TRUE(logged("[warning] 新密码长度不足"));
}

TEST_F(AuthManagerTest, WrongOldPasswordLeavesTheFileUntouched)
{
    store_password("old-password");
    auto const before = auth_bytes();

    EXPECT_THROW(AuthManager::change_password("not-the-password", "new-password"), http::ApiError);

    // Comparing bytes rather than members also catches a rewrite that only adds a timestamp or
    // changes the formatting.
    EXPECT_EQ(auth_bytes(), before);
    EXPECT_TRUE(logged("[warning] 原密码验证失败"));
}

TEST_F(AuthManagerTest, IssuedTokenCarriesExpIatAndSessionIdForADay)
{
    auto token = AuthManager::generate_token();

    EXPECT_EQ(token_part(token, 0)["alg"], "HS256");
    auto payload = token_part(token, 1);
    EXPECT_EQ(member_names(payload), (std::vector<std::string>{"exp", "iat", "session_id", "jti"}));
    // Both times are read from the token itself, so the difference is exactly 86400 seconds
    // however slowly the test runs.
    EXPECT_EQ(payload["exp"].get<long long>() - payload["iat"].get<long long>(), 24 * 3600);
    EXPECT_EQ(payload["session_id"].get<std::string>().size(), 22u);
    // A second token issued right away must get its own session id, so the id cannot depend on the
    // clock's second alone.
    EXPECT_NE(token_part(AuthManager::generate_token(), 1)["session_id"], payload["session_id"]);
    EXPECT_TRUE(AuthManager::validate_token(token));
    EXPECT_TRUE(logged("[info] 生成JWT令牌: iat="));
    EXPECT_TRUE(logged("[info] 验证JWT令牌: 当前时间="));
    EXPECT_TRUE(logged("[info] JWT令牌验证成功: iat="));
    // Only the signature, the part after the last dot, is searched for: a log line holding the
    // whole token would contain it too.
    EXPECT_FALSE(logged(token.substr(token.rfind('.') + 1))) << "tokens are never logged";
}

TEST_F(AuthManagerTest, TokenValidationHonoursTheLeewayAndTheSecret)
{
    // The first two rows bracket the leeway: 5 seconds past the expiry is still accepted, 11
    // seconds is not. The token with another secret has an hour left, so only its signature can be
    // the reason for refusal. The oversized one is 102400 characters without a dot, and the
    // expected message shows that its length is judged before its form.
    struct Row {
        char const* what;
        std::string token;
        bool valid;
        char const* line;
    } const rows[] = {
        {"5 s past exp", token_expiring(-5s), true, "[info] JWT令牌验证成功: "},
        {"11 s past exp", token_expiring(-11s), false, "[warning] JWT令牌已过期: Signature has expired"},
        {"another secret", token_expiring(1h, "another-secret"), false,
         "[warning] JWT令牌无效: Signature verification failed"},
        {"malformed", "not.a.token", false, "[warning] JWT令牌无效: "},
        {"oversized", std::string(100 * 1024, 'A'), false, "[warning] JWT令牌无效: Token is too large"},
    };
    for (auto const& row : rows) {
        auto const before = log_text().size();

        EXPECT_EQ(AuthManager::validate_token(row.token), row.valid) << "case: " << row.what;
        // The log line tells the reasons for refusal apart, which the boolean result cannot.
        EXPECT_NE(log_text().find(row.line, before), std::string::npos) << "case: " << row.what;
    }
}

TEST_F(AuthManagerTest, TokensSurviveAPasswordChange)
{
    store_password("old-password");
    auto token = AuthManager::generate_token();

    ASSERT_NO_THROW(AuthManager::change_password("old-password", "new-password"));

    // Tokens depend on the signing secret and their expiry, not on the password, so changing it
    // does not log out existing sessions.
    EXPECT_TRUE(AuthManager::validate_token(token));
}

TEST_F(AuthManagerTest, WorksWithAnInMemorySecretWhenTheFileCannotBeWritten)
{
    std::ofstream(data_dir() / "plain_file") << "x";
    common::set_data_dir(data_dir() / "plain_file" / "data");
    ::testing::internal::CaptureStdout();
    // SetUp has already initialised a secret in a writable directory; this second call meets the
    // blocked path and has to go on without saving.
    access_control::init_jwt_secret();
    auto printed = ::testing::internal::GetCapturedStdout();

    auto token = AuthManager::generate_token();

    // The failure is looked for in the captured standard output, not in the log.
    EXPECT_TRUE(printed.starts_with("保存JWT密钥失败: ")) << printed;
    // Issuing and validating must use the same secret held in memory, as none could be stored
    // under this path.
    EXPECT_TRUE(AuthManager::validate_token(token));
}

}  // namespace
