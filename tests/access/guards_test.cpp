/*
 * Sends requests through a small router to check what the token guards admit, how they word a
 * refusal and what they log. The fixture registers a route for each guard with a handler that
 * answers {"ran":true}, so the body of an answer tells whether the request got past the guard. The
 * password-change and backup checks are plain functions and are called directly with a request
 * built from headers. Several tests replace or delete the secret file between issuing a token and
 * presenting it, which separates the checks that depend on the file from those that go on without
 * it.
 */
#include "access/guards.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/access_test_fixture.hpp"
#include "access/auth_manager.hpp"
#include "support/route_call.hpp"

namespace {

using access_control::AuthManager;
using access_control::GuardedModule;
using access_test::AccessTest;
using http::Verb;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Headers = std::vector<std::pair<std::string, std::string>>;

// GoogleTest builds a new fixture object for each test, so router_ starts empty and SetUp
// registers the routes again. A route added inside one test would not be seen by another.
class Guards : public AccessTest {
protected:
    void SetUp() override
    {
        // This override replaces the base version, so the base set-up has to be called by hand. It
        // comes first so that the guards are made after the test's surroundings are in place.
        AccessTest::SetUp();
        guard_route("/main", access_control::verify_token_for_api());
        guard_route("/remote-configs", access_control::verify_token(GuardedModule::remote_configs));
        guard_route("/theme", access_control::verify_token(GuardedModule::theme));
        guard_route("/custom-commands", access_control::verify_token(GuardedModule::custom_commands));
        guard_route("/socket", access_control::terminal_socket_guard());
    }

    // A route whose handler only says that it ran.
    void guard_route(std::string path, http::Guard guard)
    {
        // The handler captures nothing. A coroutine lambda with captures would read them through
        // the lambda object, which must then live until the coroutine has finished.
        router_.add(
            {Verb::get, std::move(path), std::move(guard), [](http::Request&) -> boost::asio::awaitable<http::Answer> {
                 co_return http::Answer::json(common::Json{{"ran", true}});
             }});
    }

    // Sends a GET without a body. The query string is part of target, as in "/socket?token=...",
    // because the socket guard takes its token from there and not from a header.
    http::Answer call(std::string const& target, Headers headers = {})
    {
        return test_support::call_route(router_, {Verb::get, target, "", std::move(headers)});
    }

    static Headers bearer(std::string const& token) { return {{"Authorization", "Bearer " + token}}; }

    static http::Request request_with(Headers const& headers)
    {
        http::Request request;
        for (auto const& [name, value] : headers) request.headers.insert(name, value);
        return request;
    }

    // Gives empty text when the answer has no "detail" member, as with the handler's {"ran":true}.
    // A comparison with "" therefore means that the guard let the request in.
    static std::string detail(http::Answer const& answer)
    {
        return test_support::answer_json(answer).value("detail", "");
    }

private:
    http::Router router_;
};

// The guards that share one set of refusal texts, for tests that loop over them. A new module
// guard needs a route in SetUp and an entry here; /main and /socket stay out because their answers
// differ.
constexpr char const* module_paths[] = {"/remote-configs", "/theme", "/custom-commands"};

// The header name may be in any case, but the scheme must be exactly "Bearer" and a space. Each
// occurrence of that text is then cut out, not just the first: "Bearer a.Bearer b" becomes "a.b".
// With two spaces, "Bearer  abc" loses one of them with the scheme and keeps the other, giving "
// abc".
TEST_F(Guards, BearerTokenNeedsTheExactSchemeAndDropsEveryOccurrence)
{
    struct Row {
        Headers headers;
        std::optional<std::string> token;
    } const rows[] = {
        {{}, std::nullopt},
        {{{"Authorization", "bearer abc"}}, std::nullopt},
        {{{"Authorization", "Bearerabc"}}, std::nullopt},
        {{{"Authorization", "Basic abc"}}, std::nullopt},
        {{{"Authorization", "Bearer abc"}}, "abc"},
        {{{"authorization", "Bearer abc"}}, "abc"},
        {{{"Authorization", "Bearer "}}, std::nullopt},  // HTTP drops the trailing space
        {{{"Authorization", "Bearer  abc"}}, " abc"},
        {{{"Authorization", "Bearer Bearer abc"}}, "abc"},
        {{{"Authorization", "Bearer a.Bearer b"}}, "a.b"},
    };
    for (auto const& row : rows) {
        auto request = request_with(row.headers);

        auto token = access_control::bearer_token(request);

        // The first header is read just when there is one, since indexing an empty vector is
        // undefined.
        EXPECT_EQ(token, row.token) << "header: " << (row.headers.empty() ? "(none)" : row.headers[0].second);
    }
}

// The main guard has one text for both bad and expired tokens, while the module guards tell the
// two apart. The expiry rows lie on either side of the leeway: 5 seconds past expiry is admitted,
// 11 seconds is refused. "Bearer " with nothing after it counts as a missing token, not an invalid
// one, because the trailing space is dropped and the scheme no longer matches.
TEST_F(Guards, MainAndModuleGuardsAnswerEachCaseWithTheirTexts)
{
    // A null detail marks a row that must be admitted; the expected body is then the handler's own
    // answer instead of a refusal.
    struct Row {
        char const* what;
        Headers headers;
        unsigned status;
        char const* main_detail;
        char const* module_detail;
    } const rows[] = {
        {"no header", {}, 401, "缺少认证令牌", "缺少认证令牌"},
        {"small-letter bearer",
         {{"Authorization", "bearer " + AuthManager::generate_token()}},
         401,
         "缺少认证令牌",
         "缺少认证令牌"},
        {"Bearer without a space",
         {{"Authorization", "Bearer" + AuthManager::generate_token()}},
         401,
         "缺少认证令牌",
         "缺少认证令牌"},
        {"another secret", bearer(token_expiring(1h, "another-secret")), 401, "认证令牌无效或已过期", "认证令牌无效"},
        {"alg none", bearer(common::base64url_encode(R"({"alg":"none"})", false) + ".e30."), 401,
         "认证令牌无效或已过期", "认证令牌无效"},
        {"Bearer and nothing else", bearer(""), 401, "缺少认证令牌", "缺少认证令牌"},
        {"garbage token", bearer("x"), 401, "认证令牌无效或已过期", "认证令牌无效"},
        {"expired", bearer(token_expiring(-11s)), 401, "认证令牌无效或已过期", "认证令牌已过期"},
        {"within the leeway", bearer(token_expiring(-5s)), 200, nullptr, nullptr},
        {"issued token", bearer(AuthManager::generate_token()), 200, nullptr, nullptr},
    };
    for (auto const& row : rows) {
        auto main = call("/main", row.headers);
        EXPECT_EQ(main.status, row.status) << "main guard, case: " << row.what;
        // The whole body is compared, not just its detail text, so an extra or renamed member in
        // the answer fails the test too.
        EXPECT_EQ(main.body,
                  row.main_detail ? http::Answer::detail(row.status, row.main_detail).body : R"({"ran":true})")
            << "main guard, case: " << row.what;

        for (auto const* path : module_paths) {
            auto module = call(path, row.headers);
            EXPECT_EQ(module.status, row.status) << path << ", case: " << row.what;
            EXPECT_EQ(module.body,
                      row.module_detail ? http::Answer::detail(row.status, row.module_detail).body : R"({"ran":true})")
                << path << ", case: " << row.what;
        }
    }
}

// The main and theme guards share one line, whereas the remote-configs and custom-commands guards
// each name their own area. A change to the shared text has to be made in both rows.
TEST_F(Guards, EachGuardLogsItsOwnMissingTokenWarning)
{
    struct Row {
        char const* path;
        char const* line;
    } const rows[] = {
        {"/main", "[warning] API请求缺少认证令牌"},
        {"/remote-configs", "[warning] SSH配置API请求缺少认证令牌"},
        {"/theme", "[warning] API请求缺少认证令牌"},
        {"/custom-commands", "[warning] 自定义命令API请求缺少认证令牌"},
    };
    for (auto const& row : rows) {
        // The log keeps growing from row to row, so its length is noted first and just the text
        // added by this call is compared. The match is exact: a second line from the same request
        // would fail it.
        auto const before = log_text().size();

        call(row.path);

        EXPECT_EQ(log_text().substr(before), std::string(row.line) + "\n") << row.path;
    }
}

// A module guard logs expiry with a line of its own, while another failure carries the checker's
// reason, here the failed signature. The client sees neither reason in this detail.
TEST_F(Guards, ModuleGuardsLogWhyATokenFails)
{
    call("/theme", bearer(token_expiring(-11s)));
    call("/theme", bearer(token_expiring(1h, "another-secret")));

    EXPECT_TRUE(logged("[warning] JWT令牌已过期\n"));
    EXPECT_TRUE(logged("[warning] JWT令牌无效: Signature verification failed"));
    EXPECT_FALSE(logged("[warning] API请求认证令牌无效或已过期")) << "the main guard's text stays its own";
}

// The main guard, the socket guard and the password-change check still accept the token without
// the file. The module guards and the backup checks need the file on each call and refuse a token
// that was good a moment before.
TEST_F(Guards, SecretFileDeletedWhileRunning)
{
    // Issued while the file is still there, so that the missing file is the one thing that can
    // turn the later answers into refusals.
    auto const token = AuthManager::generate_token();
    fs::remove(access_control::jwt_secret_file());

    EXPECT_EQ(call("/main", bearer(token)).status, 200u);
    EXPECT_EQ(call("/socket?token=" + token).status, 200u);
    EXPECT_FALSE(access_control::change_password_refusal(request_with(bearer(token))).has_value());
    for (auto const* path : module_paths) {
        auto answer = call(path, bearer(token));
        EXPECT_EQ(answer.status, 401u) << path;
        EXPECT_EQ(detail(answer), "认证失败") << path;
    }
    // These lines are looked for before the backup functions run, so it is the guarded routes that
    // must have written them. The log speaks of an inner 500 error, yet the client got a 401 with
    // a general text.
    auto const path_text = access_control::jwt_secret_file().string();
    EXPECT_TRUE(logged("[error] JWT密钥文件不存在: " + path_text));
    EXPECT_TRUE(logged("[error] 读取JWT密钥失败: 500: 服务器配置错误"));
    EXPECT_TRUE(logged("[error] 验证JWT令牌失败: 500: 服务器配置错误"));

    // The backup checks report the unreadable secret as an invalid token. Export refuses with a
    // real 401, while import answers 200 and puts the failure in the body, so a caller of import
    // must look at "success".
    EXPECT_FALSE(access_control::backup_validate_token(token));
    auto exported = access_control::backup_export_refusal(request_with(bearer(token)));
    ASSERT_TRUE(exported.has_value());
    EXPECT_EQ(exported->status, 401u);
    EXPECT_EQ(detail(*exported), "认证令牌无效");
    auto imported = access_control::backup_import_refusal(request_with(bearer(token)));
    ASSERT_TRUE(imported.has_value());
    EXPECT_EQ(imported->status, 200u);
    EXPECT_EQ(imported->body, R"({"success":false,"error":"认证令牌无效"})");
}

// Once the file holds another secret, the module guard refuses the token issued earlier and admits
// one signed with the new text, without a restart. The main guard goes on accepting the earlier
// token.
TEST_F(Guards, ModuleGuardsFollowTheSecretFileAtOnce)
{
    auto const token = AuthManager::generate_token();
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // guards below read the complete text.
    std::ofstream(access_control::jwt_secret_file()) << "a-secret-written-later";

    EXPECT_EQ(detail(call("/theme", bearer(token))), "认证令牌无效");
    EXPECT_EQ(detail(call("/theme", bearer(token_expiring(1h, "a-secret-written-later")))), "");
    EXPECT_EQ(call("/main", bearer(token)).status, 200u);
}

// A file of blanks and a newline counts as holding no secret at all. The module guard then gives
// the same general failure as for a deleted file, not its invalid-token text.
TEST_F(Guards, EmptySecretFileMatchesNoToken)
{
    std::ofstream(access_control::jwt_secret_file()) << "  \n";

    EXPECT_FALSE(access_control::backup_validate_token(token_expiring(1h, "")));
    EXPECT_FALSE(access_control::backup_validate_token(AuthManager::generate_token()));
    EXPECT_EQ(detail(call("/custom-commands", bearer(token_expiring(1h, "")))), "认证失败");
}

TEST_F(Guards, TerminalSocketGuardRefusesWith403)
{
    struct Row {
        char const* what;
        std::string target;
        unsigned status;
    } const rows[] = {
        {"no token parameter", "/socket", 403},
        {"empty token", "/socket?token=", 403},
        {"expired token", "/socket?token=" + token_expiring(-11s), 403},
        {"another secret", "/socket?token=" + token_expiring(1h, "another-secret"), 403},
        {"token only in the header", "/socket", 403},
        {"valid token", "/socket?token=" + AuthManager::generate_token(), 200},
    };
    for (auto const& row : rows) {
        // A valid bearer header goes along with each request. The refused rows thus show that the
        // socket guard looks at the query parameter and does not fall back to the header.
        auto answer = call(row.target, bearer(AuthManager::generate_token()));

        EXPECT_EQ(answer.status, row.status) << "case: " << row.what;
    }
}

// A refusal here has status 200 with "success":false, and no value means that the caller may go
// on. Expired and wrongly signed tokens get the same text.
TEST_F(Guards, ChangePasswordCheckAnswersWithSuccessFalse)
{
    struct Row {
        char const* what;
        Headers headers;
        std::optional<std::string> body;
    } const rows[] = {
        {"no header", {}, R"({"success":false,"error":"缺少认证令牌"})"},
        {"small-letter bearer", {{"Authorization", "bearer x"}}, R"({"success":false,"error":"缺少认证令牌"})"},
        {"expired", bearer(token_expiring(-11s)), R"({"success":false,"error":"认证令牌无效"})"},
        {"another secret", bearer(token_expiring(1h, "x")), R"({"success":false,"error":"认证令牌无效"})"},
        {"valid", bearer(AuthManager::generate_token()), std::nullopt},
    };
    for (auto const& row : rows) {
        auto refusal = access_control::change_password_refusal(request_with(row.headers));

        // Stops the test on a mismatch, because *row.body is read below on the strength of the
        // refusal having a value.
        ASSERT_EQ(refusal.has_value(), row.body.has_value()) << "case: " << row.what;
        if (refusal) {
            EXPECT_EQ(refusal->status, 200u) << "case: " << row.what;
            EXPECT_EQ(refusal->body, *row.body) << "case: " << row.what;
        }
    }
}

TEST_F(Guards, BackupChecksReadTheSecretFile)
{
    struct Row {
        char const* what;
        Headers headers;
        // No value means that both checks must let the request through. Import has no status
        // column because its refusals are expected to be 200.
        std::optional<unsigned> export_status;
        char const* export_detail;
        char const* import_error;
    } const rows[] = {
        {"no header", {}, 401, "缺少认证令牌", "缺少认证令牌"},
        {"Bearer without a space", {{"Authorization", "Bearerx"}}, 401, "缺少认证令牌", "缺少认证令牌"},
        {"expired", bearer(token_expiring(-11s)), 401, "认证令牌无效", "认证令牌无效"},
        {"another secret", bearer(token_expiring(1h, "x")), 401, "认证令牌无效", "认证令牌无效"},
        {"valid", bearer(AuthManager::generate_token()), std::nullopt, nullptr, nullptr},
    };
    for (auto const& row : rows) {
        auto request = request_with(row.headers);

        auto exported = access_control::backup_export_refusal(request);
        auto imported = access_control::backup_import_refusal(request);

        ASSERT_EQ(exported.has_value(), row.export_status.has_value()) << "case: " << row.what;
        // Both results are asserted before the block below, which reads the import refusal after
        // testing just the export one.
        ASSERT_EQ(imported.has_value(), row.export_status.has_value()) << "case: " << row.what;
        if (exported) {
            EXPECT_EQ(exported->status, *row.export_status) << "case: " << row.what;
            EXPECT_EQ(detail(*exported), row.export_detail) << "case: " << row.what;
            EXPECT_EQ(imported->status, 200u) << "case: " << row.what;
            EXPECT_EQ(test_support::answer_json(*imported)["error"], row.import_error) << "case: " << row.what;
        }
    }
}

// The three calls cover a missing header, an expired token and a valid one. Their results are
// dropped since this test looks at the log alone.
TEST_F(Guards, BackupExportLogsItsSteps)
{
    auto const token = AuthManager::generate_token();

    access_control::backup_export_refusal(request_with({}));
    access_control::backup_export_refusal(request_with(bearer(token_expiring(-11s))));
    access_control::backup_export_refusal(request_with(bearer(token)));

    // Joining the lines into one text checks their order and that nothing comes between them.
    // Without a header there is no length line.
    EXPECT_TRUE(logged("[info] 导出备份请求 - Authorization header 存在: False\n"
                       "[warning] 导出备份失败: 缺少认证令牌\n"));
    EXPECT_TRUE(logged("[info] 导出备份请求 - Authorization header 存在: True\n"
                       "[info] Token长度: " +
                       std::to_string(token_expiring(-11s).size()) +
                       "\n"
                       "[warning] JWT令牌已过期\n"
                       "[warning] 导出备份失败: 认证令牌无效\n"));
    EXPECT_TRUE(logged("[info] Token长度: " + std::to_string(token.size()) + "\n[info] JWT令牌验证成功\n"));
}

}  // namespace
