// The terminal WebSockets: "/ws/terminal/{session_name}" opens a new local terminal,
// "/ws/terminal/resume/{session_id}" attaches to a detached one. Both carry the
// browser's keystrokes and sizes with the same receive loop, which the remote socket
// uses too.
#pragma once

#include <optional>
#include <string>

#include "http/router.hpp"
#include "terminals/terminal_tables.hpp"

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

// Handles frames until "close_terminal", a disconnect or a receive failure.
boost::asio::awaitable<void> run_receive_loop(http::WebSocket& socket, Terminal& terminal,
                                              ReceiveLoopTexts const& texts);

// A new terminal's place under the limit on live terminals, held from the check until its
// tmux session exists (`created()`); a start that fails gives it back when the place goes.
class TerminalPlace {
public:
    TerminalPlace(TerminalTables& tables, std::string tmux_name) : tables_(tables), tmux_name_(std::move(tmux_name)) { }
    TerminalPlace(TerminalPlace const&) = delete;
    TerminalPlace& operator=(TerminalPlace const&) = delete;
    ~TerminalPlace();

    // The user message when no further terminal may start (the live tmux sessions of
    // terminals and the starts under way have reached the limit); else the place is taken
    // and nullopt returned.
    boost::asio::awaitable<std::optional<std::string>> take();
    void created();

private:
    TerminalTables& tables_;
    std::string tmux_name_;
    bool taken_ = false;
    bool created_ = false;
};

// Adds the two local terminal sockets behind `socket_guard`.
void add_local_terminal_sockets(http::Router& router, TerminalTables& tables, http::Guard socket_guard);
void add_resume_socket(http::Router& router, TerminalTables& tables, http::Guard socket_guard);

}  // namespace terminals
