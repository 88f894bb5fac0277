/*
 * Answers which tmux sessions have a browser or a running monitor by walking the live tables, and
 * ends a terminal's streaming with a best-effort note in its stored record.
 */
#include "terminals/terminal_tables.hpp"

#include "terminals/session_store.hpp"
#include "terminals/terminal_pane.hpp"

namespace terminals {

boost::asio::awaitable<void> detach_and_record(Terminal& terminal)
{
    co_await terminal.detach();
    // A failed write must not stop the caller, which may have more terminals to detach; exceptions
    // of other types still propagate.
    try {
        sessions::record_detached(terminal.pane().tmux_name(), terminal.pane().size().to_json());
    } catch (http::ApiError const&) {
        // logged by the store; the session list takes the state from the live table
    }
}

bool TerminalTables::is_attached(std::string const& tmux_name) const
{
    for (auto const* table : {&active_terminals, &active_remote_sessions}) {
        for (auto const& [client_id, terminal] : table->snapshot()) {
            if (terminal->pane().tmux_name() == tmux_name && terminal->attached()) return true;
        }
    }
    return false;
}

std::shared_ptr<Terminal> TerminalTables::running_monitor(std::string const& tmux_name)
{
    // Dead entries of all names go first, so whatever the lookup finds still monitors.
    std::erase_if(remote_monitors, [](auto const& entry) {
        auto terminal = entry.second.lock();
        return !terminal || !terminal->monitoring();
    });
    auto it = remote_monitors.find(tmux_name);
    return it == remote_monitors.end() ? nullptr : it->second.lock();
}

}  // namespace terminals
