#include "terminals/session_end.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <sstream>
#include <utility>

#include "common/background_task.hpp"
#include "common/json_file.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "programs/process_table.hpp"
#include "programs/tmux_commands.hpp"

namespace terminals {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

spdlog::logger& log() { return common::logger("pelmora.tmux"); }

// How long a hung-up shell may take to end before it is killed.
constexpr auto hang_up_grace = std::chrono::seconds(2);
constexpr auto grace_step = std::chrono::milliseconds(50);

struct Shell {
    pid_t pid;
    unsigned long long start_time;
};

std::vector<Shell> with_start_times(std::vector<pid_t> const& pids)
{
    std::vector<Shell> shells;
    for (pid_t pid : pids) {
        if (auto stat = programs::read_process_stat(pid)) shells.push_back({pid, stat->start_time});
    }
    return shells;
}

awaitable<pid_t> pane_process(programs::TmuxControl& tmux, std::string const& tmux_name)
{
    auto result = co_await tmux.run(tmux::pane_pid(tmux_name));
    if (!result.ok()) co_return 0;
    auto const text = common::trim(result.out);
    pid_t pid = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size()) co_return 0;
    co_return pid;
}

// What a terminal leaves running: the pane's process and its children (`su` and the login
// shell, or `sshpass`), and every process of the pane's session (tmux made the pane's
// process its leader) that still has the terminal open: jobs that ignore the hang-up too.
// A job that let go of the terminal (nohup, a daemon) is not the terminal's any more.
struct Leftovers {
    std::string tmux_name;  // for the log
    std::vector<Shell> shells;
    std::vector<Shell> session;
    std::optional<dev_t> terminal;
};

Leftovers leftovers_of(pid_t pane_pid, std::string tmux_name)
{
    Leftovers found;
    found.tmux_name = std::move(tmux_name);
    auto pane = programs::read_process_stat(pane_pid);
    if (!pane) return found;
    auto shells = programs::child_processes(pane_pid);
    shells.push_back(pane_pid);
    found.shells = with_start_times(shells);
    found.terminal = programs::terminal_of(pane_pid);
    if (pane->session == pane_pid && pane_pid != ::getsid(0) && found.terminal)
        found.session = with_start_times(programs::session_processes(pane_pid));
    return found;
}

// Sends the hang-up to the shells and to the terminal's foreground job.
void hang_up(Leftovers const& leftovers, pid_t pane_pid)
{
    auto pane = programs::read_process_stat(pane_pid);
    if (!pane) return;
    // Shells first: each passes the hang-up on to its jobs before it exits.
    for (auto const& shell : leftovers.shells) ::kill(shell.pid, SIGHUP);
    pid_t const group = pane->foreground_group;
    if (group > 1 && group != ::getpgrp()) ::kill(-group, SIGHUP);
    log().info("已向会话 {} 的进程发送挂断信号 (pane 进程 {}, 前台进程组 {})", leftovers.tmux_name, pane_pid, group);
}

// Waits up to the grace for the leftovers of terminals to end, and kills what is left.
awaitable<void> kill_after_grace(std::vector<Leftovers> terminals)
{
    auto const ended = [](Shell const& s) { return !programs::still_running(s.pid, s.start_time); };
    auto const running = [&] {
        bool any = false;
        for (auto& leftovers : terminals) {
            std::erase_if(leftovers.shells, ended);
            std::erase_if(leftovers.session, ended);
            any = any || !leftovers.shells.empty() || !leftovers.session.empty();
        }
        return any;
    };
    auto const deadline = std::chrono::steady_clock::now() + hang_up_grace;
    while (running() && std::chrono::steady_clock::now() < deadline) co_await common::pause(grace_step);
    for (auto const& leftovers : terminals) {
        auto kill = [&](Shell const& process) {
            ::kill(process.pid, SIGKILL);
            log().warn("会话 {} 的进程 {} 在挂断后仍在运行，已强制结束", leftovers.tmux_name, process.pid);
        };
        for (auto const& shell : leftovers.shells) kill(shell);
        for (auto const& member : leftovers.session) {
            bool const is_shell = std::any_of(leftovers.shells.begin(), leftovers.shells.end(),
                                              [&](Shell const& shell) { return shell.pid == member.pid; });
            if (!is_shell && programs::has_terminal_open(member.pid, *leftovers.terminal)) kill(member);
        }
    }
}

}  // namespace

awaitable<programs::ProgramResult> end_tmux_session(programs::TmuxControl& tmux, std::string const& tmux_name,
                                                    std::chrono::milliseconds timeout)
{
    std::vector<Leftovers> leftovers;
    if (pid_t pane_pid = co_await pane_process(tmux, tmux_name)) {
        leftovers.push_back(leftovers_of(pane_pid, tmux_name));
        hang_up(leftovers.back(), pane_pid);
    }
    auto result = co_await tmux.run(tmux::kill_session(tmux_name, timeout));
    co_await kill_after_grace(std::move(leftovers));
    co_return result;
}

namespace {

struct ServerPanes {
    Shell server{};
    std::vector<std::pair<std::string, Shell>> panes;  // tmux session name, pane process
};

// The live server's pane processes, or nothing when no server answers.
awaitable<std::optional<ServerPanes>> server_panes(programs::TmuxControl& tmux)
{
    auto result = co_await tmux.run(tmux::list_pane_processes());
    if (!result.ok()) co_return std::nullopt;
    ServerPanes found;
    std::istringstream lines(result.out);
    std::string name;
    pid_t pane = 0, server = 0;
    // Session names are the service's own: no white space in them.
    while (lines >> name >> pane >> server) {
        if (auto stat = programs::read_process_stat(pane)) found.panes.push_back({name, {pane, stat->start_time}});
        if (found.server.pid == 0)
            if (auto stat = programs::read_process_stat(server)) found.server = {server, stat->start_time};
    }
    if (found.server.pid == 0) co_return std::nullopt;
    co_return found;
}

}  // namespace

awaitable<void> hang_up_shells_of_dead_servers(programs::TmuxControl& tmux)
{
    auto& changed = tmux.sessions_changed();
    std::optional<ServerPanes> known;
    for (;;) {
        auto const seen = changed.generation();
        auto fresh = co_await server_panes(tmux);
        // A list from the server known so far is the fresher one. A list from another server
        // means that the known one has gone, maybe while the list was asked for (a command
        // lost with the old server goes again to a new one): its panes are still hung up.
        bool const same_server = fresh && known && fresh->server.pid == known->server.pid &&
            fresh->server.start_time == known->server.start_time;
        if (fresh && (!known || same_server)) known = std::exchange(fresh, std::nullopt);
        if (known && !programs::still_running(known->server.pid, known->server.start_time)) {
            std::vector<Leftovers> leftovers;
            for (auto const& [name, pane] : known->panes) {
                if (!programs::still_running(pane.pid, pane.start_time)) continue;
                leftovers.push_back(leftovers_of(pane.pid, name));
                hang_up(leftovers.back(), pane.pid);
            }
            log().warn("tmux 服务器 (进程 {}) 已退出：已挂断它留下的 {} 个终端", known->server.pid, leftovers.size());
            known.reset();
            co_await kill_after_grace(std::move(leftovers));
        }
        if (fresh) known = std::move(fresh);
        if (changed.generation() == seen) co_await changed.wait_until();
        auto const state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
}

}  // namespace terminals
