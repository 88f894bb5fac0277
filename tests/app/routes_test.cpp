// Every route of the service, as main assembles them, answers a failing request in its own
// failure style: {"detail"} with an error status, or {"success": false, "error"}. The table
// names every route; a route added without a row fails the test, as does a row whose route
// has gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "access/access_test_fixture.hpp"
#include "app/routes.hpp"
#include "programs/tmux_control.hpp"
#include "remote/ssh_crypto.hpp"
#include "support/route_call.hpp"
#include "terminals/output_files.hpp"

namespace {

using http::FailureStyle;
using http::Verb;
using Key = std::tuple<Verb, std::string>;

// Short names that keep the table's rows narrow.
constexpr auto detail = FailureStyle::detail;
constexpr auto flag = FailureStyle::success_flag;

// Method and pattern together identify the route. A row that stops after its style leaves
// `failing_target` empty and is tested with a body that is too large.
struct Row {
    Verb method;
    // Must be spelled exactly as the route is registered, parameter names included, since the
    // tests compare the text.
    char const* pattern;
    FailureStyle style;
    // The failing request's target, sent with `body`: one the handler refuses (it names a
    // thing that does not exist, or the body is not what the route takes). Empty: the
    // pattern itself with a body one byte above the route's limit, which the server refuses
    // before the handler runs.
    char const* failing_target = "";
    // Used only together with `failing_target`; a body that is too large is made up of spaces
    // instead. The default is valid JSON with nothing in it.
    char const* body = "{}";
    // Sent in both cases. The import row needs its own value, because the boundary named there has
    // to match the one in the form.
    char const* content_type = "application/json";
};

// A form whose file is not a backup archive.
constexpr char const* not_an_archive = "--b\r\nContent-Disposition: form-data; name=\"backup_file\"; "
                                       "filename=\"notes.txt\"\r\n\r\nhello\r\n--b--\r\n";

// Routes whose limit is too large to exceed in a test are sent a failing target; so are
// those with a thing to name, so that both the server's refusals and the handlers'
// failures are seen.
std::vector<Row> const all_routes = {
    {Verb::post, "/api/theme/save", detail},
    {Verb::get, "/api/theme/load", detail},
    {Verb::delete_, "/api/theme/reset", detail},
    {Verb::post, "/api/theme/background/upload", detail, "/api/theme/background/upload"},
    {Verb::post, "/api/theme/background/download", detail},
    {Verb::get, "/api/theme/background/{filename}", detail, "/api/theme/background/missing.png"},
    {Verb::delete_, "/api/theme/background/{filename}", detail, "/api/theme/background/missing.png"},
    {Verb::get, "/api/custom-commands", detail},
    {Verb::post, "/api/custom-commands", detail},
    {Verb::put, "/api/custom-commands/{command_id}", detail, "/api/custom-commands/missing"},
    {Verb::delete_, "/api/custom-commands/{command_id}", detail, "/api/custom-commands/missing"},
    {Verb::get, "/api/remote-configs", flag},
    {Verb::post, "/api/remote-configs", flag},
    {Verb::put, "/api/remote-configs/{config_id}", flag, "/api/remote-configs/missing"},
    {Verb::delete_, "/api/remote-configs/{config_id}", flag, "/api/remote-configs/missing"},
    {Verb::post, "/api/remote-configs/generate-key", flag},
    {Verb::get, "/api/known-hosts", flag},
    {Verb::post, "/api/known-hosts", flag},
    {Verb::delete_, "/api/known-hosts/{entry_id}", flag, "/api/known-hosts/missing"},
    {Verb::get, "/api/remote-configs/{config_id}/forwards", flag, "/api/remote-configs/missing/forwards"},
    {Verb::post, "/api/remote-configs/{config_id}/forwards", flag, "/api/remote-configs/missing/forwards"},
    {Verb::delete_, "/api/remote-configs/{config_id}/forwards/{forward_id}", flag,
     "/api/remote-configs/missing/forwards/missing"},
    {Verb::post, "/api/remote-configs/{config_id}/forwards/{forward_id}/start", flag,
     "/api/remote-configs/missing/forwards/missing/start"},
    {Verb::post, "/api/remote-configs/{config_id}/forwards/{forward_id}/stop", flag,
     "/api/remote-configs/missing/forwards/missing/stop"},
    {Verb::get, "/api/backup/export", detail},
    {Verb::post, "/api/backup/export", detail},
    {Verb::post, "/api/backup/import", flag, "/api/backup/import", not_an_archive, "multipart/form-data; boundary=b"},
    {Verb::get, "/assets/*", detail},
    {Verb::head, "/assets/*", detail},
    {Verb::get, "/", detail},
    {Verb::head, "/", detail},
    {Verb::get, "/terminal/{terminal_type}", detail},
    {Verb::head, "/terminal/{terminal_type}", detail},
    {Verb::get, "/api/auth/check", flag},
    {Verb::post, "/api/auth/setup", flag},
    {Verb::post, "/api/auth/login", flag},
    {Verb::post, "/api/auth/validate", flag},
    {Verb::post, "/api/auth/change-password", flag},
    {Verb::get, "/api/auth/second-factor", flag},
    {Verb::post, "/api/auth/second-factor/setup", flag},
    {Verb::post, "/api/auth/second-factor/enable", flag},
    {Verb::post, "/api/auth/second-factor/disable", flag},
    {Verb::get, "/api/auth/sign-ins", flag},
    {Verb::post, "/api/auth/sign-ins/end-others", flag},
    {Verb::delete_, "/api/auth/sign-ins/{token_id}", flag, "/api/auth/sign-ins/missing"},
    {Verb::post, "/api/auth/logout", flag},
    {Verb::post, "/api/auth/socket-ticket", flag},
    {Verb::post, "/api/remote-configs/test", flag},
    {Verb::post, "/api/remote-configs/{config_id}/test", flag, "/api/remote-configs/missing/test"},
    {Verb::get, "/api/sessions", flag},
    {Verb::delete_, "/api/sessions/{session_id}", flag, "/api/sessions/missing"},
    {Verb::get, "/api/files/{session_id}/list", detail, "/api/files/missing/list"},
    {Verb::post, "/api/files/{session_id}/download-ticket", detail},
    {Verb::get, "/api/files/{session_id}/download", detail, "/api/files/missing/download?path=a"},
    {Verb::post, "/api/files/{session_id}/conflicts", detail, "/api/files/missing/conflicts"},
    {Verb::post, "/api/files/{session_id}/upload", detail, "/api/files/missing/upload"},
    {Verb::get, "/api/remote-configs/{config_id}/files/list", detail, "/api/remote-configs/missing/files/list"},
    {Verb::post, "/api/remote-configs/{config_id}/files/download-ticket", detail},
    {Verb::get, "/api/remote-configs/{config_id}/files/download", detail,
     "/api/remote-configs/missing/files/download?path=a"},
    {Verb::post, "/api/remote-configs/{config_id}/files/conflicts", detail,
     "/api/remote-configs/missing/files/conflicts"},
    {Verb::post, "/api/remote-configs/{config_id}/files/mkdir", detail, "/api/remote-configs/missing/files/mkdir"},
    {Verb::post, "/api/remote-configs/{config_id}/files/rename", detail, "/api/remote-configs/missing/files/rename"},
    {Verb::post, "/api/remote-configs/{config_id}/files/delete", detail, "/api/remote-configs/missing/files/delete"},
    {Verb::post, "/api/remote-configs/{config_id}/files/upload", detail, "/api/remote-configs/missing/files/upload"},
};

// The objects main owns, on a loop that is never run: no failing request reaches tmux.
class AllRoutes : public access_test::AccessTest {
protected:
    // The order matters: the base class comes first, the pages are written before the routes are
    // assembled, and each object is built before the one that takes it: outputs before sessions,
    // the cipher before the configurations, all of them before the routes.
    void SetUp() override
    {
        AccessTest::SetUp();
        auto const ui = data_dir() / "ui";
        std::filesystem::create_directories(ui / "assets");
        // Minimal pages in place of the real ones; no row expects a page to be served.
        common::write_file_atomically(ui / "index.html", "<title>{{title}}</title>");
        common::write_file_atomically(ui / "terminal.html", "<title>{{title}}</title>");
        outputs_.emplace(loop_.get_executor(), data_dir() / "outputs", 1 << 20);
        sessions_.emplace(tmux_, *outputs_);
        cipher_.emplace();
        configs_.emplace(*cipher_);
        // The routes work on the fixture's own objects, so none of these may be replaced once this
        // call is made.
        app::add_all_routes(router_, ui, *sessions_, tickets_, *configs_);
    }

    // First of the members and so destroyed last, after tmux_ and outputs_, which were given its
    // executor.
    boost::asio::io_context loop_;
    programs::TmuxControl tmux_{loop_.get_executor()};
    // Optional because its folder lies below data_dir(), which is used only after the base class's
    // SetUp; the objects built after it wait in the same way.
    std::optional<terminals::OutputFiles> outputs_;
    std::optional<terminals::TerminalSessions> sessions_;
    std::optional<remote::SSHConfigEncryption> cipher_;
    std::optional<remote::SSHConfigManager> configs_;
    access_control::DownloadTickets tickets_;
    // Last of the members, so that it is destroyed first, before the objects its routes were
    // assembled from.
    http::Router router_;
};

// For messages, for example "GET /api/sessions".
std::string route_name(Key const& key)
{
    return std::string(boost::beast::http::to_string(std::get<0>(key))) + " " + std::get<1>(key);
}

// Compares the table with the router in both directions. Patterns alone would not do, since many
// routes share one and differ in the method, as GET and POST of "/api/known-hosts" do.
TEST_F(AllRoutes, EveryRouteHasARowAndEveryRowARoute)
{
    std::set<Key> routes;
    for (auto const& route : router_.routes()) routes.emplace(route.method, route.pattern);
    // A set, so a row entered twice goes unnoticed here.
    std::set<Key> rows;
    for (auto const& row : all_routes) rows.emplace(row.method, row.pattern);
    // EXPECT, so that a single run names every missing row and not just the first.
    for (auto const& route : routes) EXPECT_TRUE(rows.contains(route)) << "no row for " << route_name(route);
    for (auto const& row : rows) EXPECT_TRUE(routes.contains(row)) << "no route for " << route_name(row);
}

TEST_F(AllRoutes, AnswerAFailureInTheirOwnStyle)
{
    // Valid for an hour, so that the guards admit the request and the failure comes from the body
    // or the target.
    auto const token = token_expiring(std::chrono::hours(1));
    for (auto const& row : all_routes) {
        // The registered route is looked up because its body_limit decides how large a body has to
        // be to be refused.
        auto const route = std::find_if(router_.routes().begin(), router_.routes().end(), [&](auto const& r) {
            return r.method == row.method && r.pattern == row.pattern;
        });
        // ASSERT, because the end iterator must not be dereferenced for the limit below.
        ASSERT_NE(route, router_.routes().end()) << row.pattern;
        bool const too_large = *row.failing_target == '\0';
        std::string target = too_large ? row.pattern : row.failing_target;
        if (target.ends_with("/*")) target.replace(target.size() - 1, 1, "app.js");
        // Only the braces go, so the parameter's name serves as its value:
        // "/terminal/{terminal_type}" is requested as "/terminal/terminal_type", which still
        // matches the pattern.
        if (too_large) std::erase_if(target, [](char c) { return c == '{' || c == '}'; });
        // For a limit of 1024 the body would be 1025 spaces, the smallest that is refused. GET and
        // HEAD rows without a failing target are sent such a body as well.
        auto const call = test_support::RouteCall{
            .method = row.method,
            .target = target,
            .body = too_large ? std::string(route->body_limit + 1, ' ') : row.body,
            .headers = {{"Authorization", "Bearer " + token}, {"Content-Type", row.content_type}}};
        auto const answer = test_support::call_route(router_, call);
        // Names the route and the target actually sent, as many rows run through the same checks.
        auto const where = route_name({row.method, row.pattern}) + " <- " + target;
        // The last argument turns exceptions off: text that is not JSON gives a discarded value,
        // which is not an object and so fails the next check with the answer shown.
        auto const body = common::Json::parse(answer.body, nullptr, false);
        // Holds for the HEAD rows too, whose answers are expected to carry the JSON body at this
        // level. An ASSERT here ends the test, so later rows go unchecked after a failure.
        ASSERT_TRUE(body.is_object()) << where << ": " << answer.body;
        if (row.style == detail) {
            EXPECT_GE(answer.status, 400u) << where;
            // `detail` has to be the only key, which also rules out a mixture of the two styles.
            EXPECT_EQ(body.size(), 1u) << where << ": " << answer.body;
            EXPECT_TRUE(body.contains("detail") && body["detail"].is_string()) << where << ": " << answer.body;
        } else {
            // The default of true makes a missing `success` fail. The status is not checked in
            // this style, as the body alone reports the failure.
            EXPECT_EQ(body.value("success", true), false) << where << ": " << answer.body;
            EXPECT_TRUE(body.contains("error") && body["error"].is_string()) << where << ": " << answer.body;
            EXPECT_FALSE(body.contains("detail")) << where << ": " << answer.body;
        }
    }
}

}  // namespace
