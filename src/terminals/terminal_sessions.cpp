#include "terminals/terminal_sessions.hpp"

#include <algorithm>
#include <set>
#include <sstream>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/logging.hpp"
#include "common/memory_return.hpp"
#include "programs/tmux_commands.hpp"
#include "terminals/session_end.hpp"
#include "terminals/terminal_attachment.hpp"
#include "terminals/terminal_message.hpp"
#include "terminals/terminal_pane.hpp"

namespace terminals {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

spdlog::logger& log() { return common::logger("pelmora"); }

}  // namespace

void TerminalSessions::join(std::string client_id, std::shared_ptr<http::WebSocket> socket,
                            std::shared_ptr<Terminal> terminal)
{
    // Creates the entry for the first socket; further sockets of the same session join it. The
    // name is read before terminal is moved from below.
    auto& session = sessions_[terminal->pane().tmux_name()];
    session.sockets.push_back({std::move(client_id), std::move(socket), std::move(terminal)});
}

std::shared_ptr<Terminal> TerminalSessions::terminal_of(std::string const& client_id) const
{
    for (auto const& [name, session] : sessions_) {
        for (auto const& joined : session.sockets)
            if (joined.client_id == client_id) return joined.terminal;
    }
    return nullptr;
}

awaitable<void> TerminalSessions::resize(std::string client_id, int rows, int cols)
{
    auto terminal = terminal_of(client_id);
    if (!terminal) co_return;
    bool const taken = co_await terminal->pane().resize(rows, cols);
    auto it = sessions_.find(terminal->pane().tmux_name());
    if (!taken || it == sessions_.end()) co_return;
    std::vector<std::shared_ptr<http::WebSocket>> others;
    for (auto& joined : it->second.sockets) {
        if (joined.client_id == client_id) joined.sized_at = ++size_sequence_;
        else others.push_back(joined.socket);
    }
    auto const notice = terminal_message::pane_size(cols, rows);
    for (auto const& socket : others) co_await socket->send_text(notice);
}

awaitable<void> TerminalSessions::give_size_back(std::string const& tmux_name)
{
    auto it = sessions_.find(tmux_name);
    if (it == sessions_.end()) co_return;
    auto const& sockets = it->second.sockets;
    auto latest = std::max_element(sockets.begin(), sockets.end(),
                                   [](auto const& a, auto const& b) { return a.sized_at < b.sized_at; });
    if (latest == sockets.end() || latest->sized_at == 0) co_return;
    auto const size = latest->terminal->pane().size();
    co_await resize(latest->client_id, size.rows, size.cols);
}

awaitable<bool> TerminalSessions::leave(std::string const& client_id)
{
    for (auto& [name, session] : sessions_) {
        auto it = std::find_if(session.sockets.begin(), session.sockets.end(),
                               [&](auto const& joined) { return joined.client_id == client_id; });
        if (it == session.sockets.end()) continue;
        auto const leaving = *it;
        bool const had_the_size = leaving.sized_at != 0 &&
            std::none_of(session.sockets.begin(), session.sockets.end(),
                         [&](auto const& other) { return other.sized_at > leaving.sized_at; });
        session.sockets.erase(it);
        auto const tmux_name = name;  // the entry may go while the terminal lets the socket go
        co_await leaving.terminal->leave(leaving.socket);
        bool const recorded = record_detached(*leaving.terminal);
        if (had_the_size) co_await give_size_back(tmux_name);
        forget_if_unused(tmux_name);
        // A socket's buffers (a flood's frames among them) are free now.
        common::return_memory_soon(co_await boost::asio::this_coro::executor);
        co_return recorded;
    }
    co_return false;
}

awaitable<void> TerminalSessions::detach_all()
{
    // Every terminal detaches as a closed socket does; the pages that were open resume the
    // sessions after the restart.
    log().info("开始分离所有活跃终端...");
    // Counted before the exchange below empties the table.
    auto const local_count = socket_count(sessions::TerminalKind::local);
    if (local_count == 0) log().info("没有活跃的终端需要分离");
    // Taking the whole table out lets the loop await while other coroutines join or leave: they
    // work on the new, empty table, and the terminals here stay alive until the end.
    auto const detaching = std::exchange(sessions_, {});
    int detached = 0;
    for (auto const& [name, session] : detaching) {
        for (auto const& joined : session.sockets) {
            bool const local = joined.terminal->kind() == sessions::TerminalKind::local;
            // One try for each terminal, so that a failure does not keep the others from
            // detaching.
            try {
                if (local) log().info("分离终端 {} (Tmux会话: {})", joined.client_id, name);
                co_await joined.terminal->detach();
                record_detached(*joined.terminal);
                if (local) ++detached;
            } catch (std::exception const& e) {
                if (local) log().error("分离终端 {} 时发生错误: {}", joined.client_id, e.what());
            }
        }
        // Remote terminals keep their SSH connections in tmux; only their monitors and files go.
        if (auto monitor = session.monitor.lock()) co_await monitor->detach();
    }
    if (local_count != 0) log().info("✅ 终端分离完成，共处理 {} 个终端", detached);
}

awaitable<programs::ProgramResult> TerminalSessions::end(std::string const& tmux_name)
{
    auto result = co_await end_tmux_session(tmux, tmux_name, std::chrono::seconds(5));
    if (!result.started || result.timed_out) co_return result;
    sessions::remove_output_file(tmux_name);
    try {
        sessions::remove_session(tmux_name);
    } catch (http::ApiError const&) {
        // logged by the store; the tmux session is gone, so the next clean-up drops the record
    }
    common::return_memory_soon(co_await boost::asio::this_coro::executor);
    co_return result;
}

void TerminalSessions::record_started(sessions::SessionRecord const& record) { sessions::save_record(record); }

bool TerminalSessions::change_record(std::string const& tmux_name,
                                     std::function<void(sessions::SessionRecord&)> const& change)
{
    // An ApiError becomes false; other exceptions, such as those from change itself, reach the
    // caller.
    try {
        sessions::change_record(tmux_name, change);
        return true;
    } catch (http::ApiError const&) {
        return false;  // logged by the store; the session list takes the state from this table
    }
}

bool TerminalSessions::record_detached(Terminal& terminal)
{
    auto const& name = terminal.pane().tmux_name();
    // A session whose record is gone is not written back.
    if (!sessions::find_record(name)) return false;
    try {
        sessions::record_detached(name, terminal.pane().size().to_json());
        return true;
    } catch (http::ApiError const&) {
        return false;  // logged by the store; the session list takes the state from this table
    }
}

bool TerminalSessions::is_attached(std::string const& tmux_name) const
{
    auto it = sessions_.find(tmux_name);
    if (it == sessions_.end()) return false;
    return std::any_of(it->second.sockets.begin(), it->second.sockets.end(),
                       [](auto const& joined) { return joined.terminal->attachment().attached(); });
}

std::map<std::string, std::shared_ptr<Terminal>> TerminalSessions::attached_terminals() const
{
    std::map<std::string, std::shared_ptr<Terminal>> attached;
    for (auto const& [name, session] : sessions_) {
        for (auto const& joined : session.sockets) {
            if (!joined.terminal->attachment().attached()) continue;
            attached.emplace(name, joined.terminal);
            break;
        }
    }
    return attached;
}

std::size_t TerminalSessions::socket_count(sessions::TerminalKind kind) const
{
    std::size_t count = 0;
    for (auto const& [name, session] : sessions_) {
        // Counts sockets, not sessions: two pages on one session count as two.
        count += std::count_if(session.sockets.begin(), session.sockets.end(),
                               [kind](auto const& joined) { return joined.terminal->kind() == kind; });
    }
    return count;
}

std::shared_ptr<Terminal> TerminalSessions::running_monitor(std::string const& tmux_name) const
{
    auto it = sessions_.find(tmux_name);
    if (it == sessions_.end()) return nullptr;
    auto monitor = it->second.monitor.lock();
    // A monitor that still exists but has stopped counts as none.
    return monitor && monitor->monitoring() ? monitor : nullptr;
}

void TerminalSessions::keep_monitor(std::shared_ptr<Terminal> const& terminal)
{
    auto const& name = terminal->pane().tmux_name();
    // Entries that only a monitor held, and whose monitor has ended since, go.
    std::erase_if(sessions_, [&name](auto const& entry) {
        auto monitor = entry.second.monitor.lock();
        // The entry for name is spared even if it looks unused, since it gets its monitor just
        // below.
        return entry.first != name && entry.second.sockets.empty() && (!monitor || !monitor->monitoring());
    });
    sessions_[name].monitor = terminal;
}

void TerminalSessions::forget_if_unused(std::string const& tmux_name)
{
    auto it = sessions_.find(tmux_name);
    // The entry is looked up again by name, because it may have gone, or gained a socket, while
    // the caller was waiting.
    if (it == sessions_.end() || !it->second.sockets.empty()) return;
    auto monitor = it->second.monitor.lock();
    if (!monitor || !monitor->monitoring()) sessions_.erase(it);
}

TerminalPlace::~TerminalPlace()
{
    // Removes a place whose session was never reported as created. A created one stays until a
    // later take() can rely on tmux's list for it.
    if (taken_ && !created_) table_.starting_.erase(tmux_name_);
}

void TerminalPlace::created()
{
    if (!taken_ || created_) return;
    created_ = true;
    // Replaces the 0 of a place still being started by a number that orders this moment against
    // the times at which lists are asked for.
    table_.starting_[tmux_name_] = ++table_.start_sequence_;
}

awaitable<std::optional<std::string>> TerminalPlace::take()
{
    // Example: asked_at is 5. A session created as number 4 must be in the list or have ended, so
    // its entry is dropped; one created as number 6 while the list was under way may be absent
    // from it and is still counted.
    auto const asked_at = ++table_.start_sequence_;
    auto names = co_await table_.tmux.run(tmux::list_session_names());
    // nullopt lets the start go ahead and a text refuses it. Without a list the limit is not
    // applied and no place is taken, so created() and the destructor do nothing.
    if (!names.ok()) co_return std::nullopt;
    std::set<std::string> live;
    std::istringstream lines(names.out);
    for (std::string line; std::getline(lines, line);) {
        // Other tmux sessions on the same server do not use up places.
        if (sessions::is_terminal_session(line)) live.insert(line);
    }
    // Sessions that existed before the list was asked for are in it, or have ended since.
    auto& starting = table_.starting_;
    std::erase_if(starting, [&](auto const& entry) { return entry.second != 0 && entry.second < asked_at; });
    // live is a set, so a session that is both listed and starting counts once.
    for (auto const& [name, existed_at] : starting) live.insert(name);
    if (live.size() < table_.max_terminals) {
        // Nothing awaits between the count and this line, so two starts on the loop thread cannot
        // both get the last place. With a limit of 10, 9 live names admit one more and 10 refuse
        // it.
        starting.emplace(tmux_name_, 0);
        taken_ = true;
        co_return std::nullopt;
    }
    log().warn("终端数量已达上限: {} / {}", live.size(), table_.max_terminals);
    co_return "终端数量已达上限 (" + std::to_string(table_.max_terminals) + ")，请先关闭不再使用的终端";
}

}  // namespace terminals
