// The session list and removal through the real binary.
#include "terminals/session_routes.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/service.hpp"

using namespace test_support;
using boost::beast::http::verb;
using common::Json;

namespace {

// Each test gets a service of its own and talks to it over HTTP and web sockets, while it prepares
// and checks the store, the output files and tmux directly.
class SessionRoutes : public ::testing::Test {
protected:
    Service service;
    std::string token = service.token();
    // Needs the token, which in turn needs the running service: members are initialised in the
    // order they are declared, so these three must keep theirs.
    std::vector<std::pair<std::string, std::string>> auth{{"Authorization", "Bearer " + token}};

    Json list() { return service.http(verb::get, "/api/sessions", {}, auth).json(); }
    Json remove(std::string const& id) { return service.http(verb::delete_, "/api/sessions/" + id, {}, auth).json(); }

    // Replaces the whole store under a service that is already running, so the tests count on the
    // routes reading the file when a request comes in. Call it once with all the records a test
    // needs.
    void write_store(Json const& records)
    {
        std::ofstream(service.data_dir() / "pelmora_sessions.json") << records.dump(2);
    }
    void tmux_session(std::string const& name)
    {
        ASSERT_EQ(service.tmux({"new-session", "-d", "-s", name, "sleep", "600"}).first, 0);
    }
    // The "=" asks for this exact name; otherwise a longer name that starts with it would count as
    // well.
    bool tmux_has(std::string const& name) { return service.tmux({"has-session", "-t", "=" + name}).first == 0; }
};

TEST_F(SessionRoutes, EmptyStoreAndNoTerminalsGiveAnEmptyList)
{
    EXPECT_EQ(list(), (Json{{"sessions", Json::array()}, {"success", true}}));
}

TEST_F(SessionRoutes, ListsDetachedRecordsWithDefaultsAndDropsDeadOnes)
{
    tmux_session("remote_office");
    tmux_session("pelmora_5e6f7a8b");
    // Three records but two tmux sessions: deadbeef is the dead one.
    write_store(Json{
        {"remote_office", {{"session_id", "remote_office"}, {"type", "remote"}, {"status", "detached"}}},
        {"pelmora_5e6f7a8b", {{"session_id", "pelmora_5e6f7a8b"}, {"name", "work"}, {"status", "active"}}},
        {"pelmora_deadbeef", {{"session_id", "pelmora_deadbeef"}, {"status", "detached"}}},
    });

    auto sessions = list()["sessions"];

    // A record that still says "active" while no page holds the terminal (its closing was
    // never written) is detached all the same.
    ASSERT_EQ(sessions.size(), 2u) << sessions.dump();
    // Looks entries up by id, so the order of the list does not matter. An unknown id gives null,
    // which fails the comparisons below.
    auto entry_of = [&](std::string const& id) {
        for (auto const& entry : sessions)
            if (entry["id"] == id) return entry;
        return Json();
    };
    // The record held only its id, type and status. The rest are defaults: a name made from the
    // type in capitals, null times and a size of 80 by 24.
    EXPECT_EQ(entry_of("remote_office"),
              (Json{{"id", "remote_office"},
                    {"name", "REMOTE 终端"},
                    {"type", "remote"},
                    {"created_time", nullptr},
                    {"last_activity", nullptr},
                    {"status", "detached"},
                    {"size", {{"cols", 80}, {"rows", 24}}},
                    {"remote_config", nullptr},
                    {"ssh_connected", false}}));
    EXPECT_EQ(entry_of("pelmora_5e6f7a8b")["name"], "work");
    EXPECT_EQ(entry_of("pelmora_5e6f7a8b")["status"], "detached");
    // Listing also writes: the dead record is gone from the file, not just left out of the answer.
    auto stored = common::read_json_file(service.data_dir() / "pelmora_sessions.json");
    EXPECT_FALSE(stored.contains("pelmora_deadbeef"));
    EXPECT_TRUE(stored.contains("pelmora_5e6f7a8b"));
}

TEST_F(SessionRoutes, ListsALiveTerminalOnceUnderItsOwnName)
{
    auto socket = service.open_socket("/ws/terminal/live?token=" + token);
    // The service sends the id as "session_id:" and the name; that prefix is 11 characters long.
    auto id = socket->wait_for_text([](auto const& t) { return t.starts_with("session_id:"); }, 20s).substr(11);

    auto sessions = list()["sessions"];
    ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
    EXPECT_EQ(sessions[0]["id"], id);
    EXPECT_EQ(sessions[0]["name"], "live");
    EXPECT_EQ(sessions[0]["status"], "active");
    // A live entry has no remote_config at all, while a detached one carries it as null.
    EXPECT_FALSE(sessions[0].contains("remote_config"));

    // A second tab on the same session comes and goes: the first one still shows it.
    {
        auto second = service.open_socket("/ws/terminal/resume/" + id + "?token=" + token);
        // Waits until the second tab is really attached, so that closing it is a true detach.
        second->wait_for_text([](auto const& t) { return t.starts_with("restore_history:"); }, 20s);
        second->close();
    }
    // The detach must have been handled before the list is asked for again, or the check could
    // pass simply by being early. The first socket is still open, so the session has to stay
    // active.
    ASSERT_TRUE(service.wait_for_log("会话 " + id + " 已分离并持久化"));
    sessions = list()["sessions"];
    ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
    EXPECT_EQ(sessions[0]["name"], "live");
    EXPECT_EQ(sessions[0]["status"], "active");
}

TEST_F(SessionRoutes, DeleteEndsTmuxSessionOutputFileAndRecord)
{
    tmux_session("remote_office");
    std::filesystem::create_directories(service.data_dir() / "outputs");
    std::ofstream(service.data_dir() / "outputs" / "office.out") << "x";
    std::ofstream(service.data_dir() / "outputs" / "5e6f7a8b.out") << "x";
    // These records have no session_id member: the key alone names the session to remove.
    write_store(Json{{"remote_office", {{"status", "detached"}}}, {"pelmora_5e6f7a8b", {{"status", "detached"}}}});

    EXPECT_EQ(remove("remote_office"), (Json{{"success", true}}));
    // The tmux session of this one is already gone: still removed, with a warning.
    EXPECT_EQ(remove("pelmora_5e6f7a8b"), (Json{{"success", true}}));

    EXPECT_FALSE(tmux_has("remote_office"));
    EXPECT_FALSE(std::filesystem::exists(service.data_dir() / "outputs" / "office.out"));
    EXPECT_FALSE(std::filesystem::exists(service.data_dir() / "outputs" / "5e6f7a8b.out"));
    EXPECT_TRUE(common::read_json_file(service.data_dir() / "pelmora_sessions.json").empty());
    EXPECT_TRUE(service.wait_for_log("Tmux 会话可能已不存在: pelmora_5e6f7a8b"));
}

// The store decides what may be deleted: a name without a record is refused, even if a tmux
// session with the usual prefix runs under it.
TEST_F(SessionRoutes, DeleteOfAnUnrecordedNameLeavesItsTmuxSessionAlone)
{
    tmux_session("pelmora_unlisted");

    EXPECT_EQ(remove("pelmora_unlisted"), (Json{{"success", false}, {"error", "会话不存在"}}));
    EXPECT_TRUE(tmux_has("pelmora_unlisted"));
}

TEST_F(SessionRoutes, DeleteWhileABrowserIsAttachedTellsItTheSessionExitedAndUnlistsIt)
{
    auto socket = service.open_socket("/ws/terminal/attached?token=" + token);
    auto id = socket->wait_for_text([](auto const& t) { return t.starts_with("session_id:"); }, 20s).substr(11);
    // The id reaches the browser before the record is sure to be saved, and a delete without a
    // record is refused, so wait for the save to be logged.
    ASSERT_TRUE(
        eventually([&] { return service.log_text().find("会话已保存: " + id + ", 名称") != std::string::npos; }));

    EXPECT_EQ(remove(id), (Json{{"success", true}}));

    // The socket was never closed from this side, so the message can only come from the delete.
    socket->wait_for_text([](auto const& t) { return t == "session_exited"; }, 5s);
    // The browser is still connected, but the deleted terminal is not listed as live.
    EXPECT_EQ(list(), (Json{{"sessions", Json::array()}, {"success", true}}));
}

TEST_F(SessionRoutes, MainGuardRefusesWithoutAValidToken)
{
    struct Row {
        std::vector<std::pair<std::string, std::string>> headers;
        char const* detail;
    };
    // The scheme must match "Bearer " exactly, capital and space included: the second and third
    // rows hold a valid token and still count as having none. Only the last row gets as far as the
    // token itself being checked.
    for (auto const& row : {Row{{}, "缺少认证令牌"}, Row{{{"Authorization", "bearer " + token}}, "缺少认证令牌"},
                            Row{{{"Authorization", "Bearer" + token}}, "缺少认证令牌"},
                            Row{{{"Authorization", "Bearer x.y.z"}}, "认证令牌无效或已过期"}}) {
        auto answer = service.http(verb::get, "/api/sessions", {}, row.headers);
        EXPECT_EQ(answer.status, 401u) << row.detail;
        EXPECT_EQ(answer.json(), (Json{{"detail", row.detail}}));
    }
}

}  // namespace
