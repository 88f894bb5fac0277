// The tokens in use and the second factor against the real binary over real sockets:
// signing one token out leaves the others working, at every kind of guard and across a
// restart; tokens from before tokens carried an id; login with a TOTP code.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "access/token_signer.hpp"
#include "access/totp.hpp"
#include "common/json_file.hpp"
#include "support/service.hpp"

namespace {

using boost::beast::http::verb;
using common::Json;
using test_support::Service;
using namespace std::chrono_literals;
namespace totp = access_control::totp;

// Headers for a call made with `token`.
std::vector<std::pair<std::string, std::string>> bearer(std::string const& token,
                                                        std::string const& agent = "test-agent")
{
    return {{"Authorization", "Bearer " + token}, {"User-Agent", agent}};
}

// Needs the password to be set already, which Service::token() does. An empty `code` is left out
// of the body altogether, so the service sees a login without a code and not one with an empty
// code. The answer is returned whether or not the login succeeded.
Json login(Service& service, std::string const& agent, std::string const& code = {})
{
    Json body{{"password", Service::password}};
    if (!code.empty()) body["code"] = code;
    return service.http(verb::post, "/api/auth/login", body.dump(), {{"User-Agent", agent}}).json();
}

// On a failed login this reports the answer and returns an empty string, so the caller's own
// checks fail instead of an exception ending the test.
std::string login_token(Service& service, std::string const& agent)
{
    auto answer = login(service, agent);
    EXPECT_EQ(answer["success"], true) << answer.dump();
    return answer.value("token", "");
}

// What each kind of guard answers a token: main guard, module guard, backup import check
// and the terminal socket guard.
struct GuardAnswers {
    unsigned sessions;
    unsigned custom_commands;
    unsigned socket;
    // Lets a test compare all three answers at once: a token that one guard admits and another
    // refuses equals neither `admitted` nor `refused`.
    bool operator==(GuardAnswers const&) const = default;
};

// The values must stand in the order of the fields, all of which are unsigned, so a swap would
// still compile. The socket gets the token in its address, the other two in the bearer header.
GuardAnswers guard_answers(Service& service, std::string const& token)
{
    return {service.http(verb::get, "/api/sessions", {}, bearer(token)).status,
            service.http(verb::get, "/api/custom-commands", {}, bearer(token)).status,
            // A resume of a session that does not exist: 403 at the guard, else the
            // endpoint is reached and ends the socket itself.
            test_support::upgrade_status(service.port(), "/ws/terminal/resume/none?token=" + token)};
}

// Returns the first match, so each login in a test needs an agent of its own; empty when there is
// none.
std::string id_of(Json const& list, std::string const& agent)
{
    for (auto const& token : list["tokens"])
        if (token["user_agent"] == agent) return token["id"];
    return {};
}

// 101 is the switch to the WebSocket protocol: the guard let the upgrade through, whatever the
// endpoint does with the socket afterwards.
constexpr GuardAnswers admitted{200, 200, 101};
constexpr GuardAnswers refused{401, 401, 403};

TEST(SignInService, SigningOneTokenOutLeavesTheOthersWorking)
{
    test_support::TemporaryFolder data;
    test_support::ServiceOptions options;
    options.data_dir = data.path;
    // Held by pointer so that the service can be stopped and started again within the test; the
    // data folder is declared earlier and outlives both runs.
    auto service = std::make_unique<Service>(options);
    service->token();  // sets the password
    auto const laptop = login_token(*service, "laptop-browser");
    auto const phone = login_token(*service, "phone-browser");
    auto const tablet = login_token(*service, "tablet-browser");

    auto list = service->http(verb::get, "/api/auth/sign-ins", {}, bearer(laptop)).json();
    ASSERT_EQ(list["success"], true) << list.dump();
    // The token from setting the password, and those of the laptop, the phone and the tablet.
    EXPECT_EQ(list["tokens"].size(), 4u) << list.dump();
    auto const phone_id = id_of(list, "phone-browser");
    ASSERT_FALSE(phone_id.empty()) << list.dump();
    for (auto const& token : list["tokens"]) {
        // `current` marks the token that asked for the list, here the laptop's, and no other.
        EXPECT_EQ(token["current"], token["user_agent"] == "laptop-browser") << token.dump();
        EXPECT_EQ(token["address"], "127.0.0.1") << token.dump();
    }
    // The newest login comes first, and the tablet was the last to sign in.
    EXPECT_EQ(list["recent_logins"][0]["success"], true);
    EXPECT_EQ(list["recent_logins"][0]["address"], "127.0.0.1");
    EXPECT_EQ(list["recent_logins"][0]["detail"], "tablet-browser");

    // Terminal sockets opened with the signed-out token close; the others stay open.
    auto laptop_terminal = service->open_socket("/ws/terminal/signins?token=" + laptop);
    auto phone_terminal = service->open_socket("/ws/remote-terminal?token=" + phone);
    // Waits until the terminal has its session, so that the sign-out below meets a running one.
    laptop_terminal->wait_for_text([](auto const& text) { return text.starts_with("session_id:"); }, 20s);

    auto ended = service->http(verb::delete_, "/api/auth/sign-ins/" + phone_id, {}, bearer(laptop)).json();
    ASSERT_EQ(ended["success"], true) << ended.dump();
    // Polled, as the socket may close a little after the sign-out has been answered.
    EXPECT_TRUE(test_support::eventually([&] { return phone_terminal->closed(); }));
    // The terminal echoes the typed line with "$((40+2))" in it; "still-42" appears only once the
    // shell has worked out the sum, which proves that the session still runs and not just that the
    // socket is open.
    laptop_terminal->send_text("echo still-$((40+2))\r");
    laptop_terminal->wait_for_output("still-42", 20s);
    EXPECT_FALSE(laptop_terminal->closed());

    EXPECT_EQ(guard_answers(*service, phone), refused);
    EXPECT_EQ(guard_answers(*service, laptop), admitted);
    EXPECT_EQ(guard_answers(*service, tablet), admitted);
    // The token to check travels in the body. `success` says that the check was made, `valid` what
    // it found.
    auto const validated = service->http(verb::post, "/api/auth/validate", Json{{"token", phone}}.dump()).json();
    EXPECT_EQ(validated, Json({{"success", true}, {"valid", false}}));
    // Sent without a form, since the answer expected here is about the token and not about the
    // upload.
    auto const backup =
        service->http(verb::post, "/api/backup/import", {},
                      {{"Authorization", "Bearer " + phone}, {"Content-Type", "multipart/form-data; boundary=x"}});
    EXPECT_EQ(backup.json(), Json({{"success", false}, {"error", "认证令牌无效"}}));
    // The id is gone after the first sign-out, so ending it again fails.
    EXPECT_EQ(service->http(verb::delete_, "/api/auth/sign-ins/" + phone_id, {}, bearer(laptop)).json()["success"],
              false);

    auto others = service->http(verb::post, "/api/auth/sign-ins/end-others", "{}", bearer(laptop)).json();
    // Of the four tokens the phone's has already ended and the laptop's is the one asking, which
    // leaves the tablet's and the first one.
    EXPECT_EQ(others["ended"], 2) << others.dump();
    EXPECT_EQ(guard_answers(*service, tablet), refused);
    EXPECT_EQ(guard_answers(*service, laptop), admitted);

    // The list is kept on disk: after a restart the same tokens hold and the same are out.
    service.reset();
    // The old service is reset before this one is built. Assigning alone would construct the new
    // service first, and two would run on the same folder.
    service = std::make_unique<Service>(options);
    EXPECT_EQ(guard_answers(*service, laptop), admitted);
    EXPECT_EQ(guard_answers(*service, tablet), refused);
    EXPECT_EQ(guard_answers(*service, phone), refused);

    // Logout ends the very token it is called with.
    ASSERT_EQ(service->http(verb::post, "/api/auth/logout", "{}", bearer(laptop)).json()["success"], true);
    EXPECT_EQ(guard_answers(*service, laptop), refused);
}

TEST(SignInService, TokensWithoutAnIdAreOneOlderSignInUntilSignedOut)
{
    Service service;
    auto const current = service.token();
    // The service's own signing secret, so that the token made below carries a valid signature and
    // differs from a current one only in its content.
    auto const secret = common::read_file(service.data_dir() / "pelmora_jwt_secret_v2");
    auto const now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // As tokens were issued before they carried an id.
    auto const older =
        access_control::sign_hs256(Json{{"exp", now + 3600}, {"iat", now - 3600}, {"session_id", "x"}}, secret);

    // An hour old and good for another hour, so neither its times nor its signature give a reason
    // to refuse it.
    EXPECT_EQ(guard_answers(service, older), admitted);
    auto list = service.http(verb::get, "/api/auth/sign-ins", {}, bearer(current)).json();
    // The entry for tokens without an id stands last in the list, under the fixed id "older".
    auto const& last = list["tokens"].back();
    EXPECT_EQ(last["id"], "older") << list.dump();
    EXPECT_EQ(last["older"], true);

    // Has to reach tokens that have no id to be named by, while sparing the one that asks.
    service.http(verb::post, "/api/auth/sign-ins/end-others", "{}", bearer(current));

    EXPECT_EQ(guard_answers(service, older), refused);
    EXPECT_EQ(guard_answers(service, current), admitted);
}

TEST(SignInService, WithTheSecondFactorOnLoginAsksForACodeAndEarlierTokensEnd)
{
    Service service;
    auto const before = service.token();
    auto const setup = service
                           .http(verb::post, "/api/auth/second-factor/setup",
                                 Json{{"password", Service::password}}.dump(), bearer(before))
                           .json();
    ASSERT_EQ(setup["success"], true) << setup.dump();
    // value() throws if the secret is not valid base32, which ends the test here.
    auto const key = totp::base32_decode(setup["secret"].get<std::string>()).value();
    // The code for the step `steps` away from the current one. The clock is read at each call, so
    // the same argument gives another code once a step has passed.
    auto const code_at = [&key](int steps) {
        return totp::code_for_step(key, totp::step_at(std::chrono::system_clock::now()) + steps);
    };
    // Five steps ahead is outside what the service accepts. The failed attempt leaves the setup in
    // place, and the next call completes it with the same key.
    EXPECT_EQ(service
                  .http(verb::post, "/api/auth/second-factor/enable",
                        Json{{"code", code_at(5)}, {"password", Service::password}}.dump(), bearer(before))
                  .json(),
              Json({{"success", false}, {"error", "两步验证码错误"}}));

    auto enabled = service
                       .http(verb::post, "/api/auth/second-factor/enable",
                             Json{{"code", code_at(0)}, {"password", Service::password}}.dump(), bearer(before))
                       .json();

    ASSERT_EQ(enabled["success"], true) << enabled.dump();
    EXPECT_EQ(enabled["recovery_codes"].size(), 10u);
    // Turning the second factor on ends even the token that asked for it, so the answer brings a
    // new one.
    EXPECT_EQ(guard_answers(service, before), refused);
    EXPECT_EQ(guard_answers(service, enabled["token"]), admitted);
    EXPECT_EQ(service.log_text().find(setup["secret"].get<std::string>()), std::string::npos)
        << "the key is never logged";

    // The whole answer is compared, so an additional key would fail a row. A wrong password is
    // reported without `needs_code`, even beside a good code.
    struct Row {
        char const* what;
        Json body;
        Json answer;
    } const rows[] = {
        {"wrong password",
         {{"password", "wrong-password"}, {"code", code_at(1)}},
         {{"success", false}, {"error", "密码错误"}}},
        {"no code",
         {{"password", Service::password}},
         {{"success", false}, {"error", "请输入两步验证码"}, {"needs_code", true}}},
        {"wrong code",
         {{"password", Service::password}, {"code", code_at(-3)}},
         {{"success", false}, {"error", "两步验证码错误"}, {"needs_code", true}}},
    };
    for (auto const& row : rows)
        EXPECT_EQ(service.http(verb::post, "/api/auth/login", row.body.dump()).json(), row.answer) << row.what;

    // Kept in a variable so that the second login sends the very same code, even if the clock has
    // moved on by then.
    auto const next = code_at(1);  // the setup used the current step
    auto signed_in = login(service, "phone", next);
    EXPECT_EQ(signed_in["success"], true) << signed_in.dump();
    EXPECT_EQ(guard_answers(service, signed_in.value("token", "")), admitted);
    EXPECT_EQ(login(service, "phone", next)["error"], "两步验证码错误") << "a code is accepted once";
    // A recovery code is sent in the same `code` field as an app code, and it too is accepted
    // once.
    auto recovered = login(service, "phone", enabled["recovery_codes"][0]);
    EXPECT_EQ(recovered["success"], true) << recovered.dump();
    EXPECT_EQ(login(service, "phone", enabled["recovery_codes"][0])["error"], "两步验证码错误");
}

}  // namespace
