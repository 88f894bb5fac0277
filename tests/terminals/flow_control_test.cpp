// Flow control between the page and the pane: "flow:pause" holds one socket's output
// stream (typing still reaches the pane), "flow:resume" goes on from where it stopped
// with every byte, a socket held past the output file's bound gets the current screen
// instead, and so does one that interrupts the program while far behind. Real binary,
// real tmux and su.
#include <thread>

#include <gtest/gtest.h>

#include "support/service.hpp"

using namespace test_support;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr auto resume_bound = 500ms;
#else
constexpr auto resume_bound = 100ms;
#endif

std::pair<std::unique_ptr<SocketClient>, std::string> new_terminal(Service& service)
{
    auto socket = service.open_socket("/ws/terminal/flow?token=" + service.token());
    auto id = socket->wait_for_text([](auto const& t) { return t.starts_with("session_id:"); }, 20s).substr(11);
    return {std::move(socket), id};
}

// Binary bytes that arrive within `quiet`.
std::string output_within(SocketClient& socket, std::chrono::milliseconds quiet)
{
    std::string bytes;
    auto const until = std::chrono::steady_clock::now() + quiet;
    while (std::chrono::steady_clock::now() < until) {
        auto frame = socket.receive(50ms);
        if (frame && !frame->text) bytes += frame->data;
    }
    return bytes;
}

bool screen_shows(Service const& service, std::string const& id, std::string const& text,
                  std::chrono::milliseconds limit = 20s)
{
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        auto [status, screen] = service.tmux({"capture-pane", "-p", "-t", "=" + id + ":"});
        if (screen.find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Holds a new terminal's socket, runs `command` and waits until the pane shows `shown`;
// nothing has been read for the socket since the prompt.
std::unique_ptr<SocketClient> held_while_running(Service& service, std::string const& command, std::string const& shown)
{
    auto [socket, id] = new_terminal(service);
    socket->wait_for_output("$", 20s);
    output_within(*socket, 300ms);
    socket->send_text("flow:pause");
    socket->send_text(command + "\r");
    EXPECT_TRUE(screen_shows(service, id, shown, 60s)) << "the pane never showed " << shown;
    socket->output.clear();
    return std::move(socket);
}

TEST(FlowControl, AHeldSocketGetsNothingUntilResumedAndThenEverything)
{
    Service service;
    auto [socket, id] = new_terminal(service);
    socket->wait_for_output("$", 20s);
    output_within(*socket, 300ms);

    socket->send_text("flow:pause");
    socket->send_text("echo held-$((6*7))\r");
    // Typing is never held: the pane runs the command while the stream waits.
    ASSERT_TRUE(screen_shows(service, id, "held-42"));
    EXPECT_EQ(output_within(*socket, 1s), "");

    // A second page on the same session is not held.
    auto second = service.open_socket("/ws/terminal/resume/" + id + "?token=" + service.token());
    second->wait_for_text([](auto const& t) { return t.starts_with("restore_history:"); }, 20s);
    second->send_text("echo other-$((6*7))\r");
    second->wait_for_output("other-42", 20s);
    EXPECT_EQ(output_within(*socket, 500ms), "");

    socket->output.clear();
    auto const resume_sent = std::chrono::steady_clock::now();
    socket->send_text("flow:resume");
    auto const resumed = socket->wait_for_output("other-42", 20s);
    // The resume wakes the stream at once; nothing else would.
    EXPECT_LT(std::chrono::steady_clock::now() - resume_sent, resume_bound);
    EXPECT_NE(resumed.find("held-42"), std::string::npos);
    EXPECT_LT(resumed.find("held-42"), resumed.find("other-42"));
}

TEST(FlowControl, ASocketHeldPastTheFileBoundGetsTheCurrentScreen)
{
    ServiceOptions options;
    options.environment["VORN_OUTPUT_LIMIT_MB"] = "1";
    Service service(options);
    auto socket = held_while_running(service, "seq 1 600000; echo far-$((6*7))", "far-42");
    EXPECT_LT(output_within(*socket, 300ms).size(), 64u * 1024);

    socket->send_text("flow:resume");
    auto screen = socket->wait_for_text([](auto const& t) { return t.starts_with("restore_history:"); }, 20s);
    EXPECT_NE(screen.find("far-42"), std::string::npos);
    EXPECT_NE(screen.find("600000"), std::string::npos);
}

// A large backlog (more than the page would render at once, well within the file's bound)
// arrives whole and in order when the page resumes: nothing is skipped without an interrupt.
TEST(FlowControl, AResumedSocketGetsAWholeBacklogWithinTheBound)
{
    Service service;
    auto socket = held_while_running(service, "seq 1 800000; echo whole-$((6*7))", "whole-42");
    socket->send_text("flow:resume");
    auto const stream = socket->wait_for_output("whole-42", 60s);
    for (auto line : {"1\r\n2\r\n3\r\n", "\n400000\r\n", "\n799999\r\n800000\r\n"})
        EXPECT_NE(stream.find(line), std::string::npos) << "missing " << line;
    EXPECT_GT(stream.size(), 5'000'000u);
    for (auto const& text : socket->texts) EXPECT_FALSE(text.starts_with("restore_history:"));
}

// A socket that confirms what it received is sent at most a window of unconfirmed output
// (about a MiB): the rest of a flood waits in the file, and confirmations release it, every
// byte in order. A socket that never confirms is not limited (the test above).
TEST(FlowControl, AConfirmingSocketIsSentAWindowAheadOfItsConfirmations)
{
    Service service;
    auto [socket, id] = new_terminal(service);
    socket->wait_for_output("$", 20s);
    auto const before = output_within(*socket, 300ms).size() + socket->output.size();
    socket->send_text("flow:ack:" + std::to_string(before));
    socket->send_text("seq 1 800000; echo window-$((6*7))\r");
    ASSERT_TRUE(screen_shows(service, id, "window-42", 60s));
    std::string stream = output_within(*socket, 1s);
    EXPECT_GT(stream.size(), 256u * 1024);
    EXPECT_LE(stream.size(), 1536u * 1024) << "more than the window went out unconfirmed";

    // Confirming what arrived releases the rest.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         stream.find("window-42\r\n") == std::string::npos && std::chrono::steady_clock::now() < until;) {
        socket->send_text("flow:ack:" + std::to_string(before + stream.size()));
        stream += output_within(*socket, 100ms);
    }
    for (auto line : {"\n400000\r\n", "\n799999\r\n800000\r\n", "window-42\r\n"})
        EXPECT_NE(stream.find(line), std::string::npos) << "missing " << line;
    for (auto const& text : socket->texts) EXPECT_FALSE(text.starts_with("restore_history:"));
}

// Ctrl+C on a held socket far behind: the page gets the current screen at once (while still
// held), and after resuming it gets what follows, not the flood that was interrupted.
TEST(FlowControl, AnInterruptWhileFarBehindSkipsToTheCurrentScreen)
{
    Service service;
    auto socket = held_while_running(service, "seq 1 300000; sleep 600", "300000");
    socket->send_text("\x03");
    auto const screen = socket->wait_for_text([](auto const& t) { return t.starts_with("restore_history:"); }, 20s);
    EXPECT_NE(screen.find("300000"), std::string::npos);

    socket->output.clear();
    socket->send_text("flow:resume");
    socket->send_text("echo after-$((6*7))\r");
    auto const rest = socket->wait_for_output("after-42", 20s);
    EXPECT_EQ(rest.find("\n150000\r\n"), std::string::npos) << "the interrupted backlog was sent";
}

}  // namespace
