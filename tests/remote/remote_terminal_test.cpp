// Remote terminals: the pure rules (identity, value checks, error table, pane status), and
// the whole path through the real binary, tmux, sshpass and ssh against a real sshd.
#include "remote/remote_terminal.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <regex>

#include "common/paths.hpp"
#include "common/random_ids.hpp"
#include "support/loopback_socket.hpp"
#include "support/service.hpp"
#include "support/ssh_server.hpp"
#include "terminals/output_files.hpp"

namespace {

using common::Json;
using namespace test_support;

// ---- pure rules ----

TEST(RemoteSessionIdentity, UsesASafeIdElseTheHashOfTheTarget)
{
    // The fallback id is temp_ plus the first 8 hex digits of the MD5 of user@host:port. It
    // applies when the id is absent, empty, not a string, or holds a space, dot or slash. The port
    // as text "22" must hash like the number 22, so both spellings of a target lead to the same
    // session.
    auto const hashed = "temp_" + common::md5_hex("root@10.0.0.5:22").substr(0, 8);
    struct Row {
        Json config;
        std::string id;
    } const rows[] = {
        {{{"id", "remote_1700000000"}, {"username", "root"}, {"host", "10.0.0.5"}, {"port", 22}}, "remote_1700000000"},
        {{{"id", "a-b_C9"}}, "a-b_C9"},
        {{{"id", "has space"}, {"username", "root"}, {"host", "10.0.0.5"}, {"port", 22}}, hashed},
        {{{"id", "a.b"}, {"username", "root"}, {"host", "10.0.0.5"}, {"port", 22}}, hashed},
        {{{"id", "../x"}, {"username", "root"}, {"host", "10.0.0.5"}, {"port", 22}}, hashed},
        {{{"id", ""}, {"username", "root"}, {"host", "10.0.0.5"}, {"port", 22}}, hashed},
        {{{"id", 7}, {"username", "root"}, {"host", "10.0.0.5"}, {"port", 22}}, hashed},
        {{{"username", "root"}, {"host", "10.0.0.5"}, {"port", "22"}}, hashed},
    };
    for (auto const& row : rows) EXPECT_EQ(remote::remote_session_id(row.config), row.id) << row.config.dump();

    EXPECT_THROW(remote::remote_session_id(Json{{"host", "h"}, {"port", 22}}), std::runtime_error);
}

TEST(RemoteSessionIdentity, NamesTheTmuxSessionAndOutputFile)
{
    TemporaryFolder data;
    // outputs_dir() below depends on the data directory, so this comes before the output files
    // object is built. The loop is not run, so both names must be known from the configuration
    // alone.
    common::set_data_dir(data.path);
    boost::asio::io_context loop;
    programs::TmuxControl tmux(loop.get_executor());
    terminals::OutputFiles outputs(loop.get_executor(), common::outputs_dir(), 1 << 20);
    terminals::TerminalSessions table(tmux, outputs);
    remote::SSHConfigEncryption cipher;
    remote::SSHConfigManager store(cipher);

    remote::RemoteTerminal terminal(
        table, store, Json{{"id", "remote_1700000000"}, {"username", "root"}, {"host", "h"}, {"port", 22}});

    // The tmux name puts remote_ before the whole session id, even when the id already begins with
    // remote_, hence the doubled prefix. The output file uses the bare id.
    EXPECT_EQ(terminal.pane().tmux_name(), "remote_remote_1700000000");
    EXPECT_EQ(terminal.pane().output_file(), data.path / "outputs" / "remote_1700000000.out");
}

TEST(RemoteTargetCheck, RefusesPortsHostsAndUsersThatMustNotReachSsh)
{
    // The message quotes the port in its text form: the number 22.5 gives 22.5, true gives true,
    // and the string 22a appears without its JSON quotes.
    auto const port_message = [](std::string port) {
        return "连接失败: 端口 " + port + " 无效，请使用有效的端口号 (1-65535)";
    };
    auto const auth_message = std::string("连接失败: 认证失败，请检查用户名和密码是否正确");
    // The port is checked first, then the host, then the username: port 0 with host 'bad host' and
    // a user ending in a line break reports the port, and the same row with port 22 reports the
    // host. 99999999999 does not fit in 32 bits and must be reported in full, not wrapped into
    // range. Spaces and control characters are refused, while other non-ASCII names such as 主机
    // pass.
    struct Row {
        Json port;
        std::string host;
        std::string username;
        std::optional<std::string> message;
    } const rows[] = {
        {22, "h", "u", std::nullopt},
        {"65535", "nas.local", "admin", std::nullopt},
        {0, "h", "u", port_message("0")},
        {65536, "h", "u", port_message("65536")},
        {"22a", "h", "u", port_message("22a")},
        {"", "h", "u", port_message("")},
        {"-22", "h", "u", port_message("-22")},
        {22.5, "h", "u", port_message("22.5")},
        {true, "h", "u", port_message("true")},
        {99999999999LL, "h", "u", port_message("99999999999")},
        {0, "bad host", "u\n", port_message("0")},
        {22, "bad host", "u\n", "连接失败: 主机名 'bad host' 无法解析，请检查主机地址是否正确"},
        {22, "h\tx", "u", "连接失败: 主机名 'h\tx' 无法解析，请检查主机地址是否正确"},
        {22, "h\x7f", "u", "连接失败: 主机名 'h\x7f' 无法解析，请检查主机地址是否正确"},
        {22, "h\u00a0x", "u", "连接失败: 主机名 'h\u00a0x' 无法解析，请检查主机地址是否正确"},
        {22, "h", "u\ny", auth_message},
        {22, "h", "u y", auth_message},
        {22, "主机", "用户", std::nullopt},
    };
    for (auto const& row : rows) {
        Json config = {{"host", row.host}, {"port", row.port}, {"username", row.username}};
        EXPECT_EQ(remote::invalid_target_message(config), row.message) << config.dump();
    }
}

TEST(RemoteConnectErrors, FirstMatchingRowGivesTheMessage)
{
    // The patterns are tried in order: a text with both 'Name or service not known' and
    // 'Connection refused' counts as an unresolved host. Case matters for some of them: 'read
    // TIMEOUT' and 'SSHPass' match, but 'invalid port' and 'Invalid Port' do not match 'Invalid
    // port' and are passed on behind the common prefix.
    struct Row {
        std::string failure;
        std::string message;
    } const rows[] = {
        {"ssh: Could not resolve hostname x: Name or service not known",
         "连接失败: 主机名 'nas' 无法解析，请检查主机地址是否正确"},
        {"Name or service not known; Connection refused", "连接失败: 主机名 'nas' 无法解析，请检查主机地址是否正确"},
        {"Connection refused; Permission denied", "连接失败: 端口 2222 连接被拒绝，请检查服务器是否运行且端口是否开放"},
        {"Permission denied (password)", "连接失败: 认证失败，请检查用户名和密码是否正确"},
        {"Authentication failed; timeout", "连接失败: 认证失败，请检查用户名和密码是否正确"},
        {"Connection timed out", "连接失败: 连接超时，请检查网络连接和防火墙设置"},
        {"read TIMEOUT", "连接失败: 连接超时，请检查网络连接和防火墙设置"},
        {"Invalid port given", "连接失败: 端口 2222 无效，请使用有效的端口号 (1-65535)"},
        {"invalid port", "连接失败: invalid port"},
        {"Invalid Port", "连接失败: Invalid Port"},
        {"SSHPass: not found", "连接失败: sshpass 工具不可用，请联系管理员"},
        {"connection reset", "连接失败: connection reset"},
        {"SSH 连接失败（会话已退出），请检查主机、端口、用户名和密码",
         "连接失败: SSH 连接失败（会话已退出），请检查主机、端口、用户名和密码"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(remote::connect_error_message(row.failure, "nas", "2222"), row.message) << row.failure;
}

TEST(RemotePaneStatus, ReadsDeadFlagAndExitStatus)
{
    using Kind = remote::PaneReading::Kind;
    // The output is a dead flag and an exit status joined by a colon. '1:' is a dead pane whose
    // status is not known, so the code stays empty instead of becoming 0. wrong_parts tells a
    // wrong number of parts ('1', '1:2:3', empty) from two parts with an unreadable number
    // ('1:x'), though both are malformed.
    struct Row {
        std::string output;
        Kind kind;
        std::optional<int> code;
        bool wrong_parts;
    } const rows[] = {
        {"0:", Kind::alive, std::nullopt, false},   {"1:0", Kind::dead, 0, false},
        {"1:255", Kind::dead, 255, false},          {"1:", Kind::dead, std::nullopt, false},
        {"1", Kind::malformed, std::nullopt, true}, {"1:2:3", Kind::malformed, std::nullopt, true},
        {"", Kind::malformed, std::nullopt, true},  {"1:x", Kind::malformed, std::nullopt, false},
    };
    for (auto const& row : rows) {
        auto reading = remote::read_pane_status(row.output);
        EXPECT_EQ(reading.kind, row.kind) << row.output;
        EXPECT_EQ(reading.exit_code, row.code) << row.output;
        EXPECT_EQ(reading.wrong_parts, row.wrong_parts) << row.output;
    }
}

TEST(RemoteDisconnectNotice, RecordedTimeIsShownWithoutFraction)
{
    EXPECT_EQ(remote::disconnect_notice_time("2024-05-01T13:45:12.345678"), "2024-05-01 13:45:12");
    EXPECT_EQ(remote::disconnect_notice_time("2024-05-01T13:45:12"), "2024-05-01 13:45:12");
    EXPECT_THROW(remote::disconnect_notice_time("yesterday"), std::runtime_error);
}

// ---- through the real binary ----

class RemoteTerminal : public ::testing::Test {
protected:
    // One sshd serves the whole suite, while the service is made anew for each test. What the
    // server keeps, such as its log and a changed host key, carries over to the tests that follow.
    static void SetUpTestSuite() { server = new SshServer(); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    // The test server is one the user trusts; first contact is a test of its own.
    void SetUp() override { trust_server(); }
    void trust_server() const
    {
        // The line is taken from the server at this moment, so a test that follows a change of the
        // host key still starts with the current key on record. The service object already exists
        // when SetUp writes the file, so the entry has to count without a restart.
        common::write_file_atomically(service.data_dir() / "pelmora_known_hosts", server->known_hosts_line() + "\n");
    }

    void TearDown() override
    {
        // The password reaches no log line, whatever the test did.
        auto log = service.log_text();
        EXPECT_EQ(log.find(server->password()), std::string::npos);
        EXPECT_EQ(log.find(wrong_password), std::string::npos);
        if (HasFailure())
            std::cerr << "---- service log ----\n"
                      << log << service.stderr_text() << "---- sshd log ----\n"
                      << server->log_text();
    }

    static inline SshServer* server = nullptr;
    static constexpr char const* wrong_password = "Not-The-Password-42";

    // Must stay declared before the service: members are built in this order and destroyed in
    // reverse. The lambda below reads temp.path while the service is being built, and the folder
    // has to outlive the service.
    TemporaryFolder temp;  // the service's TMPDIR: its temporary files are counted here
    Service service{[this] {
        // Shared like /tmp: ssh runs as the shells' account and reads its files here.
        std::filesystem::permissions(temp.path, static_cast<std::filesystem::perms>(01777));
        ServiceOptions options;
        options.environment["TMPDIR"] = temp.path.string();
        return options;
    }()};
    std::string token = service.token();

    // An empty argument means the server's right password. Passing wrong_password changes nothing
    // else, so both configurations name the same target and lead to the same session id.
    Json config(std::string password = {}) const
    {
        return {{"host", "127.0.0.1"},
                {"port", server->port()},
                {"username", server->user()},
                {"password", password.empty() ? server->password() : password}};
    }

    std::unique_ptr<SocketClient> open() { return service.open_socket("/ws/remote-terminal?token=" + token); }

    // Connects and gives the socket and the tmux session name.
    std::pair<std::unique_ptr<SocketClient>, std::string> connect(Json const& configuration)
    {
        // The name is cut from the answer: session_id: is 11 characters long, so substr(11) leaves
        // the bare name. A refused login gives no such text, so the tests of failures use open()
        // and first_text() instead.
        auto socket = open();
        socket->send_text("connect:" + configuration.dump());
        auto id = socket->wait_for_text([](auto const& t) { return t.starts_with("session_id:"); }, 30s);
        return {std::move(socket), id.substr(11)};
    }

    // The first text frame, or "" when none comes before the socket closes.
    static std::string first_text(SocketClient& socket)
    {
        while (auto frame = socket.receive(30s)) {
            if (frame->text) return frame->data;
        }
        return "";
    }

    Json records() const
    {
        // A sessions file that is missing or cannot be parsed counts as no sessions. That lets
        // eventually() poll before the first record is written, and lets a test expect empty
        // records where no session came about.
        try {
            return common::read_json_file(service.data_dir() / "pelmora_sessions.json");
        } catch (std::exception const&) {
            return Json::object();
        }
    }

    int temp_files(std::string const& suffix) const
    {
        int count = 0;
        for (auto const& entry : std::filesystem::directory_iterator(temp.path)) {
            auto name = entry.path().filename().string();
            if (name.starts_with("pelmora_") && name.ends_with(suffix)) ++count;
        }
        return count;
    }

    // The user ids of the running `ssh` and `sshpass` processes of this service (their
    // command lines name its TMPDIR), by program name.
    std::multimap<std::string, unsigned> ssh_client_uids() const
    {
        std::multimap<std::string, unsigned> uids;
        for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
            std::string command_line, status;
            try {
                command_line = common::read_file(entry.path() / "cmdline");
                status = common::read_file(entry.path() / "status");
            } catch (std::exception const&) {
                continue;  // not a process, or gone
            }
            // Arguments in cmdline are separated by NUL bytes, so the text up to the first one is
            // the program as it was called. The exact comparison leaves out a shell or tmux that
            // only mentions ssh, and the TMPDIR path leaves out the clients of other services.
            auto const program = command_line.substr(0, command_line.find('\0'));
            if ((program != "ssh" && program != "sshpass") ||
                command_line.find(temp.path.string()) == std::string::npos)
                continue;
            std::smatch uid;
            if (std::regex_search(status, uid, std::regex(R"(\nUid:\s+(\d+))")))
                uids.emplace(program, std::stoul(uid[1]));
        }
        return uids;
    }

    // The = asks tmux for an exact name; without it has-session would also accept a session whose
    // name merely begins with this one.
    bool tmux_has(std::string const& name) const { return service.tmux({"has-session", "-t", "=" + name}).first == 0; }
    bool any_remote_session() const
    {
        // The bracket before the name ties the search to the start of a name: [remote_x] counts,
        // [my_remote_x] does not.
        return service.tmux({"list-sessions", "-F", "[#{session_name}]"}).second.find("[remote_") != std::string::npos;
    }
};

TEST_F(RemoteTerminal, ConnectsTypesAndStreamsWithTheRecordEncrypted)
{
    auto [socket, name] = connect(config());

    EXPECT_EQ(
        name,
        "remote_temp_" +
            common::md5_hex(std::string(server->user()) + "@127.0.0.1:" + std::to_string(server->port())).substr(0, 8));
    // The terminal echoes the typed line with $((6*7)) in it, so 42remote-marker can come only
    // from the remote shell that worked it out. Waiting for it also makes sure the pane has shown
    // text before the temporary files are counted.
    socket->send_text("echo $((6*7))remote-marker\r");
    socket->wait_for_output("42remote-marker", 20s);

    auto record = records()[name];
    EXPECT_EQ(record["name"], "远程终端 - 127.0.0.1");
    EXPECT_EQ(record["type"], "remote");
    EXPECT_EQ(record["status"], "active");
    EXPECT_EQ(record["ssh_connected"], true);
    EXPECT_TRUE(record["remote_config"]["password"].get<std::string>().starts_with("gAAAAA"));
    EXPECT_EQ(record["remote_config"]["username"], server->user());
    // The password file is gone once the pane shows text; the configuration file stays.
    EXPECT_EQ(temp_files(".ssh_pass"), 0);
    EXPECT_EQ(temp_files(".ssh_config"), 1);
    // The OpenSSH client and sshpass run as the shells' account, never as root.
    EXPECT_EQ(ssh_client_uids(), (std::multimap<std::string, unsigned>{{"ssh", 1000}, {"sshpass", 1000}}));

    socket->send_text("close_terminal");
    EXPECT_TRUE(eventually([&] { return records()[name]["status"] == "detached"; }));
    EXPECT_TRUE(tmux_has(name));
}

TEST_F(RemoteTerminal, SessionListGivesPlainPasswordsForLiveAndDetachedTerminals)
{
    auto const sessions = [&] {
        auto answer = service.http(boost::beast::http::verb::get, "/api/sessions", "", service.bearer()).json();
        EXPECT_EQ(answer["success"], true);
        return answer["sessions"];
    };
    auto [socket, name] = connect(config());

    auto live = sessions();
    ASSERT_EQ(live.size(), 1u) << live.dump();
    EXPECT_EQ(live[0]["id"], name);
    EXPECT_EQ(live[0]["status"], "active");
    EXPECT_EQ(live[0]["name"], "远程终端 - 127.0.0.1");
    EXPECT_EQ(live[0]["ssh_connected"], true);
    EXPECT_EQ(live[0]["remote_config"], config());

    socket->close();
    EXPECT_TRUE(eventually([&] { return records()[name]["status"] == "detached"; }));
    auto detached = sessions();
    ASSERT_EQ(detached.size(), 1u) << detached.dump();
    EXPECT_EQ(detached[0]["status"], "detached");
    EXPECT_EQ(detached[0]["remote_config"]["password"], server->password());
    EXPECT_TRUE(records()[name]["remote_config"]["password"].get<std::string>().starts_with("gAAAAA"));
}

TEST_F(RemoteTerminal, ResizeReachesTheRemotePaneAndTheDetachedRecord)
{
    auto [socket, name] = connect(config());

    // A resize names columns first: 120,40 is 120 columns by 40 rows. stty size prints rows first,
    // hence 40 120, and the log line has the same order as stty. The second frame has no usable
    // number; it must be logged as an error and leave size and connection as they are, which the
    // later stty shows.
    socket->send_text("resize:120,40");
    socket->send_text("resize:x,40");
    socket->send_text("stty size\r");

    socket->wait_for_output("40 120", 20s);
    EXPECT_TRUE(service.wait_for_log("调整远程终端大小: 40x120"));
    EXPECT_TRUE(service.wait_for_log("Error resizing remote terminal:"));

    // The session list shows a detached session at the size it ran at.
    socket->close();
    EXPECT_TRUE(eventually([&] { return records()[name]["status"] == "detached"; }));
    EXPECT_EQ(records()[name]["size"], Json({{"cols", 120}, {"rows", 40}}));
}

TEST_F(RemoteTerminal, WrongPasswordGivesTheAuthenticationMessageAndLeavesNothing)
{
    auto socket = open();
    socket->send_text("connect:" + config(wrong_password).dump());

    EXPECT_EQ(first_text(*socket), "连接失败: 认证失败，请检查用户名和密码是否正确");
    EXPECT_TRUE(eventually([&] { return socket->closed(); }));
    EXPECT_EQ(temp_files(".ssh_pass"), 0);
    EXPECT_EQ(temp_files(".ssh_config"), 0);
    // The session id comes from user, host and port, not from the password. A leftover session
    // would have the very name the retry below asks for, and the retry could be attached to it
    // instead of logging in anew.
    EXPECT_FALSE(any_remote_session());
    EXPECT_TRUE(records().empty());

    // The same target with the right password gets a fresh session.
    auto [retry, name] = connect(config());
    retry->send_text("echo retried-ok\r");
    retry->wait_for_output("retried-ok", 20s);
}

TEST_F(RemoteTerminal, BadFirstFramesEndAsTheirRulesSayAndTheServerGoesOn)
{
    // Text that is not JSON gets the format message, while a frame without the connect: prefix, a
    // JSON array or an object that lacks a needed key closes the socket without an answer. One
    // prefix is removed, so connect:connect:{} leaves connect:{}, which is not JSON. The \n in the
    // last row is a JSON escape: parsing turns it into a real line break, and the username is
    // refused.
    struct Row {
        std::string frame;
        std::string answer;  // "" for no answer at all
    } const rows[] = {
        {"hello", ""},
        {"connect:{not json", "连接配置格式错误"},
        {"connect:connect:{}", "连接配置格式错误"},
        {"connect:[1,2]", ""},
        {"connect:{}", ""},
        {R"(connect:{"host":"h","port":22})", ""},
        {R"(connect:{"host":"h","port":0,"username":"u","password":"p"})",
         "连接失败: 端口 0 无效，请使用有效的端口号 (1-65535)"},
        {R"(connect:{"host":"h","port":"22a","username":"u","password":"p"})",
         "连接失败: 端口 22a 无效，请使用有效的端口号 (1-65535)"},
        {R"(connect:{"host":"h","port":70000,"username":"u","password":"p"})",
         "连接失败: 端口 70000 无效，请使用有效的端口号 (1-65535)"},
        {R"(connect:{"host":"a b","port":22,"username":"u","password":"p"})",
         "连接失败: 主机名 'a b' 无法解析，请检查主机地址是否正确"},
        {R"(connect:{"host":"h","port":22,"username":"u\nProxyCommand x","password":"p"})",
         "连接失败: 认证失败，请检查用户名和密码是否正确"},
    };
    for (auto const& row : rows) {
        auto socket = open();
        socket->send_text(row.frame);
        EXPECT_EQ(first_text(*socket), row.answer) << row.frame;
        EXPECT_TRUE(eventually([&] { return socket->closed(); })) << row.frame;
    }
    auto binary = open();
    binary->send_binary("connect:{}");
    EXPECT_EQ(first_text(*binary), "");

    EXPECT_TRUE(service.wait_for_log("远程终端错误: 首条消息不是文本"));
    // The logged length is that of the text behind the prefix: {not json has 9 characters. The
    // text itself is left out, since a broken configuration can still hold a password.
    EXPECT_TRUE(service.wait_for_log("连接配置解析失败: <9 个字符>"));
    EXPECT_TRUE(service.wait_for_log("远程终端错误: 缺少配置项: username"));
    EXPECT_FALSE(any_remote_session());
    EXPECT_EQ(temp_files(".ssh_config") + temp_files(".ssh_pass"), 0);
    // This is stricter than asking for empty records: the file must not exist at all, so no row
    // got as far as writing one. The request that follows shows the service still answers.
    EXPECT_FALSE(std::filesystem::exists(service.data_dir() / "pelmora_sessions.json"));
    EXPECT_EQ(service.http(boost::beast::http::verb::get, "/api/auth/check").status, 200u);
}

TEST_F(RemoteTerminal, UserExitEndsTheTmuxSessionAtOnce)
{
    auto [socket, name] = connect(config());
    socket->send_text("echo ready-to-leave\r");
    socket->wait_for_output("ready-to-leave", 20s);

    // The 5 s limit is far below the 30 s of the periodic check, so the end of the session has to
    // be noticed in a quicker way.
    auto const typed = std::chrono::steady_clock::now();
    socket->send_text("exit\r");

    socket->wait_for_text([](auto const& t) { return t == "session_exited"; }, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - typed, 5s);
    EXPECT_FALSE(tmux_has(name));
    // An exit typed by the user is no lost connection, so no disconnect time may be recorded, and
    // the socket stays open after session_exited.
    EXPECT_FALSE(records()[name].contains("ssh_disconnected_at"));
    EXPECT_FALSE(socket->closed());
}

TEST_F(RemoteTerminal, ReconnectReattachesWithHistoryAndNoNewFiles)
{
    auto const with_name = [&] {
        auto c = config();
        c["name"] = "办公室";
        return c;
    }();
    std::string name;
    {
        auto [socket, id] = connect(with_name);
        name = id;
        socket->send_text("echo before-leaving\r");
        socket->wait_for_output("before-leaving", 20s);
        socket->close();
        EXPECT_TRUE(eventually([&] { return records()[name]["status"] == "detached"; }));
    }

    auto socket = open();
    socket->send_text("connect:" + with_name.dump());
    auto history = socket->wait_for_text([](auto const& t) { return t.starts_with("restore_history:"); }, 20s);
    socket->wait_for_text([&](auto const& t) { return t == "session_id:" + name; });

    EXPECT_NE(history.find("before-leaving"), std::string::npos);
    EXPECT_EQ(temp_files(".ssh_config"), 1);
    EXPECT_TRUE(service.wait_for_log("发现已有会话 " + name));
    EXPECT_TRUE(eventually([&] { return records()[name]["status"] == "active"; }));
    EXPECT_EQ(records()[name]["name"], "办公室");

    // Every further connect adopts the session's one monitor: no watch and no file more.
    auto const inotify_watches = [&] {
        // Counts the descriptors of the service whose link reads anon_inode:inotify. A descriptor
        // can close between the listing and the read; the error code turns that into an empty
        // path, which is not counted, instead of an exception.
        int count = 0;
        for (auto const& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(service.pid()) + "/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(fd.path(), ec).string() == "anon_inode:inotify") ++count;
        }
        return count;
    };
    // Taken after one reconnect, with the session's monitor already running, and compared after
    // four more. A monitor left behind by each connect would raise the number by four.
    auto const watches = inotify_watches();
    for (int i = 0; i < 4; ++i) {
        socket->close();
        socket = open();
        socket->send_text("connect:" + with_name.dump());
        socket->wait_for_text([&](auto const& t) { return t == "session_id:" + name; }, 20s);
    }
    EXPECT_EQ(inotify_watches(), watches);
    EXPECT_EQ(temp_files(".ssh_config"), 1);
    socket->send_text("echo after-return\r");
    socket->wait_for_output("after-return", 20s);
}

TEST_F(RemoteTerminal, AnUnknownHostIsShownWithItsFingerprintAndGetsNoPasswordUntilTrusted)
{
    std::filesystem::remove(service.data_dir() / "pelmora_known_hosts");
    // The server's log spans the suite; the remembered length limits the later search to what this
    // connection added.
    auto const logins_before = server->log_text().size();

    auto socket = open();
    socket->send_text("connect:" + config().dump());
    auto const answer = first_text(*socket);

    ASSERT_TRUE(answer.starts_with("host_key_unknown:")) << answer;
    // host_key_unknown: is 17 characters long, and the rest is JSON. The name in it has the
    // bracketed form that known-hosts files use for a port other than 22.
    auto const key = Json::parse(answer.substr(17));
    EXPECT_EQ(key,
              Json({{"host", "127.0.0.1"},
                    {"port", server->port()},
                    {"name", "[127.0.0.1]:" + std::to_string(server->port())},
                    {"type", "ssh-ed25519"},
                    {"fingerprint", server->host_key_fingerprint()}}));
    EXPECT_FALSE(any_remote_session());
    EXPECT_EQ(temp_files(".ssh_pass"), 0);
    // sshd writes 'password for' both when it accepts and when it refuses a password, so its
    // absence shows that none was offered to the unknown host.
    EXPECT_EQ(server->log_text().find("password for", logins_before), std::string::npos) << server->log_text();

    auto trusted = service.http(
        boost::beast::http::verb::post, "/api/known-hosts",
        Json({{"host", "127.0.0.1"}, {"port", server->port()}, {"fingerprint", key["fingerprint"]}}).dump(),
        service.bearer());
    EXPECT_EQ(trusted.json(), Json({{"success", true}})) << trusted.body;
    auto [connected, name] = connect(config());
    connected->send_text("echo trusted-ok\r");
    connected->wait_for_output("trusted-ok", 20s);
}

TEST_F(RemoteTerminal, FailuresSayWhatHappenedNamingBothKeysWhenTheHostKeyChanged)
{
    // A closed port says so; nothing is started for it.
    LoopbackSocket closed(false);
    auto refused = open();
    auto closed_config = config();
    closed_config["port"] = closed.port();
    refused->send_text("connect:" + closed_config.dump());
    EXPECT_EQ(first_text(*refused),
              "连接失败: 端口 " + std::to_string(closed.port()) + " 连接被拒绝，请检查服务器是否运行且端口是否开放");

    // Has to be read before the restart, since afterwards the server gives the new fingerprint.
    // SetUp put the old key into the known-hosts file, so the next connect finds a recorded key
    // that does not match.
    auto const old_fingerprint = server->host_key_fingerprint();
    server->restart_with_new_host_key();
    auto const logins_before = server->log_text().size();

    auto socket = open();
    socket->send_text("connect:" + config().dump());
    auto answer = first_text(*socket);

    EXPECT_TRUE(answer.starts_with("连接失败: 主机密钥已改变 ([127.0.0.1]:" + std::to_string(server->port()) + ")"))
        << answer;
    EXPECT_NE(answer.find("已记录的指纹 " + old_fingerprint), std::string::npos) << answer;
    EXPECT_NE(answer.find("服务器提供的指纹 " + server->host_key_fingerprint()), std::string::npos) << answer;
    EXPECT_EQ(server->log_text().find("password for", logins_before), std::string::npos) << server->log_text();
    EXPECT_FALSE(any_remote_session());
    EXPECT_EQ(temp_files(".ssh_pass"), 0);
}

// An SSH death is found after the pane's last output, or at the latest by the periodic
// check (30 s): the waits allow for either.
TEST_F(RemoteTerminal, SshDeathIsRecordedInTheBackgroundAndShownOnceOnReconnect)
{
    auto [first, name] = connect(config());
    // $PPID in the login shell is the sshd process that serves this connection. The sum keeps the
    // wait from matching the echoed command, which shows $((40+2)) and not 42, and the pattern
    // below needs digits after parent=, which the echo does not have either.
    first->send_text("echo parent=$PPID:$((40+2))\r");
    first->wait_for_output(":42", 20s);
    std::smatch found;
    auto const output = first->output;
    ASSERT_TRUE(std::regex_search(output, found, std::regex("parent=([0-9]+):42")));
    int const sshd_child = std::stoi(found[1]);
    // The second connect joins the same tmux session before the first socket closes. That close
    // sets the record to detached, although the second socket is still attached and has to receive
    // the notice.
    auto [second, same] = connect(config());
    ASSERT_EQ(same, name);
    first->close();
    EXPECT_TRUE(eventually([&] { return records()[name]["status"] == "detached"; }));

    // The sshd process that serves this connection (the shell's parent) goes away.
    ASSERT_EQ(::kill(sshd_child, SIGKILL), 0);

    auto notice = second->wait_for_text([](auto const& t) { return t.starts_with("ssh_disconnected:"); }, 45s);
    EXPECT_TRUE(std::regex_match(notice, std::regex("ssh_disconnected:\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")))
        << notice;
    EXPECT_TRUE(eventually([&] { return records()[name]["ssh_connected"] == false; }, 45s));
    EXPECT_TRUE(records()[name].contains("ssh_disconnected_at"));
    EXPECT_TRUE(tmux_has(name));
    // The session has one monitor, adopted by the second connection: it recorded it once.
    ASSERT_TRUE(service.wait_for_log("已记录 SSH 断开时间: " + name, 45s));
    // Looks for a second occurrence from one character after the first. The assertion above has to
    // come first: with no occurrence, npos + 1 would wrap to 0 and the search would simply start
    // at the beginning.
    auto const log = service.log_text();
    EXPECT_EQ(log.find("已记录 SSH 断开时间: " + name, log.find("已记录 SSH 断开时间: " + name) + 1),
              std::string::npos);
    second->close();

    // Read before the third connect, because that connect shows the time and then removes it from
    // the record.
    auto recorded = records()[name]["ssh_disconnected_at"].get<std::string>();
    auto third = open();
    third->send_text("connect:" + config().dump());
    auto shown = third->wait_for_text([](auto const& t) { return t.starts_with("ssh_disconnected:"); }, 20s);
    EXPECT_EQ(shown, "ssh_disconnected:" + remote::disconnect_notice_time(recorded));
    third->wait_for_text([&](auto const& t) { return t == "session_id:" + name; });
    EXPECT_TRUE(std::any_of(third->texts.begin(), third->texts.end(),
                            [](auto const& t) { return t.starts_with("restore_history:"); }));
    // With the field gone, a further connect has no recorded time to announce; this is what limits
    // the notice to one showing.
    EXPECT_TRUE(eventually([&] { return !records()[name].contains("ssh_disconnected_at"); }));
    EXPECT_EQ(records()[name]["ssh_connected"], true);
    EXPECT_TRUE(service.wait_for_log("只读模式"));
}

}  // namespace

namespace {

// Key logins: the browser names the saved connection, the service brings the key.
class RemoteKeyTerminal : public RemoteTerminal {
protected:
    // Saves a key connection through the API and gives it as the list shows it (no key).
    Json saved_key_connection(UserKey const& key, std::string const& passphrase = {})
    {
        Json body = {{"name", "key box"},          {"host", "127.0.0.1"}, {"port", server->port()},
                     {"username", server->user()}, {"auth_type", "key"},  {"private_key", key.private_key}};
        if (!passphrase.empty()) body["passphrase"] = passphrase;
        auto created =
            service.http(boost::beast::http::verb::post, "/api/remote-configs", body.dump(), service.bearer()).json();
        EXPECT_EQ(created["success"], true) << created.dump();
        auto listed = service.http(boost::beast::http::verb::get, "/api/remote-configs", "", service.bearer()).json();
        // The entry is taken from the list, not from the create answer, because the list is what a
        // browser has at hand when it connects. Its configs are keyed by id.
        return listed["configs"][created["config"]["id"].get<std::string>()];
    }

    // No running process carries the key or the passphrase on its command line.
    static void expect_no_secret_on_command_lines(UserKey const& key, std::string const& passphrase)
    {
        // Counts the processes whose command line names a .ssh_log file, the mark of the session's
        // ssh client. Without the final check the scan would also pass when no client was running.
        int ssh_clients = 0;
        for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
            std::string command_line;
            try {
                command_line = common::read_file(entry.path() / "cmdline");
            } catch (std::exception const&) {
                continue;  // not a process, or gone
            }
            if (command_line.find(".ssh_log") != std::string::npos) ++ssh_clients;
            // The search uses characters 40 to 79 of the private key instead of the whole text, so
            // a partial copy that holds them is found too.
            EXPECT_EQ(command_line.find(key.private_key.substr(40, 40)), std::string::npos) << entry.path();
            // Searching for an empty string gives position 0 and would fail for each process, so a
            // key without a passphrase skips this check.
            if (!passphrase.empty()) {
                EXPECT_EQ(command_line.find(passphrase), std::string::npos) << entry.path();
            }
        }
        EXPECT_GE(ssh_clients, 1) << "the ssh client of the session was not among the processes";
    }

    void expect_no_secret_in_log(UserKey const& key, std::string const& passphrase) const
    {
        auto const log = service.log_text();
        EXPECT_EQ(log.find(key.private_key.substr(40, 40)), std::string::npos);
        if (!passphrase.empty()) {
            EXPECT_EQ(log.find(passphrase), std::string::npos);
        }
    }
};

TEST_F(RemoteKeyTerminal, ConnectsWithTheStoredKeyWithAndWithoutPassphrase)
{
    // Both rounds share one service and one server. The exit at the bottom keeps them apart: a
    // client left over from the first round would add a second ssh entry to the map compared in
    // the second.
    for (std::string const passphrase : {"", "Key-Phrase-9"}) {
        auto const key = make_user_key(passphrase);
        server->authorize_key(key.public_key);
        auto const listed = saved_key_connection(key, passphrase);
        ASSERT_FALSE(listed.contains("private_key"));

        auto [socket, name] = connect(listed);

        EXPECT_EQ(name, "remote_" + listed["id"].get<std::string>());
        socket->send_text("echo \"[$(whoami)]\"\r");
        socket->wait_for_output("[" + server->user() + "]", 20s);
        expect_no_secret_on_command_lines(key, passphrase);
        EXPECT_EQ(ssh_client_uids(), (std::multimap<std::string, unsigned>{{"ssh", 1000}}));
        // The key file is gone once the pane shows text; ssh never saw a password program.
        EXPECT_EQ(temp_files(".ssh_key"), 0) << passphrase;
        EXPECT_EQ(temp_files(".ssh_pass"), 0) << passphrase;
        auto const record = records()[name];
        EXPECT_FALSE(record["remote_config"].contains("private_key")) << record.dump();
        expect_no_secret_in_log(key, passphrase);
        socket->send_text("exit\r");
        socket->wait_for_text([](auto const& t) { return t == "session_exited"; }, 10s);
    }
}

TEST_F(RemoteKeyTerminal, TheKeyFileGoesAsSoonAsTheLoginSucceedsEvenWhenTheServerStaysSilent)
{
    auto const key = make_user_key();
    // The server runs a command that prints nothing: no output tells the service that
    // the login went through.
    server->authorize_key("command=\"sleep 30\" " + key.public_key);
    auto const listed = saved_key_connection(key);
    auto socket = open();
    socket->send_text("connect:" + listed.dump());
    // Waiting for the client gives the next check its meaning: before ssh starts there may be no
    // key file yet, and a count of 0 would prove nothing.
    ASSERT_TRUE(eventually([&] { return ssh_client_uids().size() == 1; }, 5s)) << "ssh did not start";

    // The 5 s limit is well inside the 30 s of the silent command, so the file has to go because
    // of the login and not because the command ended. The client must still be running afterwards,
    // which rules out a clean-up after a failed session.
    EXPECT_TRUE(eventually([&] { return temp_files(".ssh_key") == 0; }, 5s));
    EXPECT_EQ(ssh_client_uids(), (std::multimap<std::string, unsigned>{{"ssh", 1000}}));
    EXPECT_NE(server->log_text().find("Accepted publickey"), std::string::npos) << server->log_text();
}

TEST_F(RemoteKeyTerminal, AKeyTheServerRefusesGivesTheAuthenticationMessageAndLeavesNothing)
{
    auto const stranger = make_user_key();
    auto const listed = saved_key_connection(stranger);

    auto socket = open();
    socket->send_text("connect:" + listed.dump());

    EXPECT_EQ(first_text(*socket), "连接失败: 认证失败，请检查用户名和密码是否正确");
    EXPECT_TRUE(eventually([&] { return socket->closed(); }));
    EXPECT_EQ(temp_files(".ssh_key"), 0);
    EXPECT_EQ(temp_files(".ssh_config"), 0);
    EXPECT_EQ(temp_files(".ssh_log"), 0);
    EXPECT_FALSE(any_remote_session());
    expect_no_secret_in_log(stranger, "");

    // A key connection whose id names nothing saved has no key to offer.
    auto unknown = listed;
    // The id changes, but auth_type still asks for a key. The service looks for the key under that
    // id, finds none, and must say so and name the id instead of starting a login.
    unknown["id"] = "remote_1";
    auto other = open();
    other->send_text("connect:" + unknown.dump());
    EXPECT_EQ(first_text(*other), "连接失败: 创建 SSH 配置文件失败: 找不到已保存的私钥: remote_1");
}

}  // namespace
