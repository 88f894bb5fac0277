// LocalTerminal: a login shell of the administrator in a tmux session ("pelmora_<id>"),
// carried over one WebSocket. The shell belongs to tmux, not to the connection: when the
// socket closes the terminal only detaches, and a later connection attaches a new
// LocalTerminal to the same session. Loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "terminals/login_user.hpp"
#include "terminals/terminal_attachment.hpp"
#include "terminals/terminal_pane.hpp"
#include "terminals/terminal_sessions.hpp"

namespace terminals {

class LocalTerminal : public Terminal, public std::enable_shared_from_this<LocalTerminal> {
public:
    // A terminal of the tmux session of that name (new or existing).
    LocalTerminal(programs::TmuxControl& tmux, OutputFiles& outputs, std::string tmux_name);
    // A terminal with a fresh session name.
    static std::shared_ptr<LocalTerminal> create(programs::TmuxControl& tmux, OutputFiles& outputs);

    // Creates the tmux session with a login shell of the administrator and starts
    // streaming to `socket`. Throws (after logging) when a step fails.
    boost::asio::awaitable<void> start(std::shared_ptr<http::WebSocket> socket);
    // Streams the existing session to `socket` from now on (the caller sends the history).
    // Throws "Tmux 会话 {name} 不存在" when the session does not exist.
    // Sends the pane's history to `socket`, then streams what follows the capture; throws
    // when the session is gone or the history could not be sent.
    boost::asio::awaitable<void> attach(std::shared_ptr<http::WebSocket> socket);
    // Ends the session for good: its processes, tmux session and output file.
    boost::asio::awaitable<void> end();

    sessions::TerminalKind kind() const override { return sessions::TerminalKind::local; }
    TerminalPane& pane() override { return pane_; }
    TerminalPane const& pane() const { return pane_; }
    TerminalAttachment& attachment() override { return attachment_; }
    // The socket has gone: the stream ends, the tmux session stays.
    boost::asio::awaitable<void> leave(std::shared_ptr<http::WebSocket> const&) override { return detach(); }
    boost::asio::awaitable<void> detach() override;
    common::Json live_entry() const override;

    std::string const& created_at() const { return created_at_; }

private:
    boost::asio::awaitable<void> create_session(LoginUser const& login_user);

    TerminalPane pane_;
    TerminalAttachment attachment_;
    std::string created_at_;
};

}  // namespace terminals
