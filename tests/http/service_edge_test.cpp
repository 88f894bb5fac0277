// The service's edge against the real binary: browser protections on answers, the
// WebSocket origin check, guards answered before a body is read, idle connections, and
// no descriptor of the service in its children.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "programs/program_runner.hpp"
#include "support/service.hpp"

namespace {

using namespace std::chrono_literals;
using boost::beast::http::verb;
using test_support::Service;
namespace fs = std::filesystem;

// Requests are sent without a token, so the rows cover refusals as well. The framing and script
// policies are expected on the page alone and no-store on the API answers, while nosniff and
// no-referrer are expected even on a missing asset.
TEST(ServiceEdge, AnswersCarryBrowserProtections)
{
    Service service;
    struct Row {
        char const* target;
        char const* frame_options;
        char const* policy;
        char const* cache;
    } const rows[] = {
        {"/", "DENY", "frame-ancestors 'none'; script-src 'self' 'wasm-unsafe-eval'", "<absent>"},
        {"/api/auth/check", "<absent>", "<absent>", "no-store"},
        {"/api/sessions", "<absent>", "<absent>", "no-store"},  // a refusal (401) too
        {"/assets/nothing.js", "<absent>", "<absent>", "<absent>"},
    };
    for (auto const& row : rows) {
        auto answer = service.http(verb::get, row.target);
        EXPECT_EQ(answer.header("x-content-type-options"), "nosniff") << row.target;
        EXPECT_EQ(answer.header("referrer-policy"), "no-referrer") << row.target;
        EXPECT_EQ(answer.header("x-frame-options"), row.frame_options) << row.target;
        EXPECT_EQ(answer.header("content-security-policy"), row.policy) << row.target;
        EXPECT_EQ(answer.header("cache-control"), row.cache) << row.target;
    }
}

// The file is HTML under a .png name and is still served with 200, so protection has to come from
// the headers: the sandbox policy keeps a script in it from running when the address is opened
// directly.
TEST(ServiceEdge, ServedBackgroundImagesAreSandboxed)
{
    Service service;
    fs::create_directories(service.data_dir() / "backgrounds");
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the request asks for it.
    std::ofstream(service.data_dir() / "backgrounds" / "page.png") << "<script>alert(1)</script>";

    auto answer = service.http(verb::get, "/api/theme/background/page.png");

    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.header("content-security-policy"), "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
}

TEST(ServiceEdge, WebSocketFromAnotherOriginIsRefused)
{
    Service service;
    auto const token = service.token();
    auto const host = "127.0.0.1:" + std::to_string(service.port());
    // The second origin starts with the real host and port, so a mere prefix comparison would let
    // it in. An origin of "null" is refused, but a request without the header passes, as clients
    // other than browsers often send none. The token is the same in every row, so the 101 answers
    // show that the 403s are due to the origin.
    struct Row {
        std::string origin_line;
        char const* status;
    } const rows[] = {
        {"Origin: http://evil.example\r\n", "HTTP/1.1 403"},
        {"Origin: http://" + host + ".evil.example\r\n", "HTTP/1.1 403"},
        {"Origin: null\r\n", "HTTP/1.1 403"},
        {"Origin: http://" + host + "\r\n", "HTTP/1.1 101"},
        {"", "HTTP/1.1 101"},
    };
    int n = 0;
    for (auto const& row : rows) {
        // The counter gives each row a terminal path of its own, so no row meets a session opened
        // by an earlier one.
        auto request = "GET /ws/terminal/origin" + std::to_string(n++) + "?token=" + token +
            " HTTP/1.1\r\nHost: " + host +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
            row.origin_line + "\r\n";
        auto answer = test_support::raw_exchange(service.port(), request);
        EXPECT_TRUE(answer.starts_with(row.status)) << row.origin_line << answer;
    }
}

// Resident size at this moment in KiB, or -1 when the status file cannot be read or has no such
// line. stol skips the blanks after the 6 characters of "VmRSS:" and stops at the unit.
long resident_kib(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

TEST(ServiceEdge, UnauthenticatedImportIsAnsweredBeforeItsBody)
{
    Service service;
    auto const before = resident_kib(service.pid());
    // The request declares 500 MiB but sends 64 KiB, so a server that waited for the whole body
    // could not answer in time, and one that reserved memory for it would exceed the 8 MiB growth
    // allowed below.
    std::string const request = "POST /api/backup/import HTTP/1.1\r\nHost: x\r\n"
                                "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 524288000\r\n\r\n" +
        std::string(64 * 1024, 'x');  // the first part of a body that never comes

    auto const started = std::chrono::steady_clock::now();
    auto answer = test_support::raw_exchange(service.port(), request, "}", 5s);

    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // The refusal of this route is a 200 whose JSON says success is false, so the status alone
    // would not show it.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find(R"({"success":false,"error":"缺少认证令牌"})"), std::string::npos) << answer;
    EXPECT_LT(resident_kib(service.pid()) - before, 8 * 1024);
}

TEST(ServiceEdge, ConnectionThatSendsNothingIsClosedSoon)
{
    Service service;
    auto const started = std::chrono::steady_clock::now();
    // The 30 s given here are longer than the 15 s allowed below, so an exchange that merely ran
    // out its own time would fail the test.
    auto answer = test_support::raw_exchange(service.port(), "", "", 30s);

    EXPECT_EQ(answer, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    // Closing the silent connection must not affect the service, which still answers a new one.
    EXPECT_TRUE(service.http(verb::get, "/api/auth/check").status == 200u);
}

// Inodes of the TCP sockets bound to `port` (listening or connected), from /proc/net.
std::set<std::string> socket_inodes(int port)
{
    std::set<std::string> inodes;
    // The kernel tables print ports as four upper-case hex digits, so port 8080 is looked up as
    // ":1F90". Colon, digits and terminating NUL take 6 of the 8 bytes.
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    for (char const* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        // The first line of each table holds the column titles.
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // Matching the local column leaves out the client ends of the same connections, where
            // the port is the remote one. An inode of 0 marks an entry that no longer belongs to
            // an open socket, such as one in TIME_WAIT.
            if (local.ends_with(wanted) && inode != "0") inodes.insert(inode);
        }
    }
    return inodes;
}

// A terminal is opened first so that the service has a running child, then the descriptors of
// other processes are searched for its sockets.
TEST(ServiceEdge, NoOtherProcessHoldsTheServiceSockets)
{
    Service service;
    auto const token = service.token();
    auto socket = service.open_socket("/ws/terminal/leakcheck?token=" + token);
    // The terminal may echo the typed text, which contains $((6*7)) but not 42. Waiting for
    // "leak-42" therefore proves that the shell is running and has executed the command.
    socket->send_text("echo leak-$((6*7))\r");
    socket->wait_for_output("leak-42");

    auto const inodes = socket_inodes(service.port());
    // With no inodes the search below would find nothing and pass without having tested anything.
    ASSERT_FALSE(inodes.empty());
    std::vector<std::string> holders;
    for (auto const& process : fs::directory_iterator("/proc")) {
        auto const name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (name == std::to_string(service.pid()) || name == std::to_string(::getpid())) continue;
        // A process may exit during the walk or belong to another user. With the error code, a
        // folder that cannot be opened gives an empty loop instead of an exception.
        std::error_code ec;
        for (auto const& fd : fs::directory_iterator(process.path() / "fd", ec)) {
            auto target = fs::read_symlink(fd.path(), ec).string();
            // For "socket:[12345]", 14 characters long, this takes 14 - 9 = 5 characters from
            // position 8, which is "12345". A link that could not be read is an empty string and
            // fails the first check.
            if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9)))
                holders.push_back(name + " " + target);
        }
    }
    EXPECT_TRUE(holders.empty()) << holders.front();
}

// Jiffies of CPU the process has used (user + system), from /proc/<pid>/stat.
long cpu_ticks(int pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The program name in parentheses may itself contain blanks or parentheses, so splitting
    // starts after the last ")" and its blank. The first value is then field 3, which puts field
    // 14 at index 14 - 3 = 11.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
    return std::stol(values.at(11)) + std::stol(values.at(12));  // fields 14 and 15
}

TEST(ServiceEdge, RunningOutOfDescriptorsPausesInsteadOfSpinning)
{
    Service service;
    // Soft and hard limit are both 64, fewer than the 100 connections opened below. prlimit
    // applies them to the service while it is running.
    auto const limit = "--nofile=64:64";
    programs::ProgramCall call;
    call.argv = {"prlimit", "--pid", std::to_string(service.pid()), limit};
    ASSERT_TRUE(programs::run_blocking(call).ok());

    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(service.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes a connection while it waits in the listen queue, so connect can
        // succeed although the service has no descriptor left to accept it.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) idle.push_back(fd);
        else ::close(fd);
    }
    // The connections stay open during the two seconds, so the shortage lasts for the whole
    // measurement.
    auto const ticks_before = cpu_ticks(service.pid());
    std::this_thread::sleep_for(2s);
    auto const used = cpu_ticks(service.pid()) - ticks_before;
    auto const warnings = [&] {
        auto log = service.log_text();
        std::size_t count = 0;
        // Counted before the connections are closed. A loop that retried at once would log far
        // more than the two lines allowed.
        for (auto at = log.find("accept failed"); at != std::string::npos; at = log.find("accept failed", at + 1))
            ++count;
        return count;
    }();
    for (int fd : idle) ::close(fd);

    // At 100 ticks per second the limit is 20 ticks out of the 200 that one core has in two
    // seconds.
    EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 5) << "ticks in 2 s";  // under 10 % of a core
    EXPECT_LE(warnings, 2u);
    // Once descriptors are free again, new connections are served.
    EXPECT_TRUE(test_support::eventually(
        [&] {
            // While the service is still short of descriptors the request may throw; that counts
            // as not ready yet and is tried again until the 15 s are over.
            try {
                return service.http(verb::get, "/api/auth/check").status == 200u;
            } catch (std::exception const&) {
                return false;
            }
        },
        15s));
}

}  // namespace
