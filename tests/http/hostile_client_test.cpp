// What a client without the password can do to the real binary over real sockets: deep or
// bloated JSON, request smuggling, cross-site posts, connection and body floods, guessing
// the password in parallel, flooding the log; and what the owner keeps meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/service.hpp"

namespace {

using namespace std::chrono_literals;
using boost::beast::http::verb;
using test_support::Service;
namespace fs = std::filesystem;

// Runs a fresh service in nearly every case, feeds it input it should refuse, and then checks that
// it still answers or that its stores, memory and logs stayed within bounds. Well-formed requests
// go through Service; raw sockets are used where framing, source address or an unfinished body
// matters. The small helpers build requests, count outcomes and read the process's memory. Order
// matters in many cases: the password is set before guesses are sent, and sizes or log lines are
// noted before the load that might change them.
std::string nested_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Content-Length always matches `body`, so a caller that wants a false length writes its request
// by hand. Each line in `extra_headers` must end with its own CRLF, because the blank line that
// closes the header follows directly.
std::string post(std::string const& path, std::string const& body, std::string const& extra_headers = {})
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

// Finds the line that starts with "VmRSS:" and cuts off those six characters; stol then skips the
// blanks and stops before the unit, so "VmRSS:  20480 kB" gives 20480. Gives -1 when there is no
// such line, as when the process is gone.
long resident_kib(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

// An exception from the request counts as "does not serve", so a service that died shows up as a
// failed expectation and the rest of the test still runs.
bool serves(Service& service)
{
    try {
        return service.http(verb::get, "/api/auth/check").status == 200u;
    } catch (std::exception const&) {
        return false;
    }
}

TEST(HostileClient, DeepJsonIsRefusedWhereverItComesFrom)
{
    Service service;
    auto const token = service.token();
    auto const auth = service.bearer();

    // 30,000 levels make a value of 60,000 characters. The refusal comes as status 200 with
    // success false, so both are checked.
    auto login =
        service.http(verb::post, "/api/auth/login", R"({"x": )" + nested_array(30000) + R"(, "password": "a"})",
                     {{"Content-Type", "application/json"}});
    EXPECT_EQ(login.status, 200u) << login.body;
    EXPECT_EQ(login.json()["success"], false);

    auto headers = auth;
    headers.emplace_back("Content-Type", "application/json");
    auto config = service.http(verb::post, "/api/remote-configs", R"({"name": )" + nested_array(30000) + "}", headers);
    EXPECT_EQ(config.json()["success"], false) << config.body;

    auto socket = service.open_socket("/ws/remote-terminal?token=" + token);
    socket->send_text(R"(connect:{"host": "127.0.0.1", "x": )" + nested_array(100000) + "}");
    // The text says that the connection settings are malformed. Waiting for it shows that the
    // message was answered; the check after it shows that the process survived.
    EXPECT_NO_THROW(socket->wait_for_text([](auto const& text) { return text == "连接配置格式错误"; }));
    EXPECT_TRUE(serves(service));

    // Files read back by the service: a start with deeply nested stores still serves.
    auto const data_dir = service.data_dir();
    // The service is stopped before its stores are replaced, so that it cannot write over the
    // planted files and the next start has to read them.
    service.stop();
    for (char const* name : {"pelmora_sessions.json", "customcmd.json", "pelmora_remote_configs.json"}) {
        std::ofstream(data_dir / name) << R"({"x": )" << nested_array(100000) << "}";
        fs::permissions(data_dir / name, fs::perms::owner_read | fs::perms::owner_write);
    }
    // Started on the same data directory, so it meets all three planted files. Both lists must
    // still be answered, whatever was in their stores.
    Service again({.environment = {}, .data_dir = data_dir});
    auto commands = again.http(verb::get, "/api/custom-commands", {}, again.bearer());
    EXPECT_EQ(commands.status, 200u) << commands.body;
    EXPECT_EQ(again.http(verb::get, "/api/sessions", {}, again.bearer()).json()["success"], true);
    EXPECT_TRUE(again.running());
}

TEST(HostileClient, NestedValuesCannotGrowTheStores)
{
    Service service;
    auto headers = service.bearer();
    headers.emplace_back("Content-Type", "application/json");
    auto const store = service.data_dir() / "pelmora_remote_configs.json";
    auto create =
        service.http(verb::post, "/api/remote-configs",
                     R"({"name": "nas", "host": "127.0.0.1", "port": 22, "username": "u", "password": "p"})", headers);
    ASSERT_EQ(create.json()["success"], true) << create.body;
    auto const id = create.json()["config"]["id"].get<std::string>();
    // Taken after one valid entry was stored. The refused create and update below must leave the
    // file at exactly this size.
    auto const size_before = fs::file_size(store);

    // 60 levels parse, but a name is text: stored indented, such a value would be ~60 times larger.
    auto const deep = nested_array(60);
    auto created = service.http(
        verb::post, "/api/remote-configs",
        R"({"name": )" + deep + R"(, "host": "h", "port": 22, "username": "u", "password": "p"})", headers);
    EXPECT_EQ(created.json()["error"], "字段必须是文本: name") << created.body;
    // An update takes another path than a create, so the text check is asked of it separately,
    // here with a different field.
    auto updated = service.http(verb::put, "/api/remote-configs/" + id, R"({"host": )" + deep + "}", headers);
    EXPECT_EQ(updated.json()["error"], "字段必须是文本: host") << updated.body;
    EXPECT_EQ(fs::file_size(store), size_before);

    // Members carried into the session record are bounded the same way.
    auto socket = service.open_socket("/ws/remote-terminal?token=" + service.token());
    // The required members are valid and 60 levels still parse, so this refusal comes from a bound
    // on the extra member and not from the parser's depth limit.
    socket->send_text(R"(connect:{"host": "127.0.0.1", "port": 22, "username": "u", "password": "p", "extra": )" +
                      deep + "}");
    EXPECT_NO_THROW(socket->wait_for_text([](auto const& text) { return text == "连接配置格式错误"; }));
}

TEST(HostileClient, FramingOtherThanLengthOrChunkedAloneIsRefused)
{
    Service service;
    // A second request hidden in the body must never be answered.
    std::string const smuggled = "GET /api/auth/check HTTP/1.1\r\nHost: x\r\n\r\n";
    // The last value carries a line break of its own: it ends the Transfer-Encoding line and adds
    // a Content-Length header, so that request has both framings at once.
    for (std::string encoding : {"identity", "chunked, identity", "gzip", "chunked\r\nContent-Length: 5"}) {
        auto const request = "POST /api/auth/validate HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Transfer-Encoding: " +
            encoding + "\r\n\r\n" + smuggled;
        auto const answer = test_support::raw_exchange(service.port(), request, "", 3s);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << encoding << "\n" << answer;
        // The search starts at 1 to pass over the status line of the first answer; any further
        // "HTTP/1.1" would be an answer to the hidden request.
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << encoding << "\n" << answer;
    }
    // The counterpart that must work, so that refusing everything would not pass. The chunk size
    // "d" is hexadecimal for 13, the length of {"token": ""}, and the chunk of size 0 ends the
    // body.
    auto const chunked = test_support::raw_exchange(service.port(),
                                                    "POST /api/auth/validate HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                                    "application/json\r\nTransfer-Encoding: chunked\r\n"
                                                    "Connection: close\r\n\r\nd\r\n{\"token\": \"\"}\r\n0\r\n\r\n",
                                                    "", 3s);
    EXPECT_TRUE(chunked.starts_with("HTTP/1.1 200")) << chunked;
}

TEST(HostileClient, PagesOfOtherSitesCannotPostOrLockTheOwnerOut)
{
    Service service;
    service.token();  // sets the password
    // What a cross-site page can send without a preflight: text and form bodies, any origin.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto plain =
            service.http(verb::post, "/api/auth/login", R"({"password": "guess"})", {{"Content-Type", "text/plain"}});
        EXPECT_EQ(plain.status, 415u) << plain.body;
        EXPECT_EQ(plain.json()["error"], "请求类型必须为 application/json");
    }
    // The type is right this time, so only the foreign Origin can be the reason for the refusal,
    // with 403 instead of 415.
    auto foreign = service.http(verb::post, "/api/auth/login", R"({"password": "guess"})",
                                {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status, 403u) << foreign.body;
    EXPECT_EQ(foreign.json()["success"], false);

    // Nine guesses came before this, more than the five that the parallel test below allows to be
    // checked. That the right password still works shows that requests refused for type or origin
    // are not counted as guesses.
    auto own = service.http(verb::post, "/api/auth/login", std::string(R"({"password": ")") + Service::password + "\"}",
                            {{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1"}});
    EXPECT_EQ(own.json()["success"], true) << own.body;
    // The page's own bodiless posts need no type.
    auto bodiless = service.http(verb::post, "/api/remote-configs/none/test", {}, service.bearer());
    EXPECT_EQ(bodiless.status, 200u) << bodiless.body;
}

// Counts the guesses that were checked (answered "密码错误") among `sources` sending one each.
int checked_guesses(Service& service, std::vector<std::string> const& sources)
{
    std::atomic<int> checked = 0;
    std::vector<std::thread> guessers;
    for (auto const& source : sources) {
        // `source` is copied into each thread, the rest is captured by reference, which holds
        // because all threads are joined before the function returns.
        guessers.emplace_back([&, source] {
            auto answer = test_support::raw_exchange(
                service.port(), post("/api/auth/login", R"({"password": "guess"})"), "}", 10s, source);
            if (answer.find("密码错误") != std::string::npos) ++checked;
        });
    }
    for (auto& guesser : guessers) guesser.join();
    return checked;
}

TEST(HostileClient, ParallelGuessesAreCountedWhileTheyAreChecked)
{
    Service service;
    service.token();
    // All 32 guesses arrive at about the same time. If a guess were counted only after its
    // password check had finished, many more than five could get in before the first one was
    // counted.
    EXPECT_LE(checked_guesses(service, std::vector<std::string>(32, "127.0.0.1")), 5);
}

TEST(HostileClient, GuessesFromManyAddressesAreSlowedAsWell)
{
    Service service;
    service.token();
    std::vector<std::string> sources;
    for (int i = 0; i < 40; ++i) sources.push_back("127.0.1." + std::to_string(i + 1));
    EXPECT_LE(checked_guesses(service, sources), 10);

    // The owner waits seconds, not minutes.
    auto const started = std::chrono::steady_clock::now();
    bool in = false;
    while (!in && std::chrono::steady_clock::now() - started < 10s) {
        auto answer = test_support::raw_exchange(
            service.port(), post("/api/auth/login", std::string(R"({"password": ")") + Service::password + "\"}"), "}",
            10s, "127.0.2.1");
        in = answer.find(R"("success":true)") != std::string::npos;
        if (!in) std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(in);
}

// Keeps about `count` connections from `source` open that send nothing, opening a new one
// whenever the server closes one, until `stop`.
void hold_idle_connections(int port, std::string const& source, std::size_t count, std::atomic<bool> const& stop)
{
    std::vector<int> open;
    while (!stop) {
        // Refills up to `count`. A failed connect leaves the inner loop, so `stop` and the open
        // connections still get their turn while the server refuses new ones.
        while (open.size() < count) {
            int fd = test_support::connect_from(source, port);
            if (fd < 0) break;
            open.push_back(fd);
        }
        // Built anew each round because `open` changes. The poll below waits at most 5 ms, so a
        // closed connection is soon replaced and `stop` is soon seen.
        std::vector<pollfd> watched;
        for (int fd : open) watched.push_back({fd, POLLIN, 0});
        ::poll(watched.data(), watched.size(), 5);
        for (auto const& entry : watched) {
            // Nothing was sent on these connections, so an event means that the server closed one
            // or gave up on it; either way it no longer counts as held.
            if (entry.revents == 0) continue;
            ::close(entry.fd);
            // The loop walks `watched`, so `open` can shrink meanwhile. The number has to go,
            // since the system may hand it out again for the next connection.
            std::erase(open, entry.fd);
        }
    }
    for (int fd : open) ::close(fd);
}

TEST(HostileClient, IdleConnectionsOfOneClientNeverLockOutAnother)
{
    // The second address is the one an ordinary loopback client has, so in that round the service
    // cannot tell the owner from the holder by address alone.
    for (std::string attacker : {"127.0.3.1", "127.0.0.1"}) {
        Service service;
        std::atomic<bool> stop = false;
        // std::thread copies its arguments, so `stop` is passed through std::cref; the flag must
        // outlive the thread, which the join below ensures.
        std::thread holder(hold_idle_connections, service.port(), attacker, 300, std::cref(stop));
        // Gives the holder time to open its 300 connections before the owner's requests are
        // counted.
        std::this_thread::sleep_for(1s);
        int answered = 0;
        for (int i = 0; i < 60; ++i) {
            auto answer = test_support::raw_exchange(
                service.port(), "GET /api/auth/check HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "}", 3s);
            if (answer.starts_with("HTTP/1.1 200")) ++answered;
        }
        stop = true;
        holder.join();
        std::cout << "owner answered " << answered << " of 60 while " << attacker << " held idle connections\n";
        // Allows 3 of the 60 requests to be lost, since a slot may be taken at the very moment the
        // owner asks.
        EXPECT_GE(answered, 57) << "attacker " << attacker;
    }
}

TEST(HostileClient, BodiesThatCannotSucceedAreNotRead)
{
    Service service;
    auto const before = resident_kib(service.pid());
    std::string const megabyte(1024 * 1024, 'x');
    std::vector<int> held;
    for (int i = 0; i < 200; ++i) {
        // Half of the requests go to a known path with too large a body, half to a path that does
        // not exist. The single requests at the end show the answers: 413 and 404.
        auto const path = i % 2 == 0 ? "/api/auth/login" : "/no/such/path";
        int fd = test_support::connect_from("127.0.0.1", service.port());
        ASSERT_GE(fd, 0);
        // Sent with MSG_DONTWAIT, so only what the socket buffers take goes out, and a service
        // that stops reading cannot block this loop. MSG_NOSIGNAL keeps a connection closed by the
        // service from ending the test with SIGPIPE.
        auto const request = post(path, megabyte);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // Kept open until memory has been measured, so that anything the service holds for a
        // connection is still counted.
        held.push_back(fd);
    }
    std::this_thread::sleep_for(1s);
    auto const grown = resident_kib(service.pid()) - before;
    for (int fd : held) ::close(fd);
    std::cout << "RSS grew by " << grown / 1024 << " MiB with 200 connections sending 1 MiB bodies\n";
    // The values are in KiB, so this is 32 MiB, while keeping all 200 bodies would take about 200
    // MiB.
    EXPECT_LT(grown, 32 * 1024);

    auto const large = test_support::raw_exchange(service.port(), post("/api/auth/login", megabyte), "}", 3s);
    EXPECT_TRUE(large.starts_with("HTTP/1.1 413")) << large.substr(0, 200);
    EXPECT_NE(large.find(R"("success":false)"), std::string::npos) << large.substr(0, 200);
    auto const unknown = test_support::raw_exchange(service.port(), post("/no/such/path", megabyte), "}", 3s);
    EXPECT_TRUE(unknown.starts_with("HTTP/1.1 404")) << unknown.substr(0, 200);
}

TEST(HostileClient, BodiesWithoutATokenMustArriveSoon)
{
    Service service;
    auto const started = std::chrono::steady_clock::now();
    // Announces 100 bytes and sends one. The exchange itself may take 30 seconds, so ending within
    // 15 has to be the service's doing.
    auto const answer = test_support::raw_exchange(
        service.port(),
        "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{",
        "\r\n\r\n", 30s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << answer;
}

TEST(HostileClient, ChangingThePasswordEndsSocketsOpenedWithOlderTokens)
{
    Service service;
    auto const token = service.token();
    auto socket = service.open_socket("/ws/terminal/revoked?token=" + token);
    // Waits for the session before typing, so the command below goes to a terminal that exists.
    socket->wait_for_text([](auto const& text) { return text.starts_with("session_id:"); });
    // The terminal echoes the line as typed, with the sum unsolved. Only the shell's own output
    // contains "before-42", so finding it proves that the command ran.
    socket->send_text("echo before-$((6*7))\r");
    socket->wait_for_output("before-42");

    auto headers = service.bearer();
    headers.emplace_back("Content-Type", "application/json");
    auto changed = service.http(verb::post, "/api/auth/change-password",
                                std::string(R"({"old_password": ")") + Service::password +
                                    R"(", "new_password": "another-password"})",
                                headers);
    ASSERT_EQ(changed.json()["success"], true) << changed.body;

    // Each round reads for up to 100 ms and then asks whether the socket was closed, so output
    // still on its way does not end the wait early.
    EXPECT_TRUE(test_support::eventually(
        [&] {
            socket->receive(100ms);
            return socket->closed();
        },
        5s));
    // The old token must also fail for new sockets, not just lose the one that was open.
    EXPECT_EQ(test_support::upgrade_status(service.port(), "/ws/terminal/revoked2?token=" + token), 403u);
}

TEST(HostileClient, ChangePasswordWithoutATokenIsAnsweredBeforeItsBody)
{
    Service service;
    // Announces 50,000 bytes and sends one, so an answer within 3 seconds can only rest on the
    // headers, where the token is missing.
    auto const answer = test_support::raw_exchange(
        service.port(),
        "POST /api/auth/change-password HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 50000\r\n\r\n{",
        "}", 3s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find(R"({"success":false,"error":"缺少认证令牌"})"), std::string::npos) << answer;
}

// Moves on by one character after each match, so overlapping ones count too: "aa" is found twice
// in "aaa".
std::size_t count_of(std::string const& text, std::string const& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(HostileClient, AFloodOfUnauthenticatedRequestsCannotRotateTheLogAway)
{
    Service service;
    service.token();
    // The line has to be in the log before the flood, or finding it afterwards would say nothing
    // about what the flood pushed out.
    ASSERT_TRUE(service.wait_for_log("密码设置成功"));
    // One wrong and one right login, each from its own address, so that their audit lines can be
    // told apart. Both finish before the flood starts.
    test_support::raw_exchange(service.port(), post("/api/auth/login", R"({"password": "guess"})"), "}", 10s,
                               "127.0.4.4");
    test_support::raw_exchange(service.port(),
                               post("/api/auth/login", std::string(R"({"password": ")") + Service::password + "\"}",
                                    "User-Agent: owner-browser\r\n"),
                               "}", 10s, "127.0.4.5");
    auto const started = std::chrono::steady_clock::now();
    std::vector<std::thread> flooders;
    for (int t = 0; t < 4; ++t) {
        flooders.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                test_support::raw_exchange(service.port(), post("/api/auth/validate", R"({"token": "x.y.z"})"), "}",
                                           3s);
        });
    }
    for (auto& flooder : flooders) flooder.join();
    // The allowance grows with the time the flood took: after 10 seconds it is 200 + 200 + 5 = 405
    // lines.
    auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto const log = service.log_text();
    // 2,000 requests would have written 4,000 lines; the budget lets a burst and 20 a second through.
    EXPECT_LT(count_of(log, "令牌验证结果"), 200 + static_cast<std::size_t>(20 * seconds) + 5);
    EXPECT_NE(log.find("密码设置成功"), std::string::npos);

    // Security events with their client addresses, in a private file of their own.
    auto const audit_file = service.data_dir() / "pelmora_audit.log";
    auto const audit = common::read_file(audit_file);
    for (auto const* line :
         {R"("event":"setup","client":"127.0.0.1")", R"("event":"login_failure","client":"127.0.4.4")",
          R"("event":"login_success","client":"127.0.4.5","detail":"owner-browser")"})
        EXPECT_NE(audit.find(line), std::string::npos) << line << "\n" << audit;
    // Setup, failure and success make three lines, so the 2,000 token checks must have added none.
    EXPECT_EQ(count_of(audit, "\n"), 3u) << audit;
    EXPECT_EQ(fs::status(audit_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(HostileClient, HangUpSignalReopensTheLogAndKeepsServing)
{
    Service service;
    auto const log_file = service.data_dir() / "pelmora.log";
    // A renamed file stays open under its new name, so without reopening, the service would go on
    // writing to the moved file and pelmora.log would not come back.
    fs::rename(log_file, service.data_dir() / "pelmora.log.moved");
    // SIGHUP ends a process that does not handle it, which is why the service is also asked to
    // answer and to be running afterwards.
    ASSERT_EQ(::kill(service.pid(), SIGHUP), 0);
    EXPECT_TRUE(service.wait_for_log("收到 SIGHUP"));
    EXPECT_TRUE(serves(service));
    EXPECT_TRUE(service.running());
    // Holds only if the log exists again under its old name, and with access for its owner alone.
    EXPECT_EQ(fs::status(log_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

namespace {

TEST(HostileClient, UploadOnAFullDiskAnswersWithItsOwnText)
{
    test_support::SmallDisk disk("6m");
    ASSERT_TRUE(disk.mounted);
    {
        // The inner block ends the service, whose data directory lies on the small disk, before
        // `disk` itself is destroyed.
        Service service({.environment = {}, .data_dir = disk.folder.path});
        auto headers = service.bearer();
        std::string const boundary = "pelmora-boundary";
        headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
        // Filled only after the service has started and a token was obtained, so that the upload
        // is what runs out of space.
        disk.fill();
        // Above the size kept in memory: the body is received into the data directory.
        auto const body = "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.png\"\r\n"
            "Content-Type: image/png\r\n\r\n" +
            std::string(2 * 1024 * 1024, 'p') + "\r\n--" + boundary + "--\r\n";
        auto answer = service.http(verb::post, "/api/theme/background/upload", body, headers);
        EXPECT_EQ(answer.status, 500u) << answer.body;
        // The system's own text for a full disk must follow the upload's prefix, so the cause
        // reaches the client instead of a general error.
        EXPECT_EQ(answer.json()["detail"], "上传失败: No space left on device") << answer.body;
        EXPECT_TRUE(serves(service));
    }
}

}  // namespace
