// The terminal WebSockets: "/ws/terminal/{session_name}" opens a new local terminal,
// "/ws/terminal/resume/{session_id}" attaches to a detached one. Both carry the
// browser's keystrokes and sizes with the same receive loop, which the remote socket
// uses too.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "http/router.hpp"
#include "terminals/terminal_sessions.hpp"

namespace terminals {

class Terminal;

// Log texts that differ between the local and the remote socket.
struct ReceiveLoopTexts {
    char const* resize_error;  // "Error resizing terminal: {}"
    char const* resized;       // nullptr, or "调整远程终端大小: {}x{}" (rows, cols)
    char const* close_requested;
    char const* disconnected;
    char const* receive_error;  // "WebSocket error: {}"
};
extern ReceiveLoopTexts const local_loop_texts;

// Gives the pane a size asked for by the socket (rows, columns); without one the pane is
// resized directly.
using SizeSetter = std::function<boost::asio::awaitable<void>(int, int)>;

// Handles frames until "close_terminal", a disconnect or a receive failure.
boost::asio::awaitable<void> run_receive_loop(http::WebSocket& socket, Terminal& terminal,
                                              ReceiveLoopTexts const& texts, SizeSetter const& set_size = {});

// Adds the two local terminal sockets behind `socket_guard`.
void add_local_terminal_sockets(http::Router& router, TerminalSessions& table, http::Guard socket_guard);
void add_resume_socket(http::Router& router, TerminalSessions& table, http::Guard socket_guard);

}  // namespace terminals
