// First use, sign-in throttling and token revocation against the real binary.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include "common/json_file.hpp"
#include "support/service.hpp"

namespace {

using namespace std::chrono_literals;
using boost::beast::http::verb;
using common::Json;
using test_support::Service;
namespace fs = std::filesystem;

constexpr char const* unreadable_text = "认证文件无法读取，未做任何更改，请检查数据目录";

// Goes through Json so that quotes and backslashes in a password are escaped.
std::string password_body(std::string const& password) { return Json{{"password", password}}.dump(); }

// A description of what is at `path`, to compare before and after.
std::string entry_state(fs::path const& path)
{
    // symlink_status describes the link itself. Following it would make a dangling link look like
    // a missing file, and a link to a file look like that file.
    auto status = fs::symlink_status(path);
    std::string state = std::to_string(static_cast<int>(status.type()));
    // A link is recorded by its type and target, so replacing it with a file or pointing it
    // elsewhere changes the result. A directory yields its type number alone.
    if (fs::is_symlink(status)) return state + " -> " + fs::read_symlink(path).string();
    if (fs::is_regular_file(status)) {
        std::ifstream file(path);
        state += std::string(std::istreambuf_iterator<char>(file), {});
    }
    return state;
}

TEST(AuthService, SetupIsRefusedWhenTheAuthFileCannotBeRead)
{
    // Each `plant` puts something at the auth file's path that the service must refuse to read.
    // That is not the same as having no password: if it were treated so, setup would be offered
    // and would replace what is there.
    struct Row {
        char const* what;
        std::function<void(fs::path const& data)> plant;
    } const rows[] = {
        {"a directory", [](fs::path const& data) { fs::create_directory(data / "pelmora_auth.json"); }},
        {"a link to a file with a hash",
         [](fs::path const& data) {
             // The stream is a temporary, so the file is written and closed at the end of this
             // statement, before the link is made and the service starts. The target holds a hash,
             // and the link must be refused all the same.
             std::ofstream(data / "elsewhere.json") << R"({"password_hash":"$2b$12$abc"})";
             fs::create_symlink(data / "elsewhere.json", data / "pelmora_auth.json");
         }},
        {"a dangling link",
         [](fs::path const& data) { fs::create_symlink(data / "nothing", data / "pelmora_auth.json"); }},
        {"owned by another user",
         [](fs::path const& data) {
             std::ofstream(data / "pelmora_auth.json") << "{}";
             // Giving a file to another user needs root or a matching capability on Linux. A
             // failing ASSERT leaves only this lambda, and the row then goes on.
             ASSERT_EQ(::chown((data / "pelmora_auth.json").c_str(), 1000, 1000), 0);
         }},
        {"writable by others",
         [](fs::path const& data) {
             std::ofstream(data / "pelmora_auth.json") << "{}";
             // Sets the mode after creation because the umask does not apply here, while it could
             // remove the write bits from a newly created file.
             fs::permissions(data / "pelmora_auth.json", static_cast<fs::perms>(0666));
         }},
    };
    for (auto const& row : rows) {
        // Declared before the service, so it is destroyed after it and the data folder outlives
        // the service object.
        test_support::TemporaryFolder data;
        row.plant(data.path);
        // Taken before the service starts, so a change made during startup would be noticed too.
        auto const before = entry_state(data.path / "pelmora_auth.json");
        test_support::ServiceOptions options;
        options.data_dir = data.path;
        Service service(options);

        auto check = service.http(verb::get, "/api/auth/check").json();
        auto setup = service.http(verb::post, "/api/auth/setup", password_body("new-password")).json();

        EXPECT_EQ(check, Json({{"success", false}, {"error", unreadable_text}})) << row.what;
        EXPECT_EQ(setup, Json({{"success", false}, {"error", unreadable_text}})) << row.what;
        EXPECT_EQ(entry_state(data.path / "pelmora_auth.json"), before) << row.what;
        EXPECT_TRUE(service.wait_for_log("设置密码被拒绝，认证文件无法读取")) << row.what;
    }
}

TEST(AuthService, SetupOverAFileWithoutHashKeepsTheOldFileAside)
{
    test_support::TemporaryFolder data;
    // This file can be read but holds no usable hash, so unlike the entries in the test above it
    // counts as "no password yet" and setup may go ahead.
    std::ofstream(data.path / "pelmora_auth.json") << "{ not json";
    test_support::ServiceOptions options;
    options.data_dir = data.path;
    Service service(options);

    EXPECT_EQ(service.http(verb::get, "/api/auth/check").json()["needs_setup"], true);
    auto setup = service.http(verb::post, "/api/auth/setup", password_body("new-password")).json();

    EXPECT_EQ(setup["success"], true) << setup;
    std::vector<std::string> aside;
    for (auto const& entry : fs::directory_iterator(data.path)) {
        auto name = entry.path().filename().string();
        // The end of the name is not known in advance, so the copy is found by its prefix.
        if (name.starts_with("pelmora_auth.json.broken-")) aside.push_back(name);
    }
    // ASSERT, because the next line reads element 0.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(common::read_file(data.path / aside[0]), "{ not json");
    // Mode 0600: only the owner may read or write the new file.
    EXPECT_EQ(fs::status(data.path / "pelmora_auth.json").permissions(), static_cast<fs::perms>(0600));
}

TEST(AuthService, SetupTakesOnlyJson)
{
    Service service;
    // These are the content types a browser may send to another site without a CORS preflight. The
    // body is valid JSON each time, so the header alone causes the 415.
    for (char const* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x"}) {
        auto answer =
            service.http(verb::post, "/api/auth/setup", password_body("new-password"), {{"Content-Type", type}});
        EXPECT_EQ(answer.status, 415u) << type;
        EXPECT_EQ(answer.json()["success"], false) << type;
    }
    EXPECT_FALSE(fs::exists(service.data_dir() / "pelmora_auth.json"));
    // The media type is compared without regard to case, and its parameters are ignored.
    auto answer = service.http(verb::post, "/api/auth/setup", password_body("new-password"),
                               {{"Content-Type", "Application/JSON; charset=utf-8"}});
    EXPECT_EQ(answer.json()["success"], true) << answer.body;
}

TEST(AuthService, RepeatedFailedLoginsWaitLongerEachTimeUntilASuccess)
{
    Service service;
    // Called for its side effect: the password has to exist before the logins below can succeed or
    // fail on it.
    service.token();
    auto login = [&](std::string const& password) {
        return service.http(verb::post, "/api/auth/login", password_body(password));
    };
    // Five failures are answered normally; the wait begins with the sixth attempt.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login("wrong-password").status, 200u) << i;

    auto refused = login(Service::password);  // even the right password waits
    EXPECT_EQ(refused.status, 429u);
    // The header and the message have to name the same number of seconds.
    EXPECT_EQ(refused.headers["retry-after"], "1");
    EXPECT_EQ(refused.json()["error"], "登录失败次数过多，请 1 秒后再试");

    // Slightly more than the 1 second wait. One attempt is then let through, and its failure
    // doubles the wait to 2 seconds.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(login("wrong-password").json()["error"], "密码错误");
    auto doubled = login("wrong-password");
    EXPECT_EQ(doubled.status, 429u);
    EXPECT_EQ(doubled.headers["retry-after"], "2");

    std::this_thread::sleep_for(2100ms);
    EXPECT_EQ(login(Service::password).json()["success"], true);
    EXPECT_EQ(login("wrong-password").json()["error"], "密码错误");  // the success started afresh
    EXPECT_EQ(login(Service::password).json()["success"], true);
}

TEST(AuthService, ChangingThePasswordRevokesEarlierTokens)
{
    Service service;
    auto const old_token = service.token();
    // Two tokens from before the change: one makes the change itself, the other shows that tokens
    // not involved in the request are revoked too.
    auto const other_old_token = service.token();
    auto change = service
                      .http(verb::post, "/api/auth/change-password",
                            Json{{"old_password", Service::password}, {"new_password", "another-password"}}.dump(),
                            {{"Authorization", "Bearer " + old_token}})
                      .json();
    ASSERT_EQ(change["success"], true) << change;
    auto const new_token = change["token"].get<std::string>();

    // The 200 with the new token shows that the 401 comes from the old token and not from the
    // route.
    for (auto const* target : {"/api/sessions", "/api/custom-commands", "/api/remote-configs"}) {
        EXPECT_EQ(service.http(verb::get, target, "", {{"Authorization", "Bearer " + other_old_token}}).status, 401u)
            << target;
        EXPECT_EQ(service.http(verb::get, target, "", {{"Authorization", "Bearer " + new_token}}).status, 200u)
            << target;
    }
    EXPECT_EQ(service.http(verb::post, "/api/auth/validate", Json{{"token", old_token}}.dump()).json()["valid"], false);
    // The token travels in the address here, since browsers cannot set an Authorization header on
    // a WebSocket. A refused upgrade answers 403, not 401.
    EXPECT_EQ(test_support::upgrade_status(service.port(), "/ws/terminal/revoked?token=" + old_token), 403u);
}

}  // namespace
