#include "terminals/session_end.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>

#include "common/background_task.hpp"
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

// Sends the hang-up and gives the shells that received it (the pane's process and its
// children: `su` and the login shell below it, or `sshpass` and `ssh`).
std::vector<Shell> hang_up(pid_t pane_pid, std::string const& tmux_name)
{
    std::vector<Shell> shells;
    auto pane = programs::read_process_stat(pane_pid);
    if (!pane) return shells;
    for (pid_t child : programs::child_processes(pane_pid)) {
        if (auto stat = programs::read_process_stat(child)) shells.push_back({child, stat->start_time});
    }
    shells.push_back({pane_pid, pane->start_time});

    // Shells first: each passes the hang-up on to its jobs before it exits.
    for (auto const& shell : shells) ::kill(shell.pid, SIGHUP);
    pid_t const group = pane->foreground_group;
    if (group > 1 && group != ::getpgrp()) ::kill(-group, SIGHUP);
    log().info("已向会话 {} 的进程发送挂断信号 (pane 进程 {}, 前台进程组 {})", tmux_name, pane_pid, group);
    return shells;
}

}  // namespace

awaitable<programs::ProgramResult> end_tmux_session(programs::TmuxControl& tmux, std::string const& tmux_name,
                                                    std::chrono::milliseconds timeout)
{
    std::vector<Shell> shells;
    if (pid_t pane_pid = co_await pane_process(tmux, tmux_name)) shells = hang_up(pane_pid, tmux_name);

    auto result = co_await tmux.run(tmux::kill_session(tmux_name, timeout));

    auto const deadline = std::chrono::steady_clock::now() + hang_up_grace;
    auto running = [&shells] {
        std::erase_if(shells, [](Shell const& s) { return !programs::still_running(s.pid, s.start_time); });
        return !shells.empty();
    };
    while (running() && std::chrono::steady_clock::now() < deadline) co_await common::pause(grace_step);
    for (auto const& shell : shells) {
        ::kill(shell.pid, SIGKILL);
        log().warn("会话 {} 的进程 {} 在挂断后仍在运行，已强制结束", tmux_name, shell.pid);
    }
    co_return result;
}

}  // namespace terminals
