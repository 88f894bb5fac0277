// What keeps the account in its owner's hands, against the real binary over real sockets:
// the owner's browser signs in while strangers guess from many addresses, the second
// factor changes only with the password, bad tokens cannot flood the log, tickets end with
// the sign-in that asked for them, code guessing stops, terminal sockets open with a
// single-use ticket, and a first password set from afar needs the code of the log.
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <arpa/inet.h>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "access/totp.hpp"
#include "common/json_file.hpp"
#include "support/service.hpp"

namespace {

using boost::beast::http::verb;
using common::Json;
using test_support::Service;
using namespace std::chrono_literals;
namespace totp = access_control::totp;

// An answer read off a raw exchange: status, the headers' text and the body.
struct RawAnswer {
    unsigned status = 0;
    std::string head;
    std::string body;
    Json json() const { return Json::parse(body); }
    // The value of the device cookie the answer sets, or empty.
    std::string device_cookie() const
    {
        std::smatch found;
        static std::regex const cookie("\r\n[Ss]et-[Cc]ookie: (pelmora_device=[^;\r]*)");
        return std::regex_search(head, found, cookie) ? found[1].str() : std::string();
    }
};

// A JSON request to the service from the loopback or local address `source`.
RawAnswer post_from(Service& service, std::string const& source, std::string const& target, Json const& body,
                    std::vector<std::string> const& extra_headers = {}, verb method = verb::post)
{
    auto const text = body.is_null() ? std::string() : body.dump();
    std::string request = std::string(boost::beast::http::to_string(method)) + " " + target +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nUser-Agent: test-browser\r\n";
    if (!text.empty()) request += "Content-Type: application/json\r\n";
    for (auto const& header : extra_headers) request += header + "\r\n";
    request += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    auto const raw = test_support::raw_exchange(service.port(), request, "", 30s, source);
    RawAnswer answer;
    auto const end_of_head = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end_of_head == std::string::npos) return answer;
    answer.status = static_cast<unsigned>(std::stoi(raw.substr(9, 3)));
    answer.head = raw.substr(0, end_of_head + 2);
    answer.body = raw.substr(end_of_head + 4);
    return answer;
}

Json password_body(std::string const& password) { return Json{{"password", password}}; }

std::vector<std::pair<std::string, std::string>> bearer(std::string const& token)
{
    return {{"Authorization", "Bearer " + token}};
}

// An IPv4 address of this machine outside 127.0.0.0/8, when it has one.
std::optional<std::string> non_loopback_address()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (auto* entry = list; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        auto const& address = reinterpret_cast<sockaddr_in const*>(entry->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

std::size_t count_of(std::string const& text, std::string const& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Wrong passwords from fresh addresses, each in a /24 of its own, until the shared budget
// of password checks is spent (a stranger is told to wait).
void spend_shared_budget(Service& service, int& next_address)
{
    for (int tries = 0; tries < 200; ++tries, ++next_address) {
        auto const source = "127.1." + std::to_string(next_address) + ".9";
        if (post_from(service, source, "/api/auth/login", password_body("wrong-guess")).status == 429) return;
    }
    FAIL() << "the shared budget never ran out";
}

TEST(AccountProtection, TheOwnersBrowserSignsInWhileStrangersGuessFromManyAddresses)
{
    Service service;
    service.token();
    auto const first = post_from(service, "127.0.0.1", "/api/auth/login", password_body(Service::password));
    ASSERT_EQ(first.status, 200u) << first.body;
    auto const cookie = first.device_cookie();
    ASSERT_FALSE(cookie.empty()) << first.head;
    auto const cookie_line = first.head.substr(first.head.find("pelmora_device="));
    auto const attributes = cookie_line.substr(0, cookie_line.find("\r\n"));
    EXPECT_NE(attributes.find("HttpOnly"), std::string::npos) << attributes;
    EXPECT_NE(attributes.find("SameSite=Strict"), std::string::npos) << attributes;
    EXPECT_EQ(attributes.find("Secure"), std::string::npos) << "plain HTTP: " << attributes;
    EXPECT_EQ(first.body.find(cookie.substr(cookie.find('=') + 1)), std::string::npos);

    int next_address = 1;
    spend_shared_budget(service, next_address);
    auto const stranger = post_from(service, "127.2.0.1", "/api/auth/login", password_body(Service::password));
    auto const forged = post_from(service, "127.2.0.2", "/api/auth/login", password_body(Service::password),
                                  {"Cookie: " + cookie.substr(0, cookie.size() - 4) + "AAAA"});
    auto const owner =
        post_from(service, "127.2.0.3", "/api/auth/login", password_body(Service::password), {"Cookie: " + cookie});

    EXPECT_EQ(stranger.status, 429u) << "without the device cookie the shared budget holds";
    EXPECT_EQ(forged.status, 429u) << "a cookie whose signature does not match is no device";
    ASSERT_EQ(owner.status, 200u) << owner.body;
    EXPECT_EQ(owner.json()["success"], true);

    // The device's own failures slow the device down; strangers still cannot spend them.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(post_from(service, "127.2.0.3", "/api/auth/login", password_body("typo"), {"Cookie: " + cookie})
                      .json()["error"],
                  "密码错误");
    auto const waits = post_from(service, "127.2.0.3", "/api/auth/login", password_body("typo"), {"Cookie: " + cookie});
    EXPECT_EQ(waits.status, 429u) << waits.body;
}

TEST(AccountProtection, TheSecondFactorChangesOnlyWithTheCurrentPassword)
{
    Service service;
    auto const token = service.token();
    auto const call = [&](char const* route, Json const& body) {
        return service.http(verb::post, std::string("/api/auth/second-factor/") + route, body.dump(), bearer(token))
            .json();
    };
    Json const asks_password{{"success", false}, {"error", "请输入当前密码"}};
    Json const wrong_password{{"success", false}, {"error", "密码错误"}};

    EXPECT_EQ(call("setup", Json::object()), asks_password);
    EXPECT_EQ(call("setup", password_body("not-it")), wrong_password);
    auto const setup = call("setup", password_body(Service::password));
    ASSERT_EQ(setup["success"], true) << setup.dump();
    auto const key = totp::base32_decode(setup["secret"].get<std::string>()).value();
    auto const code = totp::code_for_step(key, totp::step_at(std::chrono::system_clock::now()));

    EXPECT_EQ(call("enable", Json{{"code", code}}), asks_password);
    EXPECT_EQ(call("enable", Json{{"code", code}, {"password", "not-it"}}), wrong_password);
    EXPECT_EQ(service.http(verb::get, "/api/auth/second-factor", {}, bearer(token)).json()["enabled"], false);
    auto const enabled = call("enable", Json{{"code", code}, {"password", Service::password}});
    ASSERT_EQ(enabled["success"], true) << enabled.dump();

    auto const later = enabled["token"].get<std::string>();
    auto const disable = [&](Json const& body) {
        return service.http(verb::post, "/api/auth/second-factor/disable", body.dump(), bearer(later)).json();
    };
    auto const recovery = enabled["recovery_codes"][0].get<std::string>();
    EXPECT_EQ(disable(Json{{"code", recovery}}), asks_password);
    EXPECT_EQ(service.http(verb::get, "/api/auth/second-factor", {}, bearer(later)).json()["recovery_codes_left"], 10)
        << "a refused step-up uses up no recovery code";
    EXPECT_EQ(disable(Json{{"code", recovery}, {"password", Service::password}})["success"], true);
}

// A token holder cannot guess the password through the change of password either: its old
// password is checked under the same budget as a sign-in.
TEST(AccountProtection, ChangingThePasswordSpendsTheSignInBudget)
{
    Service service;
    auto const token = service.token();
    auto const change = [&](std::string const& old_password) {
        return post_from(service, "127.0.0.1", "/api/auth/change-password",
                         Json{{"old_password", old_password}, {"new_password", "a-new-password"}},
                         {"Authorization: Bearer " + token});
    };
    unsigned status = 0;
    for (int guess = 0; guess < 20 && status != 429; ++guess) status = change("guess-" + std::to_string(guess)).status;
    ASSERT_EQ(status, 429) << "wrong old passwords were never held back";
    // Held back, even the right one waits, and sign-ins from this address wait as well.
    auto const held = change(Service::password);
    EXPECT_EQ(held.status, 429);
    EXPECT_NE(held.json()["error"].get<std::string>().find("秒后再试"), std::string::npos) << held.body;
    EXPECT_EQ(post_from(service, "127.0.0.1", "/api/auth/login", password_body(Service::password)).status, 429u);
}

TEST(AccountProtection, BogusTokensShareTheBudgetOfUnauthenticatedLines)
{
    Service service;
    service.token();
    auto const begin = std::chrono::steady_clock::now();
    constexpr int requests = 600;
    for (int i = 0; i < requests; ++i) {
        auto const target = i % 2 ? std::string("/api/sessions")
                                  : std::string("/ws/terminal/resume/none?token=bogus.") + std::to_string(i);
        if (i % 2) {
            service.http(verb::get, target, {}, bearer("bogus." + std::to_string(i)));
        } else {
            EXPECT_EQ(test_support::upgrade_status(service.port(), target), 403u);
        }
    }
    auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    service.stop();
    auto const log = service.log_text();
    // A burst of 200 lines and 20 a second: far fewer than the 2 lines each request wrote.
    auto const allowed = 200.0 + 20.0 * (seconds + 1);
    EXPECT_LT(count_of(log, "验证JWT令牌") + count_of(log, "JWT令牌无效"), allowed) << seconds << " s";
    EXPECT_GT(count_of(log, "JWT令牌无效"), 0u);
}

TEST(AccountProtection, DownloadTicketsEndWithTheSignInThatAskedForThem)
{
    Service service;
    auto const owner = service.token();
    struct Row {
        char const* what;
        std::function<void(std::string const& token)> end_sign_in;
    } const rows[] = {
        {"logout",
         [&](std::string const& token) { service.http(verb::post, "/api/auth/logout", "{}", bearer(token)); }},
        {"password change",
         [&](std::string const& token) {
             auto const changed = service.http(
                 verb::post, "/api/auth/change-password",
                 Json{{"old_password", Service::password}, {"new_password", Service::password}}.dump(), bearer(token));
             ASSERT_EQ(changed.json()["success"], true) << changed.body;
         }},
        {"revocation",
         [&](std::string const& token) {
             auto const other = service.token();
             auto list = service.http(verb::get, "/api/auth/sign-ins", {}, bearer(other)).json();
             for (auto const& entry : list["tokens"])
                 if (entry["current"] != true)
                     service.http(verb::delete_, "/api/auth/sign-ins/" + entry["id"].get<std::string>(), {},
                                  bearer(other));
             (void)token;
         }},
    };
    for (auto const& row : rows) {
        auto const token = service.token();
        auto const issued =
            service.http(verb::post, "/api/files/none/download-ticket?path=a.txt", {}, bearer(token)).json();
        ASSERT_TRUE(issued.contains("ticket")) << issued.dump();
        auto const link = "/api/files/none/download?path=a.txt&ticket=" + issued["ticket"].get<std::string>();
        // Past the guard the download finds no terminal; the guard itself answers 401.
        EXPECT_NE(service.http(verb::get, link).status, 401u) << row.what;

        row.end_sign_in(token);

        auto const after = service.http(verb::get, link);
        EXPECT_EQ(after.status, 401u) << row.what;
        EXPECT_EQ(after.json()["detail"], "下载凭证无效或已过期") << row.what;
    }
    (void)owner;
}

TEST(AccountProtection, CodeGuessingWithTheRightPasswordIsHeldBackForTheAccount)
{
    Service service;
    auto const token = service.token();
    auto const setup =
        service
            .http(verb::post, "/api/auth/second-factor/setup", password_body(Service::password).dump(), bearer(token))
            .json();
    auto const key = totp::base32_decode(setup["secret"].get<std::string>()).value();
    auto const code_at = [&key](int steps) {
        return totp::code_for_step(key, totp::step_at(std::chrono::system_clock::now()) + steps);
    };
    auto const enabled = service
                             .http(verb::post, "/api/auth/second-factor/enable",
                                   Json{{"code", code_at(0)}, {"password", Service::password}}.dump(), bearer(token))
                             .json();
    ASSERT_EQ(enabled["success"], true) << enabled.dump();

    // Each guess from an address of its own, so that no address is slowed down by itself.
    unsigned wrong = 0;
    RawAnswer held;
    for (int i = 1; i < 40 && held.status != 429; ++i) {
        held = post_from(service, "127.3." + std::to_string(i) + ".1", "/api/auth/login",
                         Json{{"password", Service::password}, {"code", code_at(-5)}});
        if (held.status == 200) ++wrong;
    }
    ASSERT_EQ(held.status, 429u) << "guessing goes on: " << held.body;
    EXPECT_TRUE(held.json()["error"].get<std::string>().starts_with("两步验证码错误次数过多")) << held.body;
    EXPECT_GE(wrong, 5u);
    auto const right_now =
        post_from(service, "127.4.0.1", "/api/auth/login", Json{{"password", Service::password}, {"code", code_at(1)}});
    EXPECT_EQ(right_now.status, 429u) << "while held back, no code is checked: " << right_now.body;
    EXPECT_TRUE(right_now.json()["error"].get<std::string>().starts_with("两步验证码错误次数过多"));
    EXPECT_NE(right_now.head.find("Retry-After: "), std::string::npos);
    auto const audit = common::read_file(service.data_dir() / "pelmora_audit.log");
    EXPECT_NE(audit.find("second_factor_held_back"), std::string::npos) << audit;
}

TEST(AccountProtection, TerminalSocketsOpenWithASingleUseTicket)
{
    Service service;
    auto const token = service.token();
    auto const ask = [&](std::string const& with) {
        return service.http(verb::post, "/api/auth/socket-ticket", "{}", bearer(with));
    };
    EXPECT_EQ(ask("bogus").status, 401u);
    auto const issued = ask(token).json();
    ASSERT_TRUE(issued.contains("ticket")) << issued.dump();
    EXPECT_GT(issued["expires_in"].get<int>(), 0);
    auto const ticket = issued["ticket"].get<std::string>();
    auto const target = "/ws/terminal/resume/none?ticket=" + ticket;

    EXPECT_EQ(test_support::upgrade_status(service.port(), target), 101u);
    EXPECT_EQ(test_support::upgrade_status(service.port(), target), 403u) << "used once only";
    EXPECT_EQ(test_support::upgrade_status(service.port(), "/ws/terminal/resume/none?token=" + token), 101u)
        << "tokens in the address still work for other clients";

    auto const unused = ask(token).json()["ticket"].get<std::string>();
    service.http(verb::post, "/api/auth/logout", "{}", bearer(token));
    EXPECT_EQ(test_support::upgrade_status(service.port(), "/ws/terminal/resume/none?ticket=" + unused), 403u)
        << "a ticket ends with its sign-in";
    EXPECT_EQ(service.log_text().find(ticket), std::string::npos);
}

TEST(AccountProtection, AFirstPasswordFromAfarNeedsTheSetupCodeOfTheLog)
{
    auto const remote = non_loopback_address();
    if (!remote) GTEST_SKIP() << "this machine has no address outside loopback";
    Service service;
    auto const start_line = std::regex("首次设置码: ([A-Z0-9-]+)");
    std::smatch found;
    auto const log = service.log_text();
    ASSERT_TRUE(std::regex_search(log, found, start_line)) << log;
    auto const code = found[1].str();
    EXPECT_NE(service.stderr_text().find(code), std::string::npos) << "the journal shows it too";

    auto const near_check = post_from(service, "127.0.0.1", "/api/auth/check", nullptr, {}, verb::get).json();
    auto const far_check = post_from(service, *remote, "/api/auth/check", nullptr, {}, verb::get).json();
    EXPECT_EQ(near_check["needs_setup_code"], false) << near_check.dump();
    EXPECT_EQ(far_check["needs_setup_code"], true) << far_check.dump();

    auto const without = post_from(service, *remote, "/api/auth/setup", password_body(Service::password));
    auto const wrong = post_from(service, *remote, "/api/auth/setup",
                                 Json{{"password", Service::password}, {"setup_code", "WRONG-CODE"}});
    EXPECT_EQ(without.json(), Json({{"success", false}, {"error", "请输入首次设置码"}})) << without.body;
    EXPECT_EQ(wrong.json(), Json({{"success", false}, {"error", "首次设置码错误"}})) << wrong.body;
    auto const right =
        post_from(service, *remote, "/api/auth/setup", Json{{"password", Service::password}, {"setup_code", code}});
    ASSERT_EQ(right.json()["success"], true) << right.body;

    for (auto const& answer : {without, wrong, right}) EXPECT_EQ(answer.body.find(code), std::string::npos);
    EXPECT_EQ(count_of(service.log_text(), code), 1u) << "only the start-up line holds the code";
}

TEST(AccountProtection, AFirstPasswordFromLoopbackNeedsNoCode)
{
    Service service;
    auto const check = service.http(verb::get, "/api/auth/check").json();
    EXPECT_EQ(check["needs_setup_code"], false) << check.dump();
    EXPECT_EQ(service.http(verb::post, "/api/auth/setup", password_body(Service::password).dump()).json()["success"],
              true);
    EXPECT_EQ(service.http(verb::get, "/api/auth/check").json()["needs_setup_code"], false);
}

}  // namespace
