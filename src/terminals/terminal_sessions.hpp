// The live terminal sessions: one TerminalSession per tmux session that a browser socket or
// a remote monitor holds, kept by tmux name, with the sockets attached to it. Endpoints join
// a session for as long as their socket lives; leaving, the shutdown's detaching and ending
// are operations of the table, and it alone writes the session records (the clean-ups of
// session_cleanup.cpp only drop records of sessions that are gone). Loop thread only, so
// no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json_file.hpp"
#include "http/websocket.hpp"
#include "programs/tmux_control.hpp"
#include "terminals/session_store.hpp"

namespace terminals {

class OutputFiles;
class TerminalPane;
class TerminalAttachment;

// What the table, the session list and the shutdown know of a terminal of any kind: the
// streaming of one tmux session to the socket (or, for a remote monitor, the sockets in
// turn) that it serves.
class Terminal {
public:
    virtual ~Terminal() = default;
    virtual sessions::TerminalKind kind() const = 0;
    virtual TerminalPane& pane() = 0;
    // `socket` has gone: a local terminal stops streaming, a remote monitor goes on without it.
    virtual boost::asio::awaitable<void> leave(std::shared_ptr<http::WebSocket> const& socket) = 0;
    // The service stops: streaming and watching end, the tmux session stays.
    virtual boost::asio::awaitable<void> detach() = 0;
    // Its entry in the session list when no record names it.
    virtual common::Json live_entry() const = 0;
    // The streaming to its socket: whether one is attached, and the flow control the
    // socket asks for (hold, interrupt, acknowledge).
    virtual TerminalAttachment& attachment() = 0;
    // Whether it goes on watching its session without a browser (a remote monitor).
    virtual bool monitoring() const { return false; }
};

// One live tmux session of a terminal: the sockets attached to it, each with the terminal
// that streams to it (a local session has one per socket, each with its own place in the
// output; a remote session's sockets share its monitor), and the monitor that outlives them.
struct TerminalSession {
    struct Socket {
        std::string client_id;
        std::shared_ptr<http::WebSocket> socket;
        std::shared_ptr<Terminal> terminal;
        std::uint64_t sized_at = 0;  // when it last gave the window its size (0: never)
    };
    std::vector<Socket> sockets;
    std::weak_ptr<Terminal> monitor;
};

class TerminalSessions {
public:
    TerminalSessions(programs::TmuxControl& tmux, OutputFiles& outputs, std::size_t max_terminals = 64)
        : tmux(tmux), outputs(outputs), max_terminals(max_terminals)
    {
    }
    TerminalSessions(TerminalSessions const&) = delete;
    TerminalSessions& operator=(TerminalSessions const&) = delete;

    programs::TmuxControl& tmux;
    OutputFiles& outputs;
    std::size_t const max_terminals;  // live tmux sessions of terminals, local and remote

    // The session list shows a stored remote configuration with its password in plain
    // text; the remote kind supplies how (the cipher lives with it).
    std::function<common::Json(common::Json const&)> reveal_remote_config = [](common::Json const& v) { return v; };

    // `socket` (client `client_id`) is served by `terminal` until it leaves.
    void join(std::string client_id, std::shared_ptr<http::WebSocket> socket, std::shared_ptr<Terminal> terminal);
    // The terminal serving the client, or null.
    std::shared_ptr<Terminal> terminal_of(std::string const& client_id) const;
    // The client gives the session's window its size: the device in use owns it. Once tmux
    // has taken it, the session's other sockets are told ("pane_size:"), so that their pages
    // take it back when used again.
    boost::asio::awaitable<void> resize(std::string client_id, int rows, int cols);
    // The client's socket has gone: its terminal lets it go, and the record says "detached"
    // with the pane's last size (true when it was written). Another socket may still show
    // the session: the session list and the clean-ups go by this table, not the record.
    // When the one that left gave the window its size, the remaining socket that last gave
    // one has its size back.
    boost::asio::awaitable<bool> leave(std::string const& client_id);
    // The service stops: every terminal and monitor detaches, and the records say
    // "detached". The shells, their tmux sessions and output files stay.
    boost::asio::awaitable<void> detach_all();
    // Ends the session for good: its processes, tmux session, output file and record. The
    // result is that of tmux's kill-session (exit status 1 when the session was gone).
    boost::asio::awaitable<programs::ProgramResult> end(std::string const& tmux_name);

    // The record of a session that has just started; throws http::ApiError (logged by the
    // store) when it cannot be written.
    void record_started(sessions::SessionRecord const& record);
    // Changes the session's record with no suspension point in between; false (logged by
    // the store) when there is none or it cannot be written.
    bool change_record(std::string const& tmux_name, std::function<void(sessions::SessionRecord&)> const& change);

    // Whether a browser socket is attached to the tmux session of that name.
    bool is_attached(std::string const& tmux_name) const;
    // One terminal with an attached socket per session, by tmux name.
    std::map<std::string, std::shared_ptr<Terminal>> attached_terminals() const;
    // How many sockets of the kind are served.
    std::size_t socket_count(sessions::TerminalKind kind) const;

    // The terminal of the session's running monitor, or null.
    std::shared_ptr<Terminal> running_monitor(std::string const& tmux_name) const;
    // `terminal` watches its session from now on, with or without a browser.
    void keep_monitor(std::shared_ptr<Terminal> const& terminal);

private:
    friend class TerminalPlace;
    // Drops sessions with neither a socket nor a running monitor.
    void forget_if_unused(std::string const& tmux_name);
    // Writes "detached" into the session's record, if it has one; true when written.
    bool record_detached(Terminal& terminal);
    // The window takes the size of the socket of the session that set one most recently.
    boost::asio::awaitable<void> give_size_back(std::string const& tmux_name);

    std::map<std::string, TerminalSession> sessions_;
    std::uint64_t size_sequence_ = 0;

    // The terminals that are starting, so that starts running at the same time count each
    // other against the limit: by tmux name, with the sequence number at which the session
    // existed (0 while it does not yet). A session list asked for after that number covers it.
    std::map<std::string, std::uint64_t> starting_;
    std::uint64_t start_sequence_ = 0;
};

// A new terminal's place under the limit on live terminals, held from the check until its
// tmux session exists (`created()`); a start that fails gives it back when the place goes.
class TerminalPlace {
public:
    TerminalPlace(TerminalSessions& table, std::string tmux_name) : table_(table), tmux_name_(std::move(tmux_name)) { }
    TerminalPlace(TerminalPlace const&) = delete;
    TerminalPlace& operator=(TerminalPlace const&) = delete;
    ~TerminalPlace();

    // The user message when no further terminal may start (the live tmux sessions of
    // terminals and the starts under way have reached the limit); else the place is taken
    // and nullopt returned.
    boost::asio::awaitable<std::optional<std::string>> take();
    void created();

private:
    TerminalSessions& table_;
    std::string tmux_name_;
    bool taken_ = false;
    bool created_ = false;
};

}  // namespace terminals
