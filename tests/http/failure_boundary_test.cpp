// The failure boundary answers what a handler throws in its route's style: {"detail"} with the
// failure's status, or HTTP 200 {"success": false, "error"} with the route's log lines; a
// refusal thrown as ApiError is answered with its own text and logged where it was thrown.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "common/logging.hpp"
#include "http/router.hpp"
#include "support/route_call.hpp"

namespace {

using http::Answer;
using http::Verb;

// What a handler throws, by the request's query.
boost::asio::awaitable<Answer> failing(http::Request& request)
{
    auto const kind = request.query_param("throw");
    if (kind == "refusal") throw http::ApiError(404, "配置不存在");
    if (kind == "body") throw http::BodyMismatch("JSON decode error: bad; last read: 'hunter2'");
    if (kind == "parse") common::Json::parse("{hunter2").dump();
    throw std::runtime_error("disk on fire");
}

class FailureBoundary : public ::testing::Test {
protected:
    void SetUp() override
    {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured_);
        sink_->set_pattern("[%l] %v");
        common::logger("pelmora").sinks().push_back(sink_);
        router_.add({.method = Verb::get, .pattern = "/api/plain", .guard = {}, .handler = failing});
        router_.add_with_success_flag(Verb::get, "/api/flagged", {}, failing,
                                      {.lines = {"读取失败: {text}", "异常详情: {kind}: {text}"},
                                       .members = {{"entries", common::Json::array()}}});
        router_.add_with_success_flag(Verb::get, "/api/hidden", {}, failing,
                                      {.lines = {"登录失败: {text}"}, .answer_text = "服务器错误"});
    }
    void TearDown() override { std::erase(common::logger("pelmora").sinks(), sink_); }

    std::ostringstream captured_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    http::Router router_;
};

TEST_F(FailureBoundary, AnswersInTheRoutesStyleAndLogsItsLines)
{
    struct Row {
        char const* target;
        unsigned status;
        char const* answer;
        char const* log;  // what the boundary wrote
    };
    std::vector<Row> const rows = {
        {"/api/plain?throw=refusal", 404, R"({"detail":"配置不存在"})", ""},
        {"/api/plain?throw=body", 422, R"({"detail":"JSON decode error: bad; last read: 'hunter2'"})", ""},
        {"/api/plain?throw=other", 500, R"({"detail":"Internal Server Error"})",
         "[error] Unhandled request failure: disk on fire\n"},
        {"/api/flagged?throw=refusal", 200, R"({"success":false,"error":"配置不存在","entries":[]})", ""},
        {"/api/flagged?throw=body", 200, R"({"success":false,"error":"JSON decode error: bad","entries":[]})",
         "[error] 读取失败: JSON decode error: bad\n[error] 异常详情: BodyMismatch: JSON decode error: bad\n"},
        {"/api/flagged?throw=parse", 200, R"({"success":false,"error":"JSON decode error at byte 2","entries":[]})",
         "[error] 读取失败: JSON decode error at byte 2\n[error] 异常详情: parse_error: JSON decode error at byte 2\n"},
        {"/api/hidden?throw=other", 200, R"({"success":false,"error":"服务器错误"})",
         "[error] 登录失败: disk on fire\n"},
    };
    for (auto const& row : rows) {
        captured_.str("");
        auto answer = test_support::call_route(router_, {Verb::get, row.target, "", {}});
        EXPECT_EQ(answer.status, row.status) << row.target;
        EXPECT_EQ(answer.body, row.answer) << row.target;
        EXPECT_EQ(captured_.str(), row.log) << row.target;
    }
}

}  // namespace
