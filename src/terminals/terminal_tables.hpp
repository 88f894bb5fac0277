// The tables of live terminals: client id -> manager, in the order the connections came.
// Endpoints register their manager for as long as their handler runs; the session list
// reads the tables and the shutdown stops or disconnects what is still registered.
// Loop thread only, so no locks.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "programs/tmux_control.hpp"

namespace remote {
class TmuxRemoteManager;
}

namespace terminals {

class TmuxTerminalManager;

template <class Manager>
class ManagerTable {
public:
    using Entry = std::pair<std::string, std::shared_ptr<Manager>>;

    void add(std::string client_id, std::shared_ptr<Manager> manager)
    {
        entries_.emplace_back(std::move(client_id), std::move(manager));
    }
    std::shared_ptr<Manager> find(std::string const& client_id) const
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

struct TerminalTables {
    explicit TerminalTables(programs::TmuxControl& tmux, std::size_t max_terminals = 64)
        : tmux(tmux), max_terminals(max_terminals)
    {
    }

    programs::TmuxControl& tmux;
    std::size_t max_terminals;   // live tmux sessions of terminals, local and remote
    ManagerTable<TmuxTerminalManager> active_terminals;
    ManagerTable<remote::TmuxRemoteManager> active_remote_sessions;

    // The managers whose remote monitors run, by tmux session name; a monitor outlives
    // its browser socket and ends with the session.
    std::map<std::string, std::weak_ptr<remote::TmuxRemoteManager>> remote_monitors;

    // Whether a browser socket is attached to the tmux session of that name.
    bool is_attached(std::string const& tmux_name) const;
    // The manager of the session's running monitor, or null.
    std::shared_ptr<remote::TmuxRemoteManager> running_monitor(std::string const& tmux_name);
};

}  // namespace terminals
