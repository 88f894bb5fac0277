#include "access/auth_routes.hpp"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "access/access_test_fixture.hpp"
#include "access/auth_manager.hpp"
#include "support/route_call.hpp"

namespace {

using access_control::AuthManager;
using access_test::AccessTest;
using common::Json;
using http::Verb;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class AuthRoutes : public AccessTest {
protected:
    // GoogleTest calls only the most derived SetUp, so the base one has to be called by hand. The
    // routes then go into a router that is new for each test.
    void SetUp() override
    {
        AccessTest::SetUp();
        access_control::add_auth_routes(router_);
    }

    // A caller's own headers replace the default list instead of adding to it, so the
    // change-password requests go out without a Content-Type.
    http::Answer post(std::string const& path, std::string body,
                      std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}})
    {
        return test_support::call_route(router_, {Verb::post, path, std::move(body), std::move(headers)});
    }

    // The answer's JSON; every answer of these endpoints is HTTP 200 with `success` first.
    static Json body_of(http::Answer const& answer)
    {
        // EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value;
        // after a mismatch the body is still parsed.
        EXPECT_EQ(answer.status, 200u);
        // Looks at the raw text, since a lookup in the parsed value says nothing about where a
        // member stood.
        EXPECT_TRUE(answer.body.starts_with(R"({"success":)")) << answer.body;
        return test_support::answer_json(answer);
    }

    // Gives the complete text of a refusal, so that comparing it with a raw body catches a changed
    // message, an extra member or another member order.
    static std::string failure(char const* text) { return Json{{"success", false}, {"error", text}}.dump(); }

    http::Router router_;
};

TEST_F(AuthRoutes, CheckTellsWhetherSetupIsNeeded)
{
    auto before = test_support::call_route(router_, {Verb::get, "/api/auth/check", "", {}});
    store_password("a-password");
    auto after = test_support::call_route(router_, {Verb::get, "/api/auth/check", "", {}});

    EXPECT_EQ(before.body, R"({"success":true,"needs_setup":true,"needs_setup_code":false})");
    EXPECT_EQ(after.body, R"({"success":true,"needs_setup":false,"needs_setup_code":false})");
    EXPECT_TRUE(logged("[info] 检查认证状态: 需要设置密码=True\n"));
    EXPECT_TRUE(logged("[info] 检查认证状态: 需要设置密码=False\n"));
}

TEST_F(AuthRoutes, SetupCreatesThePasswordAndAnswersAToken)
{
    // Six characters, but 18 bytes in UTF-8. Together with the five-character, 15-byte password
    // refused in the next test, it shows that the minimum of 6 counts characters and not bytes.
    auto answer = body_of(post("/api/auth/setup", R"({"password":"密码六个字符"})"));

    EXPECT_EQ(answer["success"], true);
    EXPECT_TRUE(AuthManager::validate_token(answer["token"].get<std::string>()));
    EXPECT_TRUE(AuthManager::verify_password("密码六个字符"));
    EXPECT_TRUE(logged("[info] 密码设置成功"));
}

TEST_F(AuthRoutes, SetupAnswersItsFailuresInOrder)
{
    struct Row {
        char const* what;
        bool password_exists;
        std::string body;
        char const* error;
    } const rows[] = {
        {"5 characters while a password exists", true, R"({"password":"abcde"})", "密码长度至少6位"},
        {"5 multi-byte characters", false, R"({"password":"密码密码密"})", "密码长度至少6位"},
        {"no password member", false, R"({})", "密码长度至少6位"},
        {"a password exists", true, R"({"password":"abcdefgh"})", "密码已设置"},
        {"body not JSON", false, "password=abcdefgh", "服务器错误"},
        {"body a JSON array", false, R"(["abcdefgh"])", "服务器错误"},
        {"password not text", false, R"({"password":12345678})", "服务器错误"},
        {"password with a NUL byte", false, R"({"password":"abc\u0000defgh"})", "密码设置失败"},
    };
    for (auto const& row : rows) {
        // Each row starts without a password; otherwise one stored for an earlier row would turn
        // later answers into "already set". Removing a file that does not exist is no error here.
        fs::remove(access_control::auth_file());
        if (row.password_exists) store_password("existing-password");

        auto answer = post("/api/auth/setup", row.body);

        EXPECT_EQ(answer.body, failure(row.error)) << "case: " << row.what;
        EXPECT_EQ(answer.status, 200u) << "case: " << row.what;
        // A refused setup must leave the existing password working.
        if (row.password_exists) {
            EXPECT_TRUE(AuthManager::verify_password("existing-password")) << "case: " << row.what;
        }
    }
    EXPECT_TRUE(logged("[error] 设置密码失败: "));
}

TEST_F(AuthRoutes, ConcurrentSetupsCreateOnePassword)
{
    // Each thread writes only its own element and both are joined before the first read, so the
    // array needs no lock.
    std::string answers[2];

    std::thread first([&] { answers[0] = post("/api/auth/setup", R"({"password":"first-password"})").body; });
    std::thread second([&] { answers[1] = post("/api/auth/setup", R"({"password":"second-password"})").body; });
    first.join();
    second.join();

    // Adds two bools, giving 0, 1 or 2. A sum of 2 would mean that both requests found no password
    // and one overwrote the other's.
    int const successes = (answers[0].find(R"("success":true)") != std::string::npos) +
        (answers[1].find(R"("success":true)") != std::string::npos);
    EXPECT_EQ(successes, 1) << answers[0] << "\n" << answers[1];
    // Either thread may win, so the expected password is taken from the answers. The loser has to
    // get the ordinary "already set" refusal, not a server error.
    auto const winner =
        answers[0].find(R"("success":true)") != std::string::npos ? "first-password" : "second-password";
    EXPECT_TRUE(AuthManager::verify_password(winner));
    EXPECT_TRUE(answers[0] == failure("密码已设置") || answers[1] == failure("密码已设置"));
}

TEST_F(AuthRoutes, LoginAnswersEachCase)
{
    // A missing member and a one-letter password get the same answer as a wrong password, so login
    // gives no hint about the length rule. A body that is valid JSON but only a text ends as a
    // server error, like one that does not parse.
    struct Row {
        char const* what;
        bool password_exists;
        std::string body;
        char const* error;  // nullptr: success with a token
        char const* line;
    } const rows[] = {
        {"no password set", false, R"({"password":"the-password"})", "管理员密码未设置，请在应用设置中创建密码",
         "[warning] 用户尝试登录但密码未设置"},
        {"right password", true, R"({"password":"the-password"})", nullptr, "[info] 用户登录成功"},
        {"wrong password", true, R"({"password":"the-passwort"})", "密码错误", "[warning] 用户登录失败：密码错误"},
        {"no password member", true, R"({})", "密码错误", "[warning] 用户登录失败：密码错误"},
        {"short password", true, R"({"password":"x"})", "密码错误", "[warning] 用户登录失败：密码错误"},
        {"body not JSON", true, "{", "服务器错误", "[error] 登录验证失败: "},
        {"body a JSON text", true, R"("the-password")", "服务器错误", "[error] 登录验证失败: "},
    };
    for (auto const& row : rows) {
        fs::remove(access_control::auth_file());
        if (row.password_exists) store_password("the-password");
        // Three rows expect the same "wrong password" line. Searching only from this offset makes
        // each request log its own; without it, the first such line would satisfy the later rows
        // too.
        auto const before = log_text().size();

        auto answer = body_of(post("/api/auth/login", row.body));

        if (row.error) {
            EXPECT_EQ(answer, Json::parse(failure(row.error))) << "case: " << row.what;
        } else {
            EXPECT_EQ(answer["success"], true) << "case: " << row.what;
            EXPECT_TRUE(AuthManager::validate_token(answer["token"].get<std::string>())) << "case: " << row.what;
        }
        EXPECT_NE(log_text().find(row.line, before), std::string::npos) << "case: " << row.what;
    }
}

TEST_F(AuthRoutes, ValidateAnswersValidity)
{
    // An invalid token is still a successful request, with `valid` false; `success` false is kept
    // for bodies the handler cannot use. A token that expired 5 seconds ago passes and one that
    // expired 11 seconds ago does not, so the leeway ends between the two. The tokens are made
    // when the table is built, and the gap leaves room for the time the loop takes.
    struct Row {
        char const* what;
        std::string body;
        std::string answer;
    } const rows[] = {
        {"empty object", "{}", R"({"success":true,"valid":false})"},
        {"empty token", R"({"token":""})", R"({"success":true,"valid":false})"},
        {"issued token", Json{{"token", AuthManager::generate_token()}}.dump(), R"({"success":true,"valid":true})"},
        {"within the leeway", Json{{"token", token_expiring(-5s)}}.dump(), R"({"success":true,"valid":true})"},
        {"expired", Json{{"token", token_expiring(-11s)}}.dump(), R"({"success":true,"valid":false})"},
        {"garbage", R"({"token":"a.b.c"})", R"({"success":true,"valid":false})"},
        {"body not JSON", "x", failure("服务器错误")},
        {"token not text", R"({"token":5})", failure("服务器错误")},
    };
    for (auto const& row : rows) {
        auto answer = post("/api/auth/validate", row.body);

        EXPECT_EQ(answer.body, row.answer) << "case: " << row.what;
        EXPECT_EQ(answer.status, 200u) << "case: " << row.what;
    }
    // The pattern spans two lines, so it also requires that nothing is logged between them.
    EXPECT_TRUE(logged("[info] 开始验证会话令牌: token存在=False, 长度=0\n[warning] 验证会话失败: 未提供令牌\n"));
    EXPECT_TRUE(logged("[info] 令牌验证结果: valid=True\n"));
    EXPECT_TRUE(logged("[info] 令牌验证结果: valid=False\n"));
    EXPECT_TRUE(logged("[error] 验证会话失败: JSON decode error at byte 1\n"
                       "[error] 异常详情: parse_error: JSON decode error at byte 1\n"));
}

TEST_F(AuthRoutes, ChangePasswordChecksTheTokenBeforeTheBody)
{
    store_password("old-password");
    // Made after the password is stored, because a password change makes earlier tokens invalid,
    // as the next test shows.
    auto const token = AuthManager::generate_token();
    // The first and third rows pair a missing or expired token with a body that is not JSON;
    // getting the token error proves that the token is checked first. The scheme word is matched
    // by case, so "bearer" counts as no token at all. Only with a valid token does the broken body
    // become a server error.
    struct Row {
        char const* what;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        char const* error;
    } const rows[] = {
        {"no header, body not JSON", {}, "not json", "缺少认证令牌"},
        {"small-letter bearer", {{"Authorization", "bearer " + token}}, "{}", "缺少认证令牌"},
        {"expired token, body not JSON", {{"Authorization", "Bearer " + token_expiring(-11s)}}, "x", "认证令牌无效"},
        {"token of another secret", {{"Authorization", "Bearer " + token_expiring(1h, "x")}}, "{}", "认证令牌无效"},
        {"valid token, body not JSON", {{"Authorization", "Bearer " + token}}, "x", "服务器错误"},
        {"empty old password",
         {{"Authorization", "Bearer " + token}},
         R"({"new_password":"new-password"})",
         "原密码和新密码不能为空"},
        {"empty new password",
         {{"Authorization", "Bearer " + token}},
         R"({"old_password":"old-password"})",
         "原密码和新密码不能为空"},
        {"5-character new password",
         {{"Authorization", "Bearer " + token}},
         R"({"old_password":"old-password","new_password":"密码密码密"})",
         "新密码长度至少6位"},
        {"wrong old password",
         {{"Authorization", "Bearer " + token}},
         R"({"old_password":"not-the-password","new_password":"new-password"})",
         "原密码错误或密码修改失败"},
    };
    // The whole file is compared after the loop, so even a rewrite of the same password with a new
    // salt would show up.
    auto const before = common::read_file(access_control::auth_file());
    for (auto const& row : rows) {
        auto answer = post("/api/auth/change-password", row.body, row.headers);

        EXPECT_EQ(answer.body, failure(row.error)) << "case: " << row.what;
        EXPECT_EQ(answer.status, 200u) << "case: " << row.what;
    }
    EXPECT_EQ(common::read_file(access_control::auth_file()), before);
    EXPECT_TRUE(logged("[error] 修改密码失败: JSON decode error at byte 1"));
}

TEST_F(AuthRoutes, ChangePasswordReplacesThePasswordAndAnswersANewToken)
{
    store_password("old-password");
    auto const token = AuthManager::generate_token();

    auto answer =
        body_of(post("/api/auth/change-password", R"({"old_password":"old-password","new_password":"новый пароль"})",
                     {{"Authorization", "Bearer " + token}}));

    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["message"], "密码修改成功");
    // The request's own token dies with the change, so the answer has to bring a new one or the
    // caller would be signed out.
    EXPECT_TRUE(AuthManager::validate_token(answer["token"].get<std::string>()));
    EXPECT_TRUE(AuthManager::verify_password("новый пароль"));
    EXPECT_FALSE(AuthManager::validate_token(token)) << "tokens signed before the change are refused";
}

TEST_F(AuthRoutes, PasswordsNeverReachTheLog)
{
    store_password("old-password");
    auto const token = AuthManager::generate_token();

    // The body stops inside the password text, so parsing fails. An error message that quoted the
    // input it had read would put the password into the log.
    post("/api/auth/setup", R"({"password":"hunter2-setup)");
    post("/api/auth/login", R"({"password":"hunter2-login)");
    post("/api/auth/login", R"({"password":"hunter2-login-2"})");
    post("/api/auth/change-password", R"({"old_password":"old-password","new_password":"hunter2-new)",
         {{"Authorization", "Bearer " + token}});
    // The surplus brace makes the body invalid after a complete token has been read.
    post("/api/auth/validate", Json{{"token", token}}.dump() + "}");

    EXPECT_FALSE(logged("hunter2")) << log_text();
    EXPECT_FALSE(logged("old-password")) << log_text();
    // Searches for the part after the last dot alone, so a token logged without its beginning
    // would be found as well.
    EXPECT_FALSE(logged(token.substr(token.rfind('.') + 1))) << log_text();
}

}  // namespace
