// Local terminals through the real binary, real tmux and su.
#include "terminals/local_terminal.hpp"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "programs/program_runner.hpp"
#include "support/service.hpp"

using namespace test_support;
using boost::beast::http::verb;

namespace {

// Each test gets a fixture of its own and with it a fresh service. The order of the members
// matters: service is declared before token, whose initializer asks it for one.
class LocalTerminal : public ::testing::Test {
protected:
    Service service;

    void TearDown() override
    {
        // gtest calls TearDown before it destroys the fixture, so the service and its logs are
        // still there to read.
        if (HasFailure()) std::cerr << "---- service log ----\n" << service.log_text() << service.stderr_text();
    }

    std::string token = service.token();

    std::unique_ptr<SocketClient> open(std::string const& path)
    {
        return service.open_socket(path + "?token=" + token);
    }

    // Opens a new terminal and waits for its session id.
    std::pair<std::unique_ptr<SocketClient>, std::string> new_terminal(std::string const& name = "demo")
    {
        auto socket = open("/ws/terminal/" + name);
        auto id = socket->wait_for_text([](auto const& t) { return t.starts_with("session_id:"); }, 20s);
        // "session_id:" is 11 characters long. What follows is the id, which is also the name of
        // the tmux session.
        return {std::move(socket), id.substr(11)};
    }

    common::Json records()
    {
        try {
            return common::read_json_file(service.data_dir() / "pelmora_sessions.json");
        } catch (std::exception const&) {
            // A file that is missing or cannot be parsed counts as no records, so a check that
            // polls with eventually() goes on to its next try instead of ending in an exception.
            return common::Json::object();
        }
    }

    // The leading "=" asks tmux for an exact name. Without it a session whose name just begins
    // with this one would match too.
    bool tmux_has(std::string const& name) { return service.tmux({"has-session", "-t", "=" + name}).first == 0; }

    // Whether the server closes the socket within `timeout`; what it sent before is dropped.
    static bool closes(SocketClient& socket, std::chrono::milliseconds timeout = 10s)
    {
        return eventually(
            [&] {
                while (socket.receive(0ms)) { }
                return socket.closed();
            },
            timeout);
    }
};

TEST_F(LocalTerminal, TypesIntoTheShellAndStreamsItsOutput)
{
    auto [socket, name] = new_terminal();
    EXPECT_TRUE(name.starts_with("pelmora_"));
    EXPECT_EQ(name.size(), 16u);
    // The shell's first prompt arrives without any input: the pipe was there from the start.
    socket->wait_for_output("$ ", 20s);

    // The terminal echoes the typed line with $((6*7)) as it stands, so 42marker shows that the
    // shell ran the command. Other tests here use the same trick.
    socket->send_text("echo $((6*7))marker\r");

    socket->wait_for_output("42marker", 20s);
    auto record = records()[name];
    EXPECT_EQ(record["name"], "demo");
    EXPECT_EQ(record["type"], "local");
    EXPECT_EQ(record["status"], "active");
    EXPECT_EQ(record["remote_config"], nullptr);
    EXPECT_EQ(record["ssh_connected"], false);
}

TEST_F(LocalTerminal, ResizeReachesThePaneAndMalformedFramesChangeNothing)
{
    auto [socket, name] = new_terminal();

    socket->send_text("resize:120,40");
    // Both malformed frames follow the valid one, so had either changed the size, stty would not
    // print the 40 120 expected below, rows first.
    socket->send_text("resize:7");
    socket->send_text("resize:x,y");
    socket->send_text("stty size; echo done\r");

    socket->wait_for_output("40 120", 20s);
    socket->send_text("close_terminal");
    EXPECT_TRUE(eventually([&] { return records()[name]["status"] == "detached"; }));
    EXPECT_EQ(records()[name]["size"], (common::Json{{"cols", 120}, {"rows", 40}}));
    EXPECT_EQ(socket->output.find("resize:"), std::string::npos);
}

// Any number of sockets share the service's one inotify watch, and quiet terminals cost
// the service no system call: with three idle terminals open, every thread sleeps.
TEST_F(LocalTerminal, QuietTerminalsShareOneWatchAndCostNoSystemCall)
{
    std::vector<std::unique_ptr<SocketClient>> sockets;
    for (int i = 0; i < 3; ++i) {
        auto [socket, name] = new_terminal();
        socket->wait_for_output("$ ", 20s);
        sockets.push_back(std::move(socket));
    }
    auto const process = "/proc/" + std::to_string(service.pid());
    int watches = 0;
    for (auto const& entry : std::filesystem::directory_iterator(process + "/fd")) {
        std::error_code ec;
        // The links in the process's fd folder tell what kind of descriptor each one is, and an
        // inotify instance reads as this text. The error_code overload lets a descriptor closed
        // since the listing count as no match.
        if (std::filesystem::read_symlink(entry.path(), ec) == "anon_inode:inotify") ++watches;
    }
    EXPECT_EQ(watches, 1);

    // What the shells printed at their start has been read and sent by now.
    std::this_thread::sleep_for(1s);
    TemporaryFolder folder;
    auto const trace = folder.path / "trace";
    programs::ProgramCall call;
    // strace -f attaches to all threads of the service. After 3 s timeout sends it SIGINT, on
    // which it detaches and lets the service run on. timeout then reports a nonzero status as a
    // matter of course, so the result is not looked at.
    call.argv = {
        "timeout", "-s", "INT", "3", "strace", "-f", "-qq", "-o", trace.string(), "-p", std::to_string(service.pid())};
    programs::run_blocking(call);
    // Calls that were already waiting when the trace began, and that end with it, are not
    // calls made while idle.
    std::string made;
    std::istringstream lines(common::read_file(trace));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("<unfinished ...>") == std::string::npos &&
            line.find("resuming interrupted") == std::string::npos && line.find("<detached ...>") == std::string::npos)
            made += line + "\n";
    }
    EXPECT_EQ(made, "");
}

TEST_F(LocalTerminal, HostileTextIsTypedLiterally)
{
    auto [socket, name] = new_terminal();

    // The text holds a tmux command separator, a tmux format and something like an option, which
    // have to reach the pane unchanged. The shell alone works on them: it strips the quotes, turns
    // two backslashes into one and $((1+1)) into 2. ~x stays as it is as long as there is no
    // account x.
    socket->send_text("echo '; kill-server; ' \"#{pane_id}\" -la ~x \\\\ \"$((1+1))\" 中文\r");

    socket->wait_for_output("; kill-server;  #{pane_id} -la ~x \\ 2 中文", 20s);
    EXPECT_TRUE(tmux_has(name));
}

TEST_F(LocalTerminal, TheLoginShellHasAUtf8Locale)
{
    auto [socket, name] = new_terminal();

    // Under a locale without UTF-8, ls quotes the name as octal escapes.
    socket->send_text(
        "d=$(mktemp -d); touch \"$d/中文.txt\"; echo \"map=$(locale charmap)\"; ls \"$d\"; rm -r \"$d\"\r");

    // The typed line holds map=$(locale charmap), so this text comes from the command's output.
    // The file name is waited for after a newline, as ls prints it; in the typed line a slash
    // stands before it.
    auto const output = socket->wait_for_output("map=UTF-8", 20s);
    socket->wait_for_output("\n中文.txt", 20s);
    EXPECT_EQ(socket->output.find("\\344"), std::string::npos);
}

TEST_F(LocalTerminal, InvalidUtf8InBinaryFramesIsDropped)
{
    auto [socket, name] = new_terminal();

    // The bytes FF and FE occur nowhere in valid UTF-8. With them dropped, "bi" and "nary" join up
    // to the word waited for.
    socket->send_binary(std::string("echo bi\xff\xfenary\r"));

    socket->wait_for_output("binary", 20s);
}

TEST_F(LocalTerminal, CloseKeepsTmuxSessionOutputFileAndDetachedRecord)
{
    auto [socket, name] = new_terminal();
    socket->send_text("close_terminal");

    EXPECT_TRUE(eventually([&] { return records()[name]["status"] == "detached"; }));
    EXPECT_TRUE(tmux_has(name));
    // substr(8) cuts off "pelmora_", so the session pelmora_ab12cd34 would have the file
    // outputs/ab12cd34.out.
    EXPECT_TRUE(std::filesystem::exists(service.data_dir() / "outputs" / (name.substr(8) + ".out")));
}

TEST_F(LocalTerminal, ShellExitSendsSessionExitedAndKeepsTheSocketOpen)
{
    auto [socket, name] = new_terminal();
    socket->send_text("echo bye-now; exit\r");

    socket->wait_for_text([](auto const& t) { return t == "session_exited"; }, 20s);
    EXPECT_NE(socket->output.find("bye-now"), std::string::npos);
    EXPECT_FALSE(socket->closed());
    socket->send_text("close_terminal");
    EXPECT_TRUE(eventually([&] { return socket->closed(); }));
}

TEST_F(LocalTerminal, SessionNameIsDecodedTwice)
{
    // %2520 turns into %20 in the first decoding and into a space in the second. The rest is plain
    // after the first: %20 is a space and %E4%B8%AD is 中.
    auto [socket, name] = new_terminal("my%2520box%20%E4%B8%AD");
    EXPECT_TRUE(eventually([&] { return records()[name]["name"] == "my box 中"; }));
}

TEST_F(LocalTerminal, ResumeSendsHistoryOnceAndStreamsNewOutput)
{
    std::string name;
    {
        auto [socket, id] = new_terminal();
        name = id;
        socket->send_text("resize:100,30");
        socket->send_text("echo first-line; echo second-line\r");
        // The echo of the typed line ends in "second-line\r\n" too: wait for the command's output.
        socket->wait_for_output("first-line\r\nsecond-line\r\n", 20s);
        socket->send_text("close_terminal");
        // Waiting for "detached" makes the later "active" the work of the resume and not a
        // leftover of the first socket.
        EXPECT_TRUE(eventually([&] { return records()[name]["status"] == "detached"; }));
    }

    auto resumed = open("/ws/terminal/resume/" + name);
    auto history = resumed->wait_for_text([](auto const& t) { return t.starts_with("restore_history:"); });
    EXPECT_NE(history.find("first-line\r\n"), std::string::npos);
    // The shell at its prompt asked for bracketed paste: the page is put into that mode.
    EXPECT_TRUE(history.ends_with("\x1b[?2004h")) << history;
    EXPECT_TRUE(eventually([&] { return records()[name]["status"] == "active"; }));
    resumed->send_text("echo after-resume\r");
    resumed->wait_for_output("after-resume", 20s);
    EXPECT_EQ(resumed->output.find("first-line"), std::string::npos);
    resumed->close();

    // A resume without a resize writes the new manager's 80x24.
    EXPECT_TRUE(eventually([&] { return records()[name]["status"] == "detached"; }));
    EXPECT_EQ(records()[name]["size"], (common::Json{{"cols", 80}, {"rows", 24}}));
}

// Two pages show one session: the one that sets the size tells the other, and when it
// leaves, the other's size comes back without the other asking.
TEST_F(LocalTerminal, TheSizeFollowsThePageInUseAndReturnsToTheOneThatStays)
{
    auto [desktop, name] = new_terminal();
    auto const window_width = [&, name = name] {
        return service.tmux({"display-message", "-p", "-t", "=" + name + ":", "#{window_width}"}).second;
    };
    desktop->send_text("resize:120,40");
    EXPECT_TRUE(eventually([&] { return window_width() == "120\n"; }));

    auto phone = open("/ws/terminal/resume/" + name);
    phone->wait_for_text([](auto const& t) { return t.starts_with("restore_history:"); });
    phone->send_text("resize:44,20");
    desktop->wait_for_text([](auto const& t) { return t == "pane_size:44,20"; });
    EXPECT_EQ(window_width(), "44\n");
    desktop->send_text("resize:120,40");
    phone->wait_for_text([](auto const& t) { return t == "pane_size:120,40"; });
    phone->send_text("resize:44,20");
    desktop->wait_for_text([](auto const& t) { return t == "pane_size:44,20"; });

    phone->close();
    EXPECT_TRUE(eventually([&] { return window_width() == "120\n"; }));

    // A page that leaves without having the size changes nothing.
    auto idle = open("/ws/terminal/resume/" + name);
    idle->wait_for_text([](auto const& t) { return t.starts_with("restore_history:"); });
    idle->send_text("resize:50,20");
    desktop->send_text("resize:100,30");
    idle->wait_for_text([](auto const& t) { return t == "pane_size:100,30"; });
    idle->close();
    auto const left = [&, name = name] {
        auto const log = service.log_text();
        auto const line = "会话 " + name + " 已分离并持久化";
        std::size_t count = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        return count;
    };
    EXPECT_TRUE(eventually([&] { return left() == 2; }));
    EXPECT_EQ(window_width(), "100\n");
}

TEST_F(LocalTerminal, ResumeDuringAFloodGoesOnWhereTheHistoryEnds)
{
    std::string name;
    {
        auto [socket, id] = new_terminal();
        name = id;
        socket->send_text("for i in $(seq 1 400000); do echo L$i; done\r");
        socket->wait_for_output("L20000\r\n", 20s);
    }
    auto resumed = open("/ws/terminal/resume/" + name);
    auto history = resumed->wait_for_text([](auto const& t) { return t.starts_with("restore_history:"); }, 20s);
    resumed->wait_for_output("L400000\r\n", 60s);

    // The numbers of the lines in `text`, each with whether its line ended there.
    auto const numbered_lines = [](std::string const& text) {
        std::vector<std::pair<long, bool>> numbers;
        for (auto at = text.find("L"); at != std::string::npos; at = text.find("L", at + 1)) {
            char* end = nullptr;
            long n = std::strtol(text.c_str() + at + 1, &end, 10);
            if (end != text.c_str() + at + 1) numbers.emplace_back(n, *end == '\r');
        }
        return numbers;
    };
    // The history's last line: the last that ended, or the one after it when the screen
    // ends with that line whole (the cursor below it; a line still being written shows only
    // a part of its number, which is no successor).
    long shown = 0;
    for (auto [number, ended] : numbered_lines(history)) {
        if (ended || number == shown + 1) shown = number;
    }
    long streamed_from = 0;
    for (auto [number, ended] : numbered_lines(resumed->output)) {
        if (ended) {
            streamed_from = number;
            break;
        }
    }
    ASSERT_GT(shown, 0);
    // The stream goes on with the line after the history's last one: nothing twice, nothing lost.
    EXPECT_GT(streamed_from, shown) << "the history's last line came again";
    EXPECT_LE(streamed_from, shown + 1) << "output between the history and the stream was lost";
    resumed->send_text("\x03");
}

TEST_F(LocalTerminal, AResumedPageIsPutIntoThePanesModesAndScreens)
{
    std::string name;
    {
        auto [socket, id] = new_terminal();
        name = id;
        // The doubled backslash reaches the shell as \e, so the echoed line holds no escape byte
        // and the searches for \x1b below cannot match it. The sleep keeps bash from its prompt,
        // where it would turn bracketed paste on again.
        socket->send_text("echo normal-$((6*7)); printf '\\e[?1h\\e[?1000h\\e[?1006h\\e[?25l\\e[?1049h'; "
                          "echo alt-$((6*7)); sleep 300\r");
        socket->wait_for_output("alt-42", 20s);
    }
    auto resumed = open("/ws/terminal/resume/" + name);
    auto history = resumed->wait_for_text([](auto const& t) { return t.starts_with("restore_history:"); }, 20s);

    // The normal screen first, then the alternate one, which the page leaves as the program does.
    auto const alternate = history.find("\x1b[?1049h");
    ASSERT_NE(alternate, std::string::npos) << history;
    EXPECT_NE(history.find("normal-42"), std::string::npos);
    EXPECT_LT(history.find("normal-42"), alternate);
    EXPECT_GT(history.find("alt-42"), alternate);
    for (auto mode : {"\x1b[?1h", "\x1b[?1000h", "\x1b[?1006h", "\x1b[?25l"})
        EXPECT_NE(history.find(mode, alternate), std::string::npos) << mode;
    // bash turned bracketed paste off to run the command.
    EXPECT_EQ(history.find("\x1b[?2004h"), std::string::npos);
    resumed->send_text("\x03");
}

TEST_F(LocalTerminal, ResumeRefusals)
{
    auto unknown = open("/ws/terminal/resume/pelmora_nothere");
    // The predicate takes any text, so the refusal has to be the first one sent.
    EXPECT_EQ(unknown->wait_for_text([](auto const&) { return true; }), "error:会话不存在");
    EXPECT_TRUE(eventually([&] { return unknown->closed(); }));

    auto [socket, name] = new_terminal();
    socket->send_text("exit\r");
    socket->wait_for_text([](auto const& t) { return t == "session_exited"; }, 20s);
    socket->close();
    auto exited = open("/ws/terminal/resume/" + name);
    EXPECT_EQ(exited->wait_for_text([](auto const&) { return true; }),
              "error:无法附加到会话 - Tmux 会话 " + name + " 不存在");
    // The refused socket of the unknown id goes through a detach as well, and this waits for its
    // log line.
    EXPECT_TRUE(service.wait_for_log("会话 pelmora_nothere 已分离并持久化"));
}

TEST_F(LocalTerminal, SocketsRefuseAMissingOrBadTokenBeforeAnythingIsMade)
{
    for (std::string target : {"/ws/terminal/x", "/ws/terminal/x?token=", "/ws/terminal/x?token=abc.def.ghi",
                               "/ws/terminal/resume/pelmora_1?token=nope"}) {
        EXPECT_EQ(upgrade_status(service.port(), target), 403u) << "target: " << target;
    }
    EXPECT_FALSE(std::filesystem::exists(service.data_dir() / "pelmora_sessions.json"));
    // The status is not checked, as tmux also fails when it has no server running. The brackets in
    // the format tie the search to the start of a name.
    auto [status, sessions] = service.tmux({"list-sessions", "-F", "[#{session_name}]"});
    EXPECT_EQ(sessions.find("[pelmora_"), std::string::npos) << sessions;
}

}  // namespace

// Two pages on one session: each has its own stream, so either may leave without the other
// noticing; the session list goes by who is attached, and a shutdown detaches the rest.
TEST_F(LocalTerminal, TwoPagesOnOneSessionEachStreamUntilTheyLeave)
{
    auto [first, name] = new_terminal();
    first->wait_for_output("$ ", 20s);
    auto second = open("/ws/terminal/resume/" + name);
    second->wait_for_text([](auto const& t) { return t.starts_with("restore_history:"); }, 20s);
    second->send_text("echo both-$((1+1))\r");
    first->wait_for_output("both-2", 20s);
    second->wait_for_output("both-2", 20s);

    // Gives one status for each entry with this id, so comparing with a list of one also shows
    // that the session is not listed twice.
    auto status_listed = [&] {
        auto listed = service.http(verb::get, "/api/sessions", {}, service.bearer()).json()["sessions"];
        std::vector<std::string> statuses;
        for (auto const& entry : listed)
            if (entry["id"] == name) statuses.push_back(entry["status"]);
        return statuses;
    };
    first->send_text("close_terminal");
    EXPECT_TRUE(closes(*first));
    second->send_text("echo still-$((2+1))\r");
    second->wait_for_output("still-3", 20s);
    EXPECT_EQ(status_listed(), std::vector<std::string>{"active"});

    service.stop();
    // Read once and without polling: by the time stop() returns, the record must have been written
    // for the page that was still attached.
    EXPECT_EQ(records()[name]["status"], "detached");
    EXPECT_TRUE(tmux_has(name));
}
