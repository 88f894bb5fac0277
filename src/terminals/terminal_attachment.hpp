// TerminalAttachment: a browser socket attached to a pane, and the one read loop that
// streams the pane's output file to it. The loop sleeps on the file (inotify) and on
// changes of the tmux session list, so output goes out as soon as the pipe has written
// it, for local and remote terminals alike. When the session ends, the pane's last bytes
// go out before "session_exited".
//
// A local terminal's loop ends with its socket. A remote terminal's loop is its monitor:
// it outlives the socket (a later socket adopts it) and carries a PaneWatch, the SSH
// checks that run on their own schedule beside the output. Loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/background_task.hpp"
#include "common/event.hpp"
#include "http/websocket.hpp"
#include "terminals/terminal_pane.hpp"

namespace terminals {

class OutputFiles;
class OutputTail;

// What a kind of terminal watches beside the output (the SSH client of a remote one).
class PaneWatch {
public:
    virtual ~PaneWatch() = default;
    // After each pass of the loop, with whether it read output; false ends the loop.
    virtual boost::asio::awaitable<bool> after_pass(bool got_output) = 0;
    // When the next check is due if no output comes; nullopt when none is.
    virtual std::optional<std::chrono::steady_clock::time_point> next_check() const = 0;
    // The loop has ended, however.
    virtual void loop_ended() { }
};

class TerminalAttachment {
public:
    // `watch` (may be null) must outlive the loop; with it the loop outlives its socket.
    TerminalAttachment(TerminalPane& pane, OutputFiles& outputs, PaneWatch* watch = nullptr);

    // Starts the read loop at `offset` of the output file for `socket`; `owner` is kept
    // alive while the loop runs.
    void start(boost::asio::any_io_executor executor, std::shared_ptr<http::WebSocket> socket, std::uint64_t offset,
               std::shared_ptr<void> owner);
    // A new socket takes over the running loop from the end of the file (it has been shown
    // the history already).
    void adopt(std::shared_ptr<http::WebSocket> socket);
    // The socket has gone; a watched loop goes on without it.
    void release(std::shared_ptr<http::WebSocket> const& socket);

    // Flow control of `socket` (ignored for another socket): while held, the output file is
    // not read for it; tmux goes on appending, and a reader that falls further behind than
    // the file's bound skips ahead to the current screen when it goes on.
    void hold(http::WebSocket const* socket, bool held);
    // `socket` typed an interrupt: as a terminal discards the output it has not shown when
    // a program is interrupted, a backlog of more than a screenful's worth of bytes (or any
    // backlog while held) is skipped, and the page gets the current screen at once instead
    // of the rest of the flood first. Without an interrupt nothing is ever skipped within
    // the file's bound.
    void interrupt(http::WebSocket const* socket);
    // `socket` is about to type an interrupt: until it is typed (interrupt()), nothing more
    // is sent, as what the program prints meanwhile is the output that the interrupt skips.
    // tmux may take a while to take keys in a flood.
    void interrupting(http::WebSocket const* socket);
    // `socket` has received `bytes` of output so far. From its first confirmation on, a
    // socket is sent at most a window of output it has not confirmed: what waits beyond it
    // stays in the output file, where an interrupt can skip it, instead of in the buffers
    // of the kernel and the browser. Sockets that never confirm are not limited.
    void acknowledge(http::WebSocket const* socket, std::uint64_t bytes);

    bool attached() const { return socket_ != nullptr; }
    bool running() const { return read_task_.running(); }
    // Stops the loop and waits for its end.
    boost::asio::awaitable<void> stop();

    // Sends a text frame to the attached socket; false when none is attached or it failed.
    boost::asio::awaitable<bool> send_text(std::string text);

private:
    // After the pane has ended: sends its last bytes (waiting, bounded, for the pipe to
    // close the file) and then "session_exited".
    boost::asio::awaitable<void> finish(OutputTail& tail);
    struct Sent {
        bool delivered = true;  // false: a send failed
        bool any = false;       // new output was read
    };
    boost::asio::awaitable<void> read_loop();
    // Sends what the file holds beyond the reader; stops early for a hold or an interrupt,
    // unless `finishing` (the pane has gone: every last byte goes out).
    boost::asio::awaitable<Sent> send_new_output(OutputTail& tail, bool finishing = false);
    boost::asio::awaitable<void> wait_for_activity(OutputTail& tail, std::uint64_t sessions_seen);
    boost::asio::awaitable<void> let_pipe_settle(OutputTail& tail);
    // Logs the failed send and lets the socket go.
    void socket_failed(std::shared_ptr<http::WebSocket> const& socket);

    TerminalPane& pane_;
    OutputFiles& outputs_;
    PaneWatch* watch_;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<http::WebSocket> socket_;
    std::uint64_t start_offset_ = 0;
    // Skips the backlog to the current screen after an interrupt; false when a send failed.
    boost::asio::awaitable<bool> skip_after_interrupt(OutputTail& tail);
    // Sends the pane's screen and history and moves the reader to where that ends (every
    // byte after it follows, none twice); false when the socket failed.
    boost::asio::awaitable<bool> show_current_screen(OutputTail& tail);

    // A writer of the output file ended while the pane lives: on a full disk the page is
    // told that output is paused, and shown the pane afresh once output flows again.
    boost::asio::awaitable<bool> notice_paused_output(OutputTail& tail, bool got_output);
    bool paused_for_disk_ = false;

    // How much more output the socket may be sent now (see acknowledge()).
    std::uint64_t send_allowance() const;
    // Bytes sent to the socket that it has not confirmed (0 for a socket that never does).
    std::uint64_t unconfirmed() const;
    // The stream waits for a hold to end or for confirmations.
    bool paused() const { return held_ || interrupt_typing_ || send_allowance() == 0; }

    bool held_ = false;
    bool interrupted_ = false;                       // an interrupt was typed and the next pass has not seen it
    bool interrupt_typing_ = false;                  // an interrupt is on its way to the pane
    std::uint64_t output_sent_ = 0;                  // output bytes sent to the socket
    std::optional<std::uint64_t> output_confirmed_;  // what it confirmed, once it does
    common::Event woken_;                            // notified when a hold ends or an interrupt is typed
    OutputTail* tail_ = nullptr;                     // the loop's, while it runs
    common::BackgroundTask read_task_;
};

}  // namespace terminals
