// Port forwards of saved connections: what a forward may be, and real forwards through an
// sshd reached with curl, kept across a restart of the service, and seen ending.
#include "remote/port_forwards.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <csignal>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "programs/program_runner.hpp"
#include "support/image_server.hpp"
#include "support/service.hpp"
#include "support/ssh_server.hpp"

namespace {

using common::Json;
using namespace test_support;
using boost::beast::http::verb;

TEST(PortForwardRules, ChecksWhatTheUserSent)
{
    // The port is sent as text and comes back as a number. all_interfaces is left out and becomes
    // false, and the id is made by read_forward.
    auto const good = remote::read_forward({{"listen_port", "8081"}, {"target_host", "router"}, {"target_port", 80}});
    ASSERT_TRUE(good.forward) << good.error;
    EXPECT_EQ((*good.forward)["listen_port"], 8081);
    EXPECT_EQ((*good.forward)["target_host"], "router");
    EXPECT_EQ((*good.forward)["all_interfaces"], false);
    EXPECT_TRUE((*good.forward)["id"].get<std::string>().starts_with("fwd_"));
    // ExitOnForwardFailure makes ssh end when it cannot listen on the port. Without it ssh would
    // stay connected with no forward, and a failed start would look like a running one.
    EXPECT_EQ(remote::forward_directives(*good.forward),
              "    ExitOnForwardFailure yes\n    LocalForward 127.0.0.1:8081 router:80\n");

    // The IPv6 target is written in brackets so that its own colons are not taken for the one
    // before the port. Listening on every interface takes both the * address and GatewayPorts.
    auto const everywhere = remote::read_forward(
        {{"listen_port", 9000}, {"target_host", "fd00::1"}, {"target_port", 22}, {"all_interfaces", true}});
    ASSERT_TRUE(everywhere.forward) << everywhere.error;
    EXPECT_EQ(remote::forward_directives(*everywhere.forward),
              "    ExitOnForwardFailure yes\n    GatewayPorts yes\n    LocalForward *:9000 [fd00::1]:22\n");

    // Each row has a single bad field, so the message shows which check refused it. 80 is fine as
    // a target port but below the range for the NAS port, and a missing port gets the same message
    // as one out of range. A line break in the host would start a new line in the ssh
    // configuration.
    struct Row {
        Json data;
        std::string error;
    } const rows[] = {
        {{{"listen_port", 80}, {"target_host", "h"}, {"target_port", 80}}, "NAS 端口必须在 1024-65535 范围内"},
        {{{"listen_port", 70000}, {"target_host", "h"}, {"target_port", 80}}, "NAS 端口必须在 1024-65535 范围内"},
        {{{"target_host", "h"}, {"target_port", 80}}, "NAS 端口必须在 1024-65535 范围内"},
        {{{"listen_port", 8081}, {"target_host", "a b"}, {"target_port", 80}}, "目标主机无效"},
        {{{"listen_port", 8081}, {"target_host", "h\nProxyCommand x"}, {"target_port", 80}}, "目标主机无效"},
        {{{"listen_port", 8081}, {"target_host", "[h]"}, {"target_port", 80}}, "目标主机无效"},
        {{{"listen_port", 8081}, {"target_host", 5}, {"target_port", 80}}, "目标主机无效"},
        {{{"listen_port", 8081}, {"target_host", "h"}, {"target_port", 0}}, "目标端口必须在 1-65535 范围内"},
        {{{"listen_port", 8081}, {"target_host", "h"}, {"target_port", 80}, {"all_interfaces", "yes"}},
         "all_interfaces 必须是 true 或 false"},
    };
    for (auto const& row : rows) EXPECT_EQ(remote::read_forward(row.data).error, row.error) << row.data.dump();
}

class PortForwards : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new SshServer(); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    // The test server is one the user trusts.
    void SetUp() override
    {
        // Written before each test, because each test has a service with a data folder of its own.
        // One test also calls SetUp() itself to put the file back after removing it.
        common::write_file_atomically(service->data_dir() / "pelmora_known_hosts", server->known_hosts_line() + "\n");
    }

    // Reads the logs through the service pointer, so a test that replaces the service must have
    // set the new one before it ends.
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "---- service log ----\n"
                      << service->log_text() << service->stderr_text() << "---- sshd ----\n"
                      << server->log_text();
    }

    static inline SshServer* server = nullptr;

    // Declared before service, whose initializer calls options() and so needs the path. It also
    // outlives the service, which keeps its temporary files here.
    TemporaryFolder temp;
    ServiceOptions options()
    {
        // Shared like /tmp: ssh runs as the shells' account and reads its files here.
        std::filesystem::permissions(temp.path, static_cast<std::filesystem::perms>(01777));
        ServiceOptions options;
        options.environment["TMPDIR"] = temp.path.string();
        return options;
    }
    // A service replaced by a restart; it owns the data and tmux folders, so it goes last.
    std::unique_ptr<Service> earlier;
    std::unique_ptr<Service> service = std::make_unique<Service>(options());

    // Goes through whichever service the pointer holds now, so after a restart the same calls
    // reach the new one.
    Json api(verb method, std::string const& path, Json const& body = nullptr)
    {
        return service->http(method, path, body.is_null() ? "" : body.dump(), service->bearer()).json();
    }

    // Saves a connection to the given server and returns its id. Every connection gets the same
    // name, so a test that saves two tells them apart only by id.
    std::string save_connection(SshServer const& to, std::string const& jump_host = {})
    {
        Json body = {{"name", "gateway"},
                     {"host", "127.0.0.1"},
                     {"port", to.port()},
                     {"username", to.user()},
                     {"password", to.password()}};
        if (!jump_host.empty()) body["jump_host"] = jump_host;
        auto created = api(verb::post, "/api/remote-configs", body);
        EXPECT_EQ(created["success"], true) << created.dump();
        return created["config"].value("id", "");
    }

    // Returns only the body of the answer. With -s a refused connection or a timeout gives an
    // empty string, which fails the comparison in the caller. curl gives up after 5 seconds, well
    // before the runner's limit of 10.
    static std::string curl(std::string const& url)
    {
        programs::ProgramCall call;
        call.argv = {"curl", "-s", "--max-time", "5", url};
        call.timeout = std::chrono::seconds(10);
        return programs::run_blocking(call).out;
    }

    // Whether a TCP connection to `address`:`port` is accepted.
    static bool accepts(char const* address, int port)
    {
        // The answer is whether connect() succeeds. On a loopback address a port without a
        // listener is refused at once, so the blocking call does not hold up a polling loop.
        int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address, &to.sin_addr);
        bool const connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        ::close(fd);
        return connected;
    }

    // Counts the files and folders directly in TMPDIR whose names start with pelmora_, of whatever
    // kind: password files and configurations alike.
    int temp_files() const
    {
        int count = 0;
        for (auto const& entry : std::filesystem::directory_iterator(temp.path))
            if (entry.path().filename().string().starts_with("pelmora_")) ++count;
        return count;
    }
};

TEST_F(PortForwards, ForwardIsReachedThroughTheNasPortAndOutlivesARestart)
{
    ImageServer web;
    auto const web_url = web.url("/page.html");
    // Takes the text after the last colon, and stoi stops at the slash: "40123/page.html" gives
    // 40123.
    auto const web_port = std::stoi(web_url.substr(web_url.rfind(':') + 1));
    // Through a jump host: its ssh and password file are part of the forward too.
    auto const id = save_connection(*server, save_connection(*server));
    int const nas_port = free_loopback_port();
    auto const forwards = "/api/remote-configs/" + id + "/forwards";

    auto added =
        api(verb::post, forwards, {{"listen_port", nas_port}, {"target_host", "127.0.0.1"}, {"target_port", web_port}});
    ASSERT_EQ(added["success"], true) << added.dump();
    // Adding a forward only stores it. Nothing listens until it is started.
    EXPECT_EQ(added["forward"]["state"], "stopped");
    auto const forward = forwards + "/" + added["forward"]["id"].get<std::string>();

    auto started = api(verb::post, forward + "/start");
    ASSERT_EQ(started["success"], true) << started.dump();
    EXPECT_EQ(started["forward"]["state"], "running");
    // The page comes back only if the whole path works: the NAS port, ssh through the jump host,
    // and the web server as seen from the far end.
    EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(nas_port) + "/page.html"), "<html></html>");
    // It listens on 127.0.0.1 only, and no password or configuration file is left behind.
    EXPECT_FALSE(accepts("127.0.0.2", nas_port));
    // Counted as soon as the start has been answered, without polling, so the files must be gone
    // by then.
    EXPECT_EQ(temp_files(), 0);
    EXPECT_EQ(service->log_text().find(server->password()), std::string::npos);
    EXPECT_EQ(api(verb::post, forward + "/start")["error"], "端口转发已在运行");

    // A restarted service finds it running, and it still carries traffic.
    auto again = options();
    // The new service needs both folders of the old one: the data folder to know the forward, and
    // the tmux folder to find the server in which its session is still running.
    again.data_dir = service->data_dir();
    again.environment["TMUX_TMPDIR"] = service->environment().at("TMUX_TMPDIR");
    service->stop();
    // No service is running at this point, so the answer shows that the forward does not depend on
    // the service process.
    EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(nas_port) + "/page.html"), "<html></html>");
    // The old object is kept until the test ends. Assigning straight over it would destroy it, and
    // with it the folders the new service uses.
    earlier = std::move(service);
    service = std::make_unique<Service>(again);
    auto listed = api(verb::get, forwards);
    ASSERT_EQ(listed["forwards"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["forwards"][0]["state"], "running");
    EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(nas_port) + "/page.html"), "<html></html>");

    EXPECT_EQ(api(verb::post, forward + "/stop")["forward"]["state"], "stopped");
    // Polled, since the port may close a moment after the stop has been answered.
    EXPECT_TRUE(eventually([&] { return !accepts("127.0.0.1", nas_port); }));
    EXPECT_EQ(api(verb::delete_, forward)["success"], true);
    EXPECT_EQ(api(verb::get, forwards)["forwards"], Json::array());
}

TEST_F(PortForwards, AllInterfacesAPortInUseAndADeadForward)
{
    auto const id = save_connection(*server);
    auto const forwards = "/api/remote-configs/" + id + "/forwards";
    int const nas_port = free_loopback_port();
    // The target is the test's own sshd, which only has to accept connections; no data is sent
    // through this forward.
    auto added = api(verb::post, forwards,
                     {{"listen_port", nas_port},
                      {"target_host", "127.0.0.1"},
                      {"target_port", server->port()},
                      {"all_interfaces", true}});
    ASSERT_EQ(added["success"], true) << added.dump();
    auto const forward = forwards + "/" + added["forward"]["id"].get<std::string>();

    // A host nobody has trusted yet is named before ssh starts.
    std::filesystem::remove(service->data_dir() / "pelmora_known_hosts");
    EXPECT_EQ(api(verb::post, forward + "/start")["error"],
              "未知的主机 ([127.0.0.1]:" + std::to_string(server->port()) +
                  ")：请先“测试”这个连接，核对并信任它的主机密钥");
    // Writes known_hosts again, so the steps below fail for their own reasons and not because the
    // host is unknown.
    SetUp();

    // The first forward is stopped, yet its NAS port is taken: the check looks at stored forwards,
    // not only at running ones.
    EXPECT_EQ(api(verb::post, forwards, {{"listen_port", nas_port}, {"target_host", "h"}, {"target_port", 1}})["error"],
              "NAS 端口 " + std::to_string(nas_port) + " 已有转发");

    // Something else holds the port: the start says so and nothing runs.
    int const holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(nas_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    EXPECT_EQ(api(verb::post, forward + "/start")["error"], "NAS 端口 " + std::to_string(nas_port) + " 已被占用");
    ::close(holder);

    // A refused login: the start says why and leaves nothing running or written.
    ASSERT_EQ(api(verb::put, "/api/remote-configs/" + id, {{"password", "Wrong-Pass-1"}})["success"], true);
    auto refused = api(verb::post, forward + "/start");
    EXPECT_EQ(refused["success"], false);
    EXPECT_NE(refused.value("error", "").find("认证失败"), std::string::npos) << refused.dump();
    // After a refused login the state is stopped and not died, which is kept for a forward that
    // had been running.
    EXPECT_EQ(api(verb::get, forwards)["forwards"][0]["state"], "stopped");
    EXPECT_EQ(temp_files(), 0);
    // The right password is needed again for the starts that follow.
    ASSERT_EQ(api(verb::put, "/api/remote-configs/" + id, {{"password", server->password()}})["success"], true);

    auto started = api(verb::post, forward + "/start");
    ASSERT_EQ(started["success"], true) << started.dump();
    // On all interfaces it answers on any loopback address too.
    EXPECT_TRUE(accepts("127.0.0.2", nas_port));

    // Its client ends (as when the connection breaks): the forward shows that it died, and when.
    auto const session = remote::forward_session_name(id, added["forward"]["id"].get<std::string>());
    // The = makes tmux match the whole session name and not a prefix, and :0.0 picks its first
    // window and pane. pane_pid is the process running there.
    auto const pane = service->tmux({"display-message", "-p", "-t", "=" + session + ":0.0", "#{pane_pid}"});
    ASSERT_EQ(pane.first, 0);
    // The signal goes straight to the process, past the service, so the service has to notice the
    // end by itself. stoi ignores the line end after the number.
    ASSERT_EQ(::kill(std::stoi(pane.second), SIGTERM), 0);
    Json state;
    // Each poll asks for the list again and keeps the last state, which is printed if the time
    // runs out.
    EXPECT_TRUE(eventually(
        [&] {
            state = api(verb::get, forwards)["forwards"][0];
            return state["state"] == "died";
        },
        20s))
        << state.dump();
    EXPECT_TRUE(state.contains("died_at")) << state.dump();

    // Started again, it runs until its connection is deleted.
    ASSERT_EQ(api(verb::post, forward + "/start")["success"], true);
    EXPECT_EQ(service->tmux({"has-session", "-t", "=" + session}).first, 0);
    EXPECT_EQ(api(verb::delete_, "/api/remote-configs/" + id)["success"], true);
    // A nonzero status means that tmux no longer has the session: deleting the connection ended
    // its running forward too.
    EXPECT_NE(service->tmux({"has-session", "-t", "=" + session}).first, 0);
    EXPECT_TRUE(eventually([&] { return !accepts("127.0.0.1", nas_port); }));
}

}  // namespace

namespace {

// Every byte outside [A-Za-z0-9_-] as %XX, for a path segment.
std::string percent_encoded(std::string const& text)
{
    std::string encoded;
    // The bytes are read as unsigned char because isalnum must not be given a negative value.
    // "#(id" becomes "%23%28id", and a slash becomes %2F, so a path inside an id stays one segment
    // of the URL.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '_' || c == '-') encoded += static_cast<char>(c);
        else encoded += fmt::format("%{:02X}", c);
    }
    return encoded;
}

// A gzip tar of `files` (name -> bytes), made by tar itself.
std::string archive_of(std::map<std::string, std::string> const& files)
{
    TemporaryFolder folder;
    std::filesystem::create_directory(folder.path / "in");
    for (auto const& [name, bytes] : files) common::write_file_atomically(folder.path / "in" / name, bytes);
    programs::ProgramCall call;
    // With -C and "." the names in the archive are relative to the folder, so the path of the
    // temporary folder is not packed.
    call.argv = {"tar", "-czf", (folder.path / "a.tar.gz").string(), "-C", (folder.path / "in").string(), "."};
    auto const packed = programs::run_blocking(call);
    // Throws instead of returning an empty archive, so a missing or failing tar is not mistaken
    // for a refused import.
    if (!packed.ok()) throw std::runtime_error("tar: " + packed.err);
    // Reads the archive into the returned string before the temporary folder is removed with the
    // function's locals.
    return common::read_file(folder.path / "a.tar.gz");
}

}  // namespace

// A backup whose saved connection carries a forward with a hostile field: the import
// refuses it and changes nothing, and the same store written to disk by hand (an older
// version, an edit) still never reaches tmux or the ssh configuration: its start is refused.
TEST_F(PortForwards, HostileRestoredForwardsNeverReachTmuxOrSsh)
{
    TemporaryFolder canaries;
    // Writable by every account, so a command started from a forward's fields could create the
    // file whichever account ran it. Otherwise a missing file would prove nothing.
    std::filesystem::permissions(canaries.path, static_cast<std::filesystem::perms>(01777));
    auto const canary = canaries.path / "canary";
    // Each row would create the canary file if its text were ever interpreted: the first as a tmux
    // format that runs a command, the second as additional lines in the ssh configuration.
    struct Row {
        char const* what;
        Json forward;
    } const rows[] = {
        {"a tmux format in the forward id",
         {{"id", "fwd_#(id>" + canary.string() + ")"},
          {"listen_port", free_loopback_port()},
          {"target_host", "127.0.0.1"},
          {"target_port", server->port()},
          {"all_interfaces", false}}},
        {"ssh directives in the target host",
         {{"id", "fwd_0a1b2c3d"},
          {"listen_port", free_loopback_port()},
          {"target_host",
           "127.0.0.1/" + std::to_string(server->port()) + "\n    PermitLocalCommand yes\n    LocalCommand touch " +
               canary.string()},
          {"target_port", server->port()},
          {"all_interfaces", false}}},
    };
    auto const id = save_connection(*server);
    auto const store_file = service->data_dir() / "pelmora_remote_configs.json";
    // The exact bytes of the store, used as the base for each row, as the expected content after
    // the refused import, and to restore the file at the end.
    auto const clean_store = common::read_file(store_file);
    // Packed with the store, so the archive has the key that belongs to the saved password and the
    // forward is the only reason left to refuse it.
    auto const key = common::read_file(service->data_dir() / ".ssh_encrypt_key");
    // Compares only the start of the name, so a file with more characters after "canary" is found
    // too.
    auto const is_canary = [&canary](std::filesystem::directory_entry const& entry) {
        return entry.path().filename().string().starts_with(canary.filename().string());
    };
    auto const canary_made = [&] {
        auto const entries = std::filesystem::directory_iterator(canaries.path);
        return std::any_of(begin(entries), end(entries), is_canary);
    };

    for (auto const& row : rows) {
        // Parsed again from the unchanged text for every row, so one row's forward does not carry
        // over into the next.
        auto hostile = Json::parse(clean_store);
        hostile[id]["forwards"] = Json::array({row.forward});
        auto const archive = archive_of({{"pelmora_remote_configs.json", hostile.dump(2)}, {".ssh_encrypt_key", key}});
        // The id has to be encoded: the first row's contains #, which would otherwise begin a URL
        // fragment, and the slashes of a path.
        auto const start = "/api/remote-configs/" + id + "/forwards/" +
            percent_encoded(row.forward["id"].get<std::string>()) + "/start";

        std::string const boundary = "pelmoraBoundary7MA4YWxk";
        // A multipart form with two parts, the password and the archive. An empty line separates
        // the headers of a part from its content, and the last boundary ends with two more dashes.
        // The archive may contain zero bytes, which a std::string carries along.
        std::string const body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n" +
            Service::password + "\r\n--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"backup_file\"; filename=\"b.tar.gz\"\r\n\r\n" + archive +
            "\r\n--" + boundary + "--\r\n";
        auto headers = service->bearer();
        headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
        auto const imported = service->http(verb::post, "/api/backup/import", body, headers).json();
        // The import stored nothing, so starting the forward must fail as well. The answer is kept
        // and checked below together with that of the import.
        auto const started_after_import = api(verb::post, start);

        EXPECT_EQ(imported["success"], false) << row.what << ": " << imported.dump();
        EXPECT_NE(imported.value("error", "").find("备份中的远程连接配置无效"), std::string::npos)
            << row.what << ": " << imported.dump();
        EXPECT_EQ(common::read_file(store_file), clean_store) << row.what;
        EXPECT_EQ(started_after_import["success"], false) << row.what << ": " << started_after_import.dump();
        EXPECT_FALSE(canary_made()) << row.what;

        // Replaces the file under the running service. The refusal expected below names the
        // forward's configuration, so the start has to read the store as it is now on disk.
        common::write_file_atomically(store_file, hostile.dump(2));
        auto const started_from_disk = api(verb::post, start);

        EXPECT_EQ(started_from_disk["success"], false) << row.what << ": " << started_from_disk.dump();
        EXPECT_NE(started_from_disk.value("error", "").find("端口转发配置无效"), std::string::npos)
            << row.what << ": " << started_from_disk.dump();
        EXPECT_FALSE(canary_made()) << row.what;
        EXPECT_EQ(common::read_file(store_file), hostile.dump(2)) << row.what << ": the file is kept as it was";
        // The stored entry is never dropped, and the other forwards and connections still list.
        EXPECT_EQ(api(verb::get, "/api/remote-configs")["configs"][id]["forwards"].size(), 1u) << row.what;

        // Sent while the row's forward is still in the store, and its answer is not checked.
        // Whatever a start might have left running gets a stop before the next row.
        api(verb::post,
            "/api/remote-configs/" + id + "/forwards/" + percent_encoded(row.forward["id"].get<std::string>()) +
                "/stop");
        // The next row expects the store to equal these bytes after its import, so they have to be
        // back before it begins.
        common::write_file_atomically(store_file, clean_store);
    }
}

// A forward started by an earlier version runs in a session named from its ids: it is still
// seen running, is not started twice, and stops.
TEST_F(PortForwards, ASessionNamedByAnEarlierVersionIsStillSeenAndStopped)
{
    auto const id = save_connection(*server);
    auto const forwards = "/api/remote-configs/" + id + "/forwards";
    auto added = api(verb::post, forwards,
                     {{"listen_port", free_loopback_port()}, {"target_host", "127.0.0.1"}, {"target_port", 80}});
    ASSERT_EQ(added["success"], true) << added.dump();
    auto const forward_id = added["forward"]["id"].get<std::string>();
    // The result is an optional name. The local variable hides the fixture's member of the same
    // name, which this test does not use.
    auto const earlier = remote::earlier_forward_session_name(id, forward_id);
    ASSERT_EQ(earlier, "forward_" + id + "_" + forward_id);
    // The session runs sleep in place of ssh, in the service's own tmux server. It listens on no
    // port, so the state seen below must come from the session itself.
    ASSERT_EQ(service->tmux({"new-session", "-d", "-s", *earlier, "sleep 600"}).first, 0);

    EXPECT_EQ(api(verb::get, forwards)["forwards"][0]["state"], "running");
    EXPECT_EQ(api(verb::post, forwards + "/" + forward_id + "/start")["error"], "端口转发已在运行");
    EXPECT_EQ(api(verb::post, forwards + "/" + forward_id + "/stop")["success"], true);

    EXPECT_NE(service->tmux({"has-session", "-t", "=" + *earlier}).first, 0);
    EXPECT_EQ(api(verb::get, forwards)["forwards"][0]["state"], "stopped");
    // An id with characters such as # and parentheses gets no earlier name at all, so it is never
    // passed to tmux as a session name.
    EXPECT_FALSE(remote::earlier_forward_session_name("remote_1", "fwd_#(id)"));
}
