// The tables of live terminals: client id -> terminal, in the order the connections came.
// Endpoints register their terminal for as long as their handler runs; the session list
// reads the tables and the shutdown detaches what is still registered. Loop thread only,
// so no locks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json_file.hpp"
#include "http/websocket.hpp"
#include "programs/tmux_control.hpp"

namespace terminals {

class OutputFiles;
class TerminalPane;

// What the tables, the session list and the shutdown know of a live terminal of any kind.
class Terminal {
public:
    virtual ~Terminal() = default;
    virtual TerminalPane& pane() = 0;
    // Whether a browser socket is attached.
    virtual bool attached() const = 0;
    // The browser is gone or the service stops: streaming ends, the tmux session stays.
    virtual boost::asio::awaitable<void> detach() = 0;
    // Its entry in the session list when no record names it.
    virtual common::Json live_entry() const = 0;
    // Flow control asked for by `socket` (see TerminalAttachment::hold).
    virtual void hold_output(http::WebSocket const* socket, bool held) = 0;
    // `socket` is typing an interrupt (Ctrl+C and the like); see TerminalAttachment::interrupting.
    virtual void interrupting_output(http::WebSocket const* /*socket*/) { }
    // `socket` typed an interrupt (Ctrl+C and the like); see TerminalAttachment::interrupt.
    virtual void interrupt_output(http::WebSocket const* socket) = 0;
    // `socket` has received `bytes` of output so far; see TerminalAttachment::acknowledge.
    // Kinds that do not bound their output on the way ignore it.
    virtual void acknowledge_output(http::WebSocket const* /*socket*/, std::uint64_t /*bytes*/) { }
    // Whether it goes on watching its session without a browser (a remote monitor).
    virtual bool monitoring() const { return false; }
};

// The browser has gone or the service stops: the terminal stops streaming, its tmux
// session stays, and its record says "detached" with the pane's last size.
boost::asio::awaitable<void> detach_and_record(Terminal& terminal);

class TerminalTable {
public:
    using Entry = std::pair<std::string, std::shared_ptr<Terminal>>;

    void add(std::string client_id, std::shared_ptr<Terminal> terminal)
    {
        entries_.emplace_back(std::move(client_id), std::move(terminal));
    }
    std::shared_ptr<Terminal> find(std::string const& client_id) const
    {
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](auto const& e) { return e.first == client_id; });
        return it == entries_.end() ? nullptr : it->second;
    }
    void remove(std::string const& client_id)
    {
        std::erase_if(entries_, [&](auto const& e) { return e.first == client_id; });
    }
    void clear() { entries_.clear(); }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    // A copy, for loops that wait while endpoints remove their own entries.
    std::vector<Entry> snapshot() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

// The terminals that are starting, so that starts running at the same time count each
// other against the limit: by tmux name, with the sequence number at which the session
// existed (0 while it does not yet). A session list asked for after that number covers it.
struct StartingTerminals {
    std::map<std::string, std::uint64_t> names;
    std::uint64_t sequence = 0;
};

struct TerminalTables {
    TerminalTables(programs::TmuxControl& tmux, OutputFiles& outputs, std::size_t max_terminals = 64)
        : tmux(tmux), outputs(outputs), max_terminals(max_terminals)
    {
    }

    programs::TmuxControl& tmux;
    OutputFiles& outputs;
    std::size_t max_terminals;  // live tmux sessions of terminals, local and remote
    TerminalTable active_terminals;
    TerminalTable active_remote_sessions;
    StartingTerminals starting;

    // The remote terminals whose monitors run, by tmux session name; a monitor outlives
    // its browser socket and ends with the session.
    std::map<std::string, std::weak_ptr<Terminal>> remote_monitors;

    // The session list shows a stored remote configuration with its password in plain
    // text; the remote kind supplies how (the cipher lives with it).
    std::function<common::Json(common::Json const&)> reveal_remote_config = [](common::Json const& v) { return v; };

    // Whether a browser socket is attached to the tmux session of that name.
    bool is_attached(std::string const& tmux_name) const;
    // The terminal of the session's running monitor, or null.
    std::shared_ptr<Terminal> running_monitor(std::string const& tmux_name);
};

}  // namespace terminals
