#include "terminals/terminal_tables.hpp"

#include "remote/remote_terminal.hpp"
#include "terminals/local_terminal.hpp"

namespace terminals {

bool TerminalTables::is_attached(std::string const& tmux_name) const
{
    for (auto const& [client_id, manager] : active_terminals.snapshot()) {
        if (manager->tmux_session_name == tmux_name) return true;
    }
    for (auto const& [client_id, manager] : active_remote_sessions.snapshot()) {
        if (manager->tmux_session_name == tmux_name && manager->websocket) return true;
    }
    return false;
}

std::shared_ptr<remote::TmuxRemoteManager> TerminalTables::running_monitor(std::string const& tmux_name)
{
    std::erase_if(remote_monitors, [](auto const& entry) {
        auto manager = entry.second.lock();
        return !manager || !manager->monitoring();
    });
    auto it = remote_monitors.find(tmux_name);
    return it == remote_monitors.end() ? nullptr : it->second.lock();
}

}  // namespace terminals
