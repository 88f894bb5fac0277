// Terminals over the service's whole life: restarts (polite and by force), removal, a
// start that cannot be recorded, the limit on live terminals, the bound on output files,
// and the last bytes of a pane on a busy machine. Real binary, real tmux and su.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/service.hpp"

using namespace test_support;
using boost::beast::http::verb;

namespace {

common::Json records_of(Service const& service)
{
    try {
        return common::read_json_file(service.data_dir() / "pelmora_sessions.json");
    } catch (std::exception const&) {
        return common::Json::object();
    }
}

std::unique_ptr<SocketClient> open(Service& service, std::string const& path)
{
    return service.open_socket(path + "?token=" + service.token());
}

// Keeps the cores busy (four processes of system calls, a minute at most) until end().
struct BusyMachine {
    std::vector<pid_t> spinners;
    BusyMachine()
    {
        for (int i = 0; i < 4; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::alarm(60);
                for (;;) ::getppid();  // a system call the compiler cannot drop
            }
            spinners.push_back(pid);
        }
    }
    ~BusyMachine() { end(); }
    BusyMachine(BusyMachine const&) = delete;
    BusyMachine& operator=(BusyMachine const&) = delete;
    void end()
    {
        for (pid_t pid : spinners) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        spinners.clear();
    }
};

// Opens a new local terminal and gives its socket and tmux session name.
std::pair<std::unique_ptr<SocketClient>, std::string> new_terminal(Service& service, std::string const& name = "t")
{
    auto socket = open(service, "/ws/terminal/" + name);
    auto id =
        socket->wait_for_text([](auto const& t) { return t.starts_with("session_id:") || t.starts_with("错误"); }, 20s);
    if (!id.starts_with("session_id:")) throw std::runtime_error(id);
    return {std::move(socket), id.substr(11)};
}

bool tmux_has(Service const& service, std::string const& name)
{
    return service.tmux({"has-session", "-t", "=" + name}).first == 0;
}

// A second service on the first one's data directory and tmux server.
ServiceOptions same_place_as(Service const& first)
{
    ServiceOptions options;
    options.data_dir = first.data_dir();
    options.environment["TMUX_TMPDIR"] = first.environment().at("TMUX_TMPDIR");
    return options;
}

// Process ids whose command line is exactly `command` (arguments joined by spaces).
std::vector<pid_t> processes_running(std::string const& command)
{
    std::vector<pid_t> found;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string line;
        try {
            std::ifstream file(entry.path() / "cmdline");
            line.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        } catch (std::exception const&) {
            continue;  // ended while it was read
        }
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (!line.empty() && line.back() == ' ') line.pop_back();
        if (line == command) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

std::string unique(std::string const& prefix)
{
    return prefix + std::to_string(::getpid()) + std::to_string(std::rand() % 100000);
}

TEST(TerminalLifetime, AServiceRestartKeepsAnOpenTerminalWithItsRunningProgramAndHistory)
{
    Service first;
    auto [socket, id] = new_terminal(first);
    auto const before = unique("before-");
    auto const finished = unique("finished-");
    // The program runs until the test lets it finish, after the restart, however slow the machine.
    auto const go = std::filesystem::temp_directory_path() / unique("pelmora-go-");
    socket->send_text("echo " + before + "; until [ -e " + go.string() + " ]; do sleep 0.1; done; echo " + finished +
                      "\r");
    socket->wait_for_output(before + "\r\n", 20s);

    first.stop();
    EXPECT_TRUE(tmux_has(first, id));
    EXPECT_EQ(records_of(first)[id]["status"], "detached");
    EXPECT_TRUE(std::filesystem::exists(first.data_dir() / "outputs" / (id.substr(8) + ".out")));

    Service second(same_place_as(first));
    auto resumed = open(second, "/ws/terminal/resume/" + id);
    auto history = resumed->wait_for_text([](auto const& t) { return t.starts_with("restore_history:"); }, 20s);
    EXPECT_NE(history.find(before), std::string::npos);
    // The command was running through the restart and finishes on the new socket.
    std::ofstream(go).put('\n');
    resumed->wait_for_output(finished + "\r\n", 20s);
    std::filesystem::remove(go);
}

TEST(TerminalLifetime, AfterAKillTheSessionsAreListedAgainAndLeftoversAreRemoved)
{
    Service first;
    auto [kept, kept_id] = new_terminal(first, "kept");
    auto [lost, lost_id] = new_terminal(first, "lost");
    kept->send_text("echo alive\r");
    kept->wait_for_output("alive\r\n", 20s);
    first.kill_hard();
    EXPECT_EQ(records_of(first)[kept_id]["status"], "active");

    // The machine "rebooted" one session away, and left a file nobody owns.
    first.tmux({"kill-session", "-t", "=" + lost_id});
    auto const outputs = first.data_dir() / "outputs";
    std::ofstream(outputs / "0rphan00.out") << "old";

    Service second(same_place_as(first));
    auto listed = second.http(verb::get, "/api/sessions", {}, second.bearer()).json();
    ASSERT_EQ(listed["sessions"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["sessions"][0]["id"], kept_id);
    EXPECT_EQ(listed["sessions"][0]["status"], "detached");
    EXPECT_FALSE(std::filesystem::exists(outputs / (lost_id.substr(8) + ".out")));
    EXPECT_FALSE(std::filesystem::exists(outputs / "0rphan00.out"));
    EXPECT_TRUE(std::filesystem::exists(outputs / (kept_id.substr(8) + ".out")));

    auto resumed = open(second, "/ws/terminal/resume/" + kept_id);
    auto history = resumed->wait_for_text([](auto const& t) { return t.starts_with("restore_history:"); }, 20s);
    EXPECT_NE(history.find("alive"), std::string::npos);
}

TEST(TerminalLifetime, RemovalHangsUpTheShellAndItsJobsButSparesNohup)
{
    Service service;
    auto [socket, id] = new_terminal(service);
    // Fractional seconds make the command lines unique on this machine.
    auto const tag = std::to_string(7000 + ::getpid() % 1000) + ".5";
    auto const foreground = "sleep " + tag + "1";
    auto const background = "sleep " + tag + "2";
    auto const survivor = "sleep " + tag + "3";
    auto const deaf = "sleep " + tag + "4";
    socket->send_text("nohup " + survivor + " >/dev/null 2>&1 &\r");
    socket->send_text(background + " &\r");
    // Ignores the hang-up but still has the terminal: killed after the grace.
    socket->send_text("bash -c 'trap \"\" HUP; exec " + deaf + "' &\r");
    ASSERT_TRUE(eventually([&] { return !processes_running(deaf).empty(); }, 20s));
    socket->send_text(foreground + "\r");
    ASSERT_TRUE(eventually([&] { return !processes_running(foreground).empty(); }, 20s));
    // The background job's child may still be a forked bash, not yet `sleep`, for a moment.
    ASSERT_TRUE(eventually([&] { return !processes_running(background).empty(); }, 5s));
    auto const pane_pid =
        std::stoi(service.tmux({"display-message", "-p", "-t", "=" + id + ":", "#{pane_pid}"}).second);

    auto answer = service.http(verb::delete_, "/api/sessions/" + id, {}, service.bearer()).json();
    EXPECT_EQ(answer["success"], true);

    EXPECT_TRUE(eventually([&] { return processes_running(foreground).empty(); }, 5s));
    EXPECT_TRUE(eventually([&] { return processes_running(background).empty(); }, 5s));
    EXPECT_TRUE(eventually([&] { return ::kill(pane_pid, 0) != 0; }, 5s));
    EXPECT_TRUE(eventually([&] { return processes_running(deaf).empty(); }, 5s));
    auto const spared = processes_running(survivor);
    EXPECT_EQ(spared.size(), 1u);
    for (pid_t pid : spared) ::kill(pid, SIGKILL);
    EXPECT_TRUE(service.wait_for_log("挂断信号"));
}

// A tmux server that dies leaves its shells running under init; the service hangs them up
// as closed terminals, jobs included.
TEST(TerminalLifetime, TheShellsOfAKilledTmuxServerAreHungUp)
{
    Service service;
    auto [socket, id] = new_terminal(service);
    auto const tag = std::to_string(8000 + ::getpid() % 1000) + ".5";
    auto const foreground = "sleep " + tag + "1";
    auto const background = "sleep " + tag + "2";
    socket->send_text(background + " &\r");
    ASSERT_TRUE(eventually([&] { return !processes_running(background).empty(); }, 20s));
    socket->send_text(foreground + "\r");
    ASSERT_TRUE(eventually([&] { return !processes_running(foreground).empty(); }, 20s));
    auto const [status, pids] = service.tmux({"display-message", "-p", "-t", "=" + id + ":", "#{pane_pid} #{pid}"});
    ASSERT_EQ(status, 0);
    pid_t pane_pid = 0, server_pid = 0;
    std::istringstream(pids) >> pane_pid >> server_pid;
    ASSERT_GT(server_pid, 1);

    ASSERT_EQ(::kill(server_pid, SIGKILL), 0);

    EXPECT_TRUE(eventually([&] { return processes_running(foreground).empty(); }, 8s));
    EXPECT_TRUE(eventually([&] { return processes_running(background).empty(); }, 8s));
    EXPECT_TRUE(eventually([&] { return ::kill(pane_pid, 0) != 0; }, 8s));
    EXPECT_TRUE(service.wait_for_log("tmux 服务器 (进程 " + std::to_string(server_pid) + ") 已退出"));
}

TEST(TerminalLifetime, ATerminalThatCannotBeRecordedIsNotLeftBehind)
{
    Service service;
    service.token();
    // The store cannot be written: its place is taken by a folder.
    std::filesystem::create_directories(service.data_dir() / "pelmora_sessions.json" / "x");

    auto socket = open(service, "/ws/terminal/doomed");
    auto text = socket->wait_for_text([](auto const&) { return true; }, 20s);
    EXPECT_TRUE(text.starts_with("错误: 无法启动终端")) << text;
    auto [status, names] = service.tmux({"list-sessions", "-F", "#{session_name}"});
    EXPECT_EQ(names.find("pelmora_"), std::string::npos) << names;
    EXPECT_TRUE(std::filesystem::is_empty(service.data_dir() / "outputs"));
}

TEST(TerminalLifetime, LiveTerminalsAreCapped)
{
    ServiceOptions options;
    options.environment["VORN_MAX_TERMINALS"] = "2";
    Service service(options);
    auto first = new_terminal(service, "one");
    auto second = new_terminal(service, "two");

    auto socket = open(service, "/ws/terminal/three");
    auto text = socket->wait_for_text([](auto const&) { return true; }, 20s);
    EXPECT_EQ(text, "错误: 无法启动终端 - 终端数量已达上限 (2)，请先关闭不再使用的终端");
    EXPECT_EQ(records_of(service).size(), 2u);

    // Ending one makes room again.
    service.http(verb::delete_, "/api/sessions/" + first.second, {}, service.bearer());
    EXPECT_NO_THROW(new_terminal(service, "three"));
}

TEST(TerminalLifetime, TheCapHoldsForTerminalsOpenedAtOnce)
{
    ServiceOptions options;
    options.environment["VORN_MAX_TERMINALS"] = "3";
    Service service(options);
    auto const token = service.token();
    std::vector<std::unique_ptr<SocketClient>> sockets(12);
    std::vector<std::thread> openers;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        openers.emplace_back(
            [&, i] { sockets[i] = service.open_socket("/ws/terminal/burst" + std::to_string(i) + "?token=" + token); });
    }
    for (auto& opener : openers) opener.join();

    int started = 0, refused = 0;
    for (auto& socket : sockets) {
        auto text = socket->wait_for_text([](auto const&) { return true; }, 30s);
        if (text.starts_with("session_id:")) ++started;
        else if (text.find("终端数量已达上限 (3)") != std::string::npos) ++refused;
    }
    EXPECT_EQ(started, 3);
    EXPECT_EQ(refused, 9);
    auto [status, names] = service.tmux({"list-sessions", "-F", "#{session_name}"});
    EXPECT_EQ(std::count(names.begin(), names.end(), '\n') - 1, 3) << names;  // and the hidden one
}

// Bytes from `fd` until they hold `text` (true) or the peer closes or `timeout` passes.
bool receive_until(int fd, std::string const& text, std::chrono::milliseconds timeout = 30s)
{
    std::string received;
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (received.find(text) == std::string::npos) {
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        auto const n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// One browser may open as many terminals as the cap allows, beyond the share of
// connections one address gets, also all at once (its connections are all open before the
// first request arrives); connections that send nothing stay within that share.
TEST(TerminalLifetime, TerminalSocketsAreBoundByTheCapNotByTheAddressShare)
{
    constexpr int terminals = 140;  // above the address share of 128
    ServiceOptions options;
    options.environment["VORN_MAX_TERMINALS"] = "150";
    Service service(options);
    auto const token = service.token();
    std::vector<int> sockets;
    for (int i = 0; i < terminals; ++i) {
        sockets.push_back(connect_from("127.0.0.1", service.port()));
        ASSERT_GE(sockets.back(), 0);
    }
    for (int i = 0; i < terminals; ++i) {
        auto const upgrade = "GET /ws/terminal/many" + std::to_string(i) + "?token=" + token +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        ASSERT_EQ(::send(sockets[i], upgrade.data(), upgrade.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(upgrade.size()));
    }
    for (int i = 0; i < terminals; ++i) {
        // The upgrade's answer, then the new terminal's first frame.
        EXPECT_TRUE(receive_until(sockets[i], "session_id:pelmora_")) << "terminal " << i;
    }

    // Idle connections without a token from the same address: the oldest beyond the
    // share are closed once they had the time to send a request; the terminals stay.
    constexpr int idle = 200;
    std::vector<int> held;
    for (int i = 0; i < idle; ++i) {
        int const fd = connect_from("127.0.0.1", service.port());
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    auto const closed_by_server = [](std::vector<int> const& fds) {
        std::vector<pollfd> watched;
        for (int fd : fds) watched.push_back({fd, POLLIN, 0});
        ::poll(watched.data(), watched.size(), 0);
        return std::count_if(watched.begin(), watched.end(), [](pollfd const& entry) { return entry.revents != 0; });
    };
    EXPECT_TRUE(eventually([&] { return closed_by_server(held) == idle - 128; })) << closed_by_server(held);
    for (int fd : held) ::close(fd);

    auto [status, names] = service.tmux({"list-sessions", "-F", "#{session_name}"});
    EXPECT_EQ(std::count(names.begin(), names.end(), '\n') - 1, terminals) << names;  // and the hidden one
    for (int fd : sockets) ::close(fd);
}

TEST(TerminalLifetime, OutputFilesStayBoundedWithAReaderAndWithout)
{
    ServiceOptions options;
    options.environment["VORN_OUTPUT_LIMIT_MB"] = "1";
    Service service(options);
    auto [socket, id] = new_terminal(service);
    auto const file = service.data_dir() / "outputs" / (id.substr(8) + ".out");
    // The room the file takes on the disk, at its largest.
    std::uint64_t largest = 0;
    auto watch = [&] {
        struct stat info { };
        if (::stat(file.c_str(), &info) == 0)
            largest = std::max(largest, static_cast<std::uint64_t>(info.st_blocks) * 512);
    };

    // Attached: 15 MB pass through; the end arrives, as bytes or (when the reader had to
    // skip ahead) in the screen sent instead.
    socket->send_text("seq 1 2000000; echo done-$((6*7))\r");
    auto const deadline = std::chrono::steady_clock::now() + 90s;
    std::string seen;
    while (seen.find("done-42") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (auto frame = socket->receive(100ms)) seen += frame->data;
        watch();
    }
    ASSERT_NE(seen.find("done-42"), std::string::npos)
        << "last bytes: " << seen.substr(seen.size() - std::min<std::size_t>(seen.size(), 200)) << "\nlog:\n"
        << service.log_text();
    EXPECT_NE(seen.find("2000000"), std::string::npos);
    // Without the bound the file would hold all 15 MB. Half the bound is kept, and what the
    // pipe writes before the keeper next runs comes on top: on a loaded machine that can
    // reach half the bound again.
    EXPECT_LE(largest, 1536u * 1024);

    // Detached: nobody reads, the file is bounded all the same, also while other work keeps
    // the machine busy (the keeper looks as fast as the file grows, not by the clock).
    BusyMachine busy;
    socket->send_text("sleep 1; seq 1 2000000; echo detached-$((6*7))\r");
    socket->close();
    for (auto until = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < until;) {
        watch();
        auto [status, screen] = service.tmux({"capture-pane", "-p", "-t", "=" + id + ":"});
        if (screen.find("detached-42") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    watch();
    busy.end();
    EXPECT_LE(largest, 1536u * 1024);
}

TEST(TerminalLifetime, EveryByteArrivesBeforeTheExitNoticeOnABusyMachine)
{
    Service service;
    BusyMachine busy;  // for the length of the test
    auto [socket, id] = new_terminal(service);
    socket->send_text("seq 1 200000; exit\r");
    socket->wait_for_text([](auto const& t) { return t == "session_exited"; }, 60s);
    busy.end();
    EXPECT_NE(socket->output.find("199999\r\n200000\r\n"), std::string::npos)
        << "received " << socket->output.size() << " bytes";
}

TEST(TerminalLifetime, AKilledTmuxServerEndsOpenTerminalsAndNewOnesWorkAgain)
{
    Service service;
    auto [socket, id] = new_terminal(service);
    service.tmux({"kill-server"});
    socket->wait_for_text([](auto const& t) { return t == "session_exited"; }, 10s);

    std::unique_ptr<SocketClient> fresh;
    ASSERT_TRUE(eventually(
        [&] {
            try {
                fresh = new_terminal(service, "again").first;
                return true;
            } catch (std::exception const&) {
                return false;
            }
        },
        10s));
    fresh->send_text("echo back-$((6*7))\r");
    fresh->wait_for_output("back-42", 20s);
}

TEST(TerminalLifetime, AFullDiskPausesOutputAndItComesBackWithRoom)
{
    SmallDisk disk;
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    ServiceOptions options;
    options.data_dir = disk.folder.path / "data";
    Service service(options);
    auto [socket, id] = new_terminal(service);
    socket->wait_for_output("$ ", 20s);

    disk.fill();
    socket->send_text("seq 1 20000\r");
    socket->wait_for_output("磁盘已满", 20s);
    disk.make_room();
    socket->send_text("echo alive-$((6*7))\r");
    // The pane's screen first (the output the file missed), then the stream again.
    auto const screen = socket->wait_for_text([](auto const& t) { return t.starts_with("restore_history:"); }, 20s);
    socket->send_text("echo again-$((6*7))\r");
    socket->wait_for_output("again-42", 20s);

    // Detached and resumed, the pipe writes on as well.
    socket->close();
    auto resumed = open(service, "/ws/terminal/resume/" + id);
    resumed->wait_for_text([](auto const& t) { return t.starts_with("restore_history:"); }, 20s);
    resumed->send_text("echo still-$((6*7))\r");
    resumed->wait_for_output("still-42", 20s);
}

// Closing the page cannot record "detached" on a full disk; the list still shows the
// terminal (it is not live, and its shell runs on), and it can be resumed.
TEST(TerminalLifetime, ATerminalClosedOnAFullDiskStaysListed)
{
    SmallDisk disk;
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    ServiceOptions options;
    options.data_dir = disk.folder.path / "data";
    Service service(options);
    auto [socket, id] = new_terminal(service);
    socket->wait_for_output("$ ", 20s);

    disk.fill();
    socket->close();
    common::Json listed;
    bool listed_detached = false;
    for (int attempt = 0; attempt < 50 && !listed_detached; ++attempt) {
        std::this_thread::sleep_for(100ms);
        listed = service.http(verb::get, "/api/sessions", {}, service.bearer()).json();
        for (auto const& entry : listed["sessions"])
            listed_detached = listed_detached || (entry["id"] == id && entry["status"] == "detached");
    }
    EXPECT_TRUE(listed_detached) << listed.dump();
    EXPECT_EQ(records_of(service)[id]["status"], "active");  // the write that failed

    disk.make_room();
    auto resumed = open(service, "/ws/terminal/resume/" + id);
    resumed->wait_for_text([](auto const& t) { return t.starts_with("restore_history:"); }, 20s);
}

}  // namespace
