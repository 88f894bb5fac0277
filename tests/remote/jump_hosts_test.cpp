// Jump hosts: the chain rules, what the saved connections accept, and real logins through
// a second sshd with the connection test (libssh) and the terminal (OpenSSH).
#include "remote/jump_hosts.hpp"

#include <gtest/gtest.h>

#include "common/paths.hpp"
#include "support/service.hpp"
#include "support/ssh_server.hpp"

namespace {

using common::Json;
using namespace test_support;
using boost::beast::http::verb;

// ---- chain rules ----

TEST(JumpChain, FollowsSavedConnectionsFromTheNasOutwards)
{
    // Each key is a connection id and jump_host names the next link back towards the NAS. a, b and
    // c form a plain chain; loop1 and loop2 point at each other and have no name, while office and
    // gateway do the same with names. From d the links run e, f, g, h, which makes four hops, one
    // more than the limit.
    Json const saved = {
        {"a", {{"id", "a"}, {"host", "ha"}, {"jump_host", "b"}}},
        {"b", {{"id", "b"}, {"host", "hb"}, {"jump_host", "c"}}},
        {"c", {{"id", "c"}, {"host", "hc"}, {"jump_host", nullptr}}},
        {"loop1", {{"id", "loop1"}, {"jump_host", "loop2"}}},
        {"loop2", {{"id", "loop2"}, {"jump_host", "loop1"}}},
        {"office", {{"id", "office"}, {"name", "Office"}, {"jump_host", "gateway"}}},
        {"gateway", {{"id", "gateway"}, {"name", "Gateway"}, {"jump_host", "office"}}},
        {"d", {{"id", "d"}, {"jump_host", "e"}}},
        {"e", {{"id", "e"}, {"jump_host", "f"}}},
        {"f", {{"id", "f"}, {"jump_host", "g"}}},
        {"g", {{"id", "g"}, {"jump_host", "h"}}},
        {"h", {{"id", "h"}}},
    };
    // Joins the ids of the returned hops, each followed by a space, so that one string comparison
    // checks both their number and their order. An empty chain gives an empty string.
    auto hosts = [&saved](Json const& config) {
        std::string text;
        for (auto const& hop : remote::jump_chain(config, saved)) text += hop["id"].get<std::string>() + " ";
        return text;
    };
    // A null jump_host and an empty string both mean a direct connection, so neither gives a hop
    // nor an error.
    EXPECT_EQ(hosts(saved["c"]), "");
    EXPECT_EQ(hosts(Json{{"host", "x"}, {"jump_host", ""}}), "");
    EXPECT_EQ(hosts(saved["b"]), "c ");
    // The links are followed from a to b to c, but the result is reversed: c is contacted first
    // and b is reached through it. The connection itself is not part of its chain.
    EXPECT_EQ(hosts(saved["a"]), "c b ");
    // An unsaved configuration (the test dialog) may name a saved jump host.
    EXPECT_EQ(hosts(Json{{"host", "x"}, {"jump_host", "a"}}), "c b a ");
    // Exactly three hops is still accepted. h has no jump_host key at all, which ends the chain
    // just as null does.
    EXPECT_EQ(hosts(saved["e"]), "h g f ");

    // Each row is a configuration that must be refused, with the whole message expected. A cycle
    // is written from the first connection that repeats: an unsaved configuration that enters at
    // loop1 is not in the loop, so its message starts with loop1.
    struct Refusal {
        Json config;
        std::string text;
    } const refusals[] = {
        {saved["loop1"], "跳板机链路形成循环: loop1 -> loop2 -> loop1"},
        {Json{{"id", "x"}, {"jump_host", "x"}}, "跳板机链路形成循环: x -> x"},
        {Json{{"jump_host", "loop1"}}, "跳板机链路形成循环: loop1 -> loop2 -> loop1"},
        // Named connections are named (the edited one by its new name).
        {Json{{"id", "office"}, {"name", "Office 2"}, {"jump_host", "gateway"}},
         "跳板机链路形成循环: Office 2 -> Gateway -> Office 2"},
        {Json{{"jump_host", "office"}}, "跳板机链路形成循环: Office -> Gateway -> Office"},
        {saved["d"], "跳板机链过长: 最多 3 个跳板机"},
        {Json{{"jump_host", "nowhere"}}, "跳板机配置不存在: nowhere"},
        {Json{{"jump_host", 7}}, "跳板机必须是已保存连接的 id"},
    };
    for (auto const& row : refusals) {
        // Only JumpChainError counts as a refusal. Another exception type leaves the loop and
        // fails the test, and a normal return reaches ADD_FAILURE.
        try {
            remote::jump_chain(row.config, saved);
            ADD_FAILURE() << "accepted " << row.config.dump();
        } catch (remote::JumpChainError const& e) {
            // what() is a C string, but the other side is a std::string, so the texts are compared
            // and not the pointers.
            EXPECT_EQ(e.what(), row.text) << row.config.dump();
        }
    }
}

// ---- saved connections and real logins ----

class JumpHosts : public ::testing::Test {
protected:
    // Both sshd servers live for the whole suite, so their logs keep the logins of earlier tests.
    // A test must therefore compare login counts with a count it took itself, never with a fixed
    // number.
    static void SetUpTestSuite()
    {
        target = new SshServer();
        jump = new SshServer();
    }
    static void TearDownTestSuite()
    {
        delete target;
        delete jump;
        target = jump = nullptr;
    }

    // Runs while the service member still exists, so its log can be read. The password check comes
    // before HasFailure, so a password found in the log also prints all the logs.
    void TearDown() override
    {
        auto const log = service.log_text();
        EXPECT_EQ(log.find(target->password()), std::string::npos);
        if (HasFailure())
            std::cerr << "---- service log ----\n"
                      << log << service.stderr_text() << "---- jump sshd ----\n"
                      << jump->log_text() << "---- target sshd ----\n"
                      << target->log_text();
    }

    static inline SshServer* target = nullptr;
    static inline SshServer* jump = nullptr;

    // Must stay declared before service: the initializer below uses temp.path, and members are
    // built in declaration order. Destruction runs the other way, so the service ends before its
    // folder is removed.
    TemporaryFolder temp;
    Service service{[this] {
        // Shared like /tmp: ssh runs as the shells' account and reads its files here.
        std::filesystem::permissions(temp.path, static_cast<std::filesystem::perms>(01777));
        ServiceOptions options;
        // Points the service's temporary files at this test's own folder, which is what lets
        // temp_files() count them without seeing those of other programs.
        options.environment["TMPDIR"] = temp.path.string();
        return options;
    }()};

    // Sends the request with the bearer token and parses the answer as JSON. A null body becomes
    // an empty request body, so a JSON null cannot be sent as a whole body, only as a field inside
    // one.
    Json api(verb method, std::string const& target_path, Json const& body = nullptr)
    {
        return service.http(method, target_path, body.is_null() ? "" : body.dump(), service.bearer()).json();
    }

    // Saves a password connection to `server` and gives its id.
    std::string save(std::string const& name, SshServer const& server, Json jump_host = nullptr)
    {
        Json body = {{"name", name},
                     {"host", "127.0.0.1"},
                     {"port", server.port()},
                     {"username", server.user()},
                     {"password", server.password()}};
        // Without a jump host the key is left out instead of being sent as null, so this covers
        // creating a connection that never mentions one.
        if (!jump_host.is_null()) body["jump_host"] = jump_host;
        auto created = api(verb::post, "/api/remote-configs", body);
        // An ASSERT macro returns without a value and would not compile in a function that returns
        // a string, so a failed save is recorded here and the test goes on.
        EXPECT_EQ(created["success"], true) << created.dump();
        return created["config"].value("id", "");
    }

    // Counts the password logins in the server's log since the server started. The search resumes
    // one character after each match, so every occurrence is counted once.
    static int accepted_logins(SshServer const& server)
    {
        auto const log = server.log_text();
        int count = 0;
        for (auto at = log.find("Accepted password"); at != std::string::npos;
             at = log.find("Accepted password", at + 1))
            ++count;
        return count;
    }

    // Counts files directly in TMPDIR whose names start with pelmora_ and end with the suffix. An
    // empty suffix matches every ending, so temp_files("") counts all of the pelmora_ files.
    int temp_files(std::string const& suffix) const
    {
        int count = 0;
        for (auto const& entry : std::filesystem::directory_iterator(temp.path)) {
            auto name = entry.path().filename().string();
            if (name.starts_with("pelmora_") && name.ends_with(suffix)) ++count;
        }
        return count;
    }
};

TEST_F(JumpHosts, SavedConnectionsRefuseBrokenChainsAndDeletingAJumpHostAsksFirst)
{
    // The chain is box through inner through outer. Both jump connections lead to the same sshd,
    // which is enough because hops are told apart by connection id and not by address.
    auto const outer = save("outer", *jump);
    auto const inner = save("inner", *jump, outer);
    auto const box = save("box", *target, inner);
    EXPECT_EQ(api(verb::get, "/api/remote-configs")["configs"][box]["jump_host"], inner);

    // A cycle, a link to nothing and a fourth hop are refused and change nothing.
    auto cycle = api(verb::put, "/api/remote-configs/" + outer, {{"jump_host", box}});
    EXPECT_EQ(cycle["success"], false);
    // The path starts at the edited connection: outer would go through box, box goes through
    // inner, and inner goes back through outer.
    EXPECT_EQ(cycle["error"], "跳板机链路形成循环: outer -> box -> inner -> outer");
    EXPECT_EQ(api(verb::post, "/api/remote-configs",
                  {{"name", "n"},
                   {"host", "h"},
                   {"port", 22},
                   {"username", "u"},
                   {"password", "p"},
                   {"jump_host", "remote_1"}})["error"],
              "跳板机配置不存在: remote_1");
    auto const farthest = save("farthest", *jump);
    auto const far = save("far", *jump, farthest);
    // The new chain of outer would be only farthest and far, which is allowed. It is box that
    // would get four hops: farthest, far, outer, inner. The check therefore has to cover the
    // connections that lead through the edited one too.
    auto longer = api(verb::put, "/api/remote-configs/" + outer, {{"jump_host", far}});
    EXPECT_EQ(longer["error"], "跳板机链过长: 最多 3 个跳板机");
    // A direct connection is listed without the jump_host key, so its absence shows that the
    // refused change stored nothing.
    EXPECT_FALSE(api(verb::get, "/api/remote-configs")["configs"][outer].contains("jump_host"));

    // Other changes keep the link; null removes it.
    EXPECT_EQ(api(verb::put, "/api/remote-configs/" + box, {{"name", "box 2"}})["success"], true);
    EXPECT_EQ(api(verb::get, "/api/remote-configs")["configs"][box]["jump_host"], inner);

    // Deleting a jump host in use asks first; confirmed, its users connect directly.
    auto asked = api(verb::delete_, "/api/remote-configs/" + inner);
    EXPECT_EQ(asked["success"], false);
    EXPECT_EQ(asked["confirm_required"], true);
    // The users are given by id, while the message names them, here by the name box was given just
    // above.
    EXPECT_EQ(asked["jump_host_users"], Json::array({box}));
    EXPECT_NE(asked["error"].get<std::string>().find("box 2"), std::string::npos) << asked.dump();
    EXPECT_TRUE(api(verb::get, "/api/remote-configs")["configs"].contains(inner));
    EXPECT_EQ(api(verb::delete_, "/api/remote-configs/" + inner + "?confirm=true")["success"], true);
    auto const configs = api(verb::get, "/api/remote-configs")["configs"];
    EXPECT_FALSE(configs.contains(inner));
    // inner itself went through outer, but box does not inherit that link: it loses its jump host
    // altogether.
    EXPECT_FALSE(configs[box].contains("jump_host"));
    EXPECT_EQ(api(verb::put, "/api/remote-configs/" + far, {{"jump_host", nullptr}})["success"], true);
}

TEST_F(JumpHosts, ConnectionTestLogsInThroughOneAndTwoJumpHosts)
{
    auto const outer = save("outer", *jump);
    auto const inner = save("inner", *jump, outer);
    auto const box = save("box", *target, inner);
    auto const direct_box = save("direct via one", *target, outer);

    // First contact: each server's key is shown in turn, the jump host's first, and the
    // target's as the jump host relays it; nothing is sent to a server before it is trusted.
    int const target_logins_before_trust = accepted_logins(*target);
    // Two rounds are enough for three connections: outer and inner share one host and port, so
    // recording the jump server's key once covers both hops.
    for (auto const* server : {jump, target}) {
        auto const asked = api(verb::post, "/api/remote-configs/" + box + "/test");
        ASSERT_EQ(asked["success"], false) << asked.dump();
        EXPECT_EQ(asked["host_key"]["status"], "unknown") << asked.dump();
        EXPECT_EQ(asked["host_key"]["port"], server->port()) << asked.dump();
        EXPECT_EQ(asked["host_key"]["fingerprint"], server->host_key_fingerprint()) << asked.dump();
        // The fingerprint from the answer is sent back unchanged; the line above has already
        // compared it with the server's real one.
        auto const trusted =
            api(verb::post, "/api/known-hosts",
                {{"host", "127.0.0.1"}, {"port", server->port()}, {"fingerprint", asked["host_key"]["fingerprint"]}});
        EXPECT_EQ(trusted["success"], true) << trusted.dump();
    }
    EXPECT_EQ(accepted_logins(*target), target_logins_before_trust);
    auto const known_hosts = common::read_file(service.data_dir() / "pelmora_known_hosts");
    // The whole file is compared, so the order of trusting counts, and a second line for the hop
    // that shares the jump server's port would fail here.
    EXPECT_EQ(known_hosts, jump->known_hosts_line() + "\n" + target->known_hosts_line() + "\n");
    // Counted only now, because the second round had to go through the jump host to see the
    // target's key and may have logged in there.
    int const jump_logins = accepted_logins(*jump);
    int const target_logins = accepted_logins(*target);

    auto two = api(verb::post, "/api/remote-configs/" + box + "/test");
    ASSERT_EQ(two["success"], true) << two.dump();
    EXPECT_EQ(two["output"], "Connection Test");
    auto const jump_name = "127.0.0.1:" + std::to_string(jump->port());
    EXPECT_EQ(two["jump_hosts"], Json::array({jump_name, jump_name}));
    // One test of box logs in twice at the jump sshd, once as outer and once as inner, and once at
    // the target.
    EXPECT_EQ(accepted_logins(*jump), jump_logins + 2);
    EXPECT_EQ(accepted_logins(*target), target_logins + 1);

    // A configuration from the dialog, not saved, may name a saved jump host.
    auto one = api(verb::post, "/api/remote-configs/test",
                   {{"host", "127.0.0.1"},
                    {"port", target->port()},
                    {"username", target->user()},
                    {"password", target->password()},
                    {"jump_host", outer}});
    EXPECT_EQ(one["success"], true) << one.dump();
    // This configuration goes through outer alone, so it adds one login at the jump server, making
    // three, and one at the target, making two.
    EXPECT_EQ(accepted_logins(*jump), jump_logins + 3);

    // A jump host with a wrong password fails naming the hop; nothing reaches the target.
    EXPECT_EQ(api(verb::put, "/api/remote-configs/" + outer, {{"password", "Wrong-Pass-1"}})["success"], true);
    auto refused = api(verb::post, "/api/remote-configs/" + direct_box + "/test");
    EXPECT_EQ(refused["success"], false);
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("SSH连接失败: 跳板机 " + jump_name + ": "))
        << refused.dump();
    // Still the two logins of the successful tests above, so the refused hop stopped the attempt
    // before the target.
    EXPECT_EQ(accepted_logins(*target), target_logins + 2);

    // A changed host key of a hop refuses like the target's would.
    EXPECT_EQ(api(verb::put, "/api/remote-configs/" + outer, {{"password", jump->password()}})["success"], true);
    // The right password is back, so the key is the only thing wrong: the jump server's host and
    // port are recorded with the target's public key, while the target's own line is correct.
    common::write_file_atomically(service.data_dir() / "pelmora_known_hosts",
                                  "[127.0.0.1]:" + std::to_string(jump->port()) + " " + target->host_public_key() +
                                      "\n" + target->known_hosts_line() + "\n",
                                  0600);
    auto changed = api(verb::post, "/api/remote-configs/" + direct_box + "/test");
    EXPECT_EQ(changed["success"], false);
    EXPECT_NE(changed["error"].get<std::string>().find("主机密钥已改变"), std::string::npos) << changed.dump();
    EXPECT_EQ(accepted_logins(*target), target_logins + 2);
}

TEST_F(JumpHosts, TerminalReachesTheTargetThroughTwoJumpHosts)
{
    auto const outer = save("outer", *jump);
    auto const inner = save("inner", *jump, outer);
    auto const box = save("box", *target, inner);
    auto const listed = api(verb::get, "/api/remote-configs")["configs"][box];
    auto const known_hosts = service.data_dir() / "pelmora_known_hosts";

    // A target behind jump hosts whose key is unknown is left to the connection test,
    // which reaches it through them.
    common::write_file_atomically(known_hosts, jump->known_hosts_line() + "\n");
    auto refused = service.open_socket("/ws/remote-terminal?token=" + service.token());
    refused->send_text("connect:" + listed.dump());
    // Accepts whichever text frame comes first, so the refusal must be the first text the client
    // is sent.
    auto const refusal = refused->wait_for_text([](auto const&) { return true; }, 30s);
    EXPECT_EQ(refusal,
              "连接失败: 未知的主机 ([127.0.0.1]:" + std::to_string(target->port()) +
                  ")：它经由跳板机连接，请先在连接列表中“测试”这个连接，核对并信任它的主机密钥");

    common::write_file_atomically(known_hosts, jump->known_hosts_line() + "\n" + target->known_hosts_line() + "\n");
    int const jump_logins = accepted_logins(*jump);
    auto socket = service.open_socket("/ws/remote-terminal?token=" + service.token());
    socket->send_text("connect:" + listed.dump());
    auto id = socket->wait_for_text([](auto const& t) { return t.starts_with("session_id:"); }, 30s);
    EXPECT_EQ(id, "session_id:remote_" + box);
    // The quotes and the $(whoami) make the typed line differ from its result. The terminal's echo
    // of the typing cannot match the text waited for; only the output of the remote shell can.
    socket->send_text("echo \"[$(whoami)]\"jump\r");
    socket->wait_for_output("[" + target->user() + "]jump", 20s);

    EXPECT_EQ(accepted_logins(*jump), jump_logins + 2);
    // Every password file went once the pane showed text; no password on a command line.
    EXPECT_EQ(temp_files(".ssh_pass"), 0);
    // Looks at every entry of /proc, whoever owns the process. Entries that are not processes, and
    // processes that end during the loop, have no readable cmdline and are skipped.
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        std::string command_line;
        try {
            command_line = common::read_file(entry.path() / "cmdline");
        } catch (std::exception const&) {
            continue;
        }
        // The arguments in cmdline are separated by zero bytes. The search covers all of them,
        // since a std::string does not end at the first zero.
        EXPECT_EQ(command_line.find(target->password()), std::string::npos) << entry.path();
    }
    socket->send_text("exit\r");
    socket->wait_for_text([](auto const& t) { return t == "session_exited"; }, 10s);
    // Polled, because the configuration file may go a moment after the client has been told that
    // the session ended.
    EXPECT_TRUE(eventually([&] { return temp_files(".ssh_config") == 0; }, 10s));
}

TEST_F(JumpHosts, TerminalRefusesAJumpHostWhoseKeyChanged)
{
    auto const hop = save("hop", *jump);
    auto const box = save("box", *target, hop);
    // The jump host's port is recorded with another key than the one it offers.
    auto const known_hosts = "[127.0.0.1]:" + std::to_string(jump->port()) + " " + target->host_public_key() + "\n" +
        target->known_hosts_line() + "\n";
    // The text is kept in a variable so that the end of the test can show that the refused
    // connection left the file exactly as it was.
    common::write_file_atomically(service.data_dir() / "pelmora_known_hosts", known_hosts, 0600);
    int const target_logins = accepted_logins(*target);
    int const jump_logins = accepted_logins(*jump);

    auto socket = service.open_socket("/ws/remote-terminal?token=" + service.token());
    socket->send_text("connect:" + api(verb::get, "/api/remote-configs")["configs"][box].dump());
    std::string text;
    // Skips binary frames, which carry pane output, and stops at the first text frame. If the
    // socket ends or stays silent, text remains empty and the check below fails.
    while (auto frame = socket->receive(30s)) {
        if (frame->text) {
            text = frame->data;
            break;
        }
    }
    EXPECT_TRUE(text.starts_with("连接失败")) << text;
    // An unchanged count at the jump server means that the key was compared before the password
    // was accepted there.
    EXPECT_EQ(accepted_logins(*jump), jump_logins);
    EXPECT_EQ(accepted_logins(*target), target_logins);
    EXPECT_EQ(common::read_file(service.data_dir() / "pelmora_known_hosts"), known_hosts);
    EXPECT_TRUE(eventually([&] { return temp_files("") == 0; }, 10s));
}

// A jump host that refuses its login is explained like the target's refusal would be, and
// the hop's ssh writes nothing into the pane.
TEST_F(JumpHosts, TerminalThroughAJumpHostThatRefusesItsLoginSaysWhy)
{
    auto const hop = save("hop", *jump);
    // save() sends the server's real password, so the wrong one has to be set by a change
    // afterwards. Both host keys are recorded below, which leaves the login as the only step that
    // can fail.
    EXPECT_EQ(api(verb::put, "/api/remote-configs/" + hop, {{"password", "Not-The-Password-42"}})["success"], true);
    auto const box = save("box", *target, hop);
    common::write_file_atomically(service.data_dir() / "pelmora_known_hosts",
                                  jump->known_hosts_line() + "\n" + target->known_hosts_line() + "\n", 0600);

    auto socket = service.open_socket("/ws/remote-terminal?token=" + service.token());
    socket->send_text("connect:" + api(verb::get, "/api/remote-configs")["configs"][box].dump());
    std::string text, pane;
    // Collects the binary frames as pane text, and passes over other text frames until the failure
    // message arrives.
    while (auto frame = socket->receive(30s)) {
        if (!frame->text) {
            pane += frame->data;
            continue;
        }
        text = frame->data;
        if (text.starts_with("连接失败")) break;
    }
    EXPECT_EQ(text, "连接失败: 认证失败，请检查用户名和密码是否正确");
    // The first letter is left out so that both "Permission denied" and "permission denied" are
    // found.
    EXPECT_EQ(pane.find("ermission denied"), std::string::npos) << pane;
    EXPECT_TRUE(eventually([&] { return temp_files("") == 0; }, 10s));
}

TEST_F(JumpHosts, TerminalWithABrokenChainSaysWhy)
{
    auto socket = service.open_socket("/ws/remote-terminal?token=" + service.token());
    // Nothing has been saved in this test's service, so the id cannot be found and the chain fails
    // before any server is contacted.
    socket->send_text("connect:" +
                      Json{{"host", "127.0.0.1"},
                           {"port", target->port()},
                           {"username", target->user()},
                           {"password", target->password()},
                           {"jump_host", "remote_404"}}
                          .dump());
    std::string text;
    while (auto frame = socket->receive(30s)) {
        if (frame->text) {
            text = frame->data;
            break;
        }
    }
    EXPECT_EQ(text, "连接失败: 跳板机配置不存在: remote_404");
    // Counted at once, without polling: no configuration file may exist by the time the refusal
    // arrives.
    EXPECT_EQ(temp_files(".ssh_config"), 0);
}

}  // namespace
