// A request called in-process (as handler tests call routes) meets the refusals of the
// connection: no route, another site's request, a body type the route does not take, a
// body above its limit, the guard; and an API answer is compressed for a client that
// accepts it. The same requests over a socket are tested against the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/router.hpp"
#include "support/route_call.hpp"

namespace {

using http::Answer;
using http::Verb;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Two POST routes share one handler that counts its runs in handled_, so a test can tell a refusal
// made ahead of the handler from an answer the handler gave. GoogleTest builds a new fixture for
// each test, so the count starts at 0 every time.
class RequestStages : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto echo = [this](http::Request& request) -> boost::asio::awaitable<Answer> {
            // Counted before the answer is built. The 2048 repeated characters give the
            // compression test a body that shrinks far below a quarter.
            ++handled_;
            co_return Answer::json({{"text", std::string(2048, 'x')}, {"body", request.body}});
        };
        router_.add({.method = Verb::post,
                     .pattern = "/api/echo",
                     .guard = [](http::Request const& request) -> std::optional<Answer> {
                         // An empty optional lets the request go on; an Answer ends it there. The
                         // comparison is exact, so the scheme's case and the single space matter.
                         if (request.header("Authorization") == "Bearer good") return std::nullopt;
                         return Answer::detail(401, "缺少认证令牌");
                     },
                     .handler = echo,
                     .body_limit = 16});
        // Same handler, but refusals of this route carry "success" and "error" in place of
        // "detail".
        router_.add_with_success_flag(Verb::post, "/api/flagged", {}, echo, {});
    }

    http::Router router_;
    int handled_ = 0;
};

TEST_F(RequestStages, RefusalsOnTheHeaderComeBeforeTheHandler)
{
    struct Row {
        char const* what;
        Verb method;
        char const* target;
        std::string body;
        Headers headers;
        unsigned status;
        char const* answer;
    };
    Headers const token = {{"Authorization", "Bearer good"}};
    // Puts the good token ahead of a row's own headers, so that such a row is refused for the one
    // thing it gets wrong and not by the guard.
    auto with = [&token](Headers more) {
        more.insert(more.begin(), token.begin(), token.end());
        return more;
    };
    // The limit is 16 bytes: "{}" has 2 and passes, while the last row's JSON has 26 and gets 413.
    std::vector<Row> const rows = {
        {"unknown path", Verb::post, "/api/none", "{}", token, 404, R"({"detail":"Not Found"})"},
        {"other method", Verb::get, "/api/echo", "", token, 405, R"({"detail":"Method Not Allowed"})"},
        {"other origin", Verb::post, "/api/echo", "{}",
         with({{"Origin", "https://evil.example"}, {"Host", "nas:5122"}}), 403, R"({"detail":"跨站请求被拒绝"})"},
        {"form body", Verb::post, "/api/echo", "a=b", with({{"Content-Type", "application/x-www-form-urlencoded"}}),
         415, R"({"detail":"请求类型必须为 application/json"})"},
        {"in the route's style",
         Verb::post,
         "/api/flagged",
         "a=b",
         {{"Content-Type", "text/plain"}},
         415,
         R"({"success":false,"error":"请求类型必须为 application/json"})"},
        {"no token", Verb::post, "/api/echo", "{}", {}, 401, R"({"detail":"缺少认证令牌"})"},
        {"above the limit", Verb::post, "/api/echo", R"({"text":"seventeen bytes"})", token, 413,
         R"({"detail":"请求体过大"})"},
    };
    for (auto const& row : rows) {
        auto answer = test_support::call_route(router_, {row.method, row.target, row.body, row.headers});
        EXPECT_EQ(answer.status, row.status) << row.what;
        EXPECT_EQ(answer.body, row.answer) << row.what;
    }
    // Both routes count in handled_, so zero covers all seven rows.
    EXPECT_EQ(handled_, 0);

    // Origin and Host agree on nas:5122, so this counts as the same site. It also shows that the
    // handler can be reached, without which the zero above would prove little, and that a body
    // sent with no Content-Type is taken.
    auto same_origin = test_support::call_route(
        router_, {Verb::post, "/api/echo", "{}", with({{"Origin", "https://nas:5122"}, {"Host", "nas:5122"}})});
    EXPECT_EQ(same_origin.status, 200u) << same_origin.body;
    EXPECT_EQ(handled_, 1);
}

TEST_F(RequestStages, ApiAnswersAreCompressedForClientsThatAcceptIt)
{
    Headers const token = {{"Authorization", "Bearer good"}};
    auto plain = test_support::call_route(router_, {Verb::post, "/api/echo", "{}", token});
    Headers gzip = token;
    gzip.emplace_back("Accept-Encoding", "gzip");
    auto compressed = test_support::call_route(router_, {Verb::post, "/api/echo", "{}", gzip});

    ASSERT_EQ(compressed.status, 200u);
    EXPECT_TRUE(plain.body.starts_with("{")) << plain.body;
    // The plain body is over 2048 bytes, so the compressed one has to fit in roughly 512.
    EXPECT_LT(compressed.body.size(), plain.body.size() / 4);
    auto const encoding = std::find(compressed.headers.begin(), compressed.headers.end(),
                                    std::pair<std::string, std::string>{"Content-Encoding", "gzip"});
    EXPECT_NE(encoding, compressed.headers.end());
}

}  // namespace
