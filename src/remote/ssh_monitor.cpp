// The remote monitor: the read task of a TmuxRemoteManager. It streams the pane's output
// file and watches the SSH client, also after the browser has left. Watching costs no
// process: liveness comes from the control connection's session list, and the pane's
// status is asked over the control connection only after output (for about a second, so
// that a user's `exit` is seen at once), every SSH_CHECK_INTERVAL, and never more than
// once per pass. While the pane is quiet the monitor sleeps on the output file and on
// session changes instead of polling.
#include "remote/remote_terminal.hpp"

#include <charconv>

#include <boost/asio/this_coro.hpp>

#include "common/local_time.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "programs/program_runner.hpp"
#include "programs/tmux_commands.hpp"
#include "terminals/output_tail.hpp"
#include "terminals/session_store.hpp"
#include "terminals/terminal_message.hpp"

namespace remote {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// After output the pane is asked once per pass for this long: SSH ends shortly after the
// last bytes of a session the user closed.
constexpr auto exit_watch = std::chrono::seconds(1);
// A pane reported dead without a status yet ("1:") gets its status once the tmux server
// has reaped the process. It is asked again this often, 100 ms apart; after that the
// status is read from the unreaped process itself (tmux 3.3a was seen to leave a pane's
// process a zombie for seconds, until its next child ended).
constexpr int unsettled_status_retries = 10;
constexpr auto unsettled_status_pause = std::chrono::milliseconds(100);

using common::cancelled;
using common::is_cancellation;
using common::pause;

[[noreturn]] void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

}  // namespace

awaitable<SshStatus> TmuxRemoteManager::_check_ssh_alive()
{
    std::string failure;
    try {
        for (int attempt = 0;; ++attempt) {
            auto result = co_await _run_command(tmux::pane_status(tmux_session_name));
            if (result.exit_status != 0) {
                remote_log().warn("无法获取 pane 状态: {}", tmux_session_name);
                co_return SshStatus{};
            }
            auto const output = common::trim(result.out);
            auto reading = read_pane_status(output);
            if (reading.kind == PaneReading::Kind::alive) co_return SshStatus{true, 0, false};
            if (reading.kind == PaneReading::Kind::malformed) {
                if (reading.wrong_parts) remote_log().error("解析 pane 状态失败: {}", output);
                else remote_log().error("检查 SSH 状态失败: {}", reading.problem);
                co_return SshStatus{};
            }
            if (!reading.exit_code && attempt < unsettled_status_retries) {
                co_await pause(unsettled_status_pause);
                continue;
            }
            if (!reading.exit_code) reading.exit_code = co_await unreaped_pane_exit_code();
            int const code = reading.exit_code.value_or(-1);
            remote_log().warn("检测到 pane 已退出: {}, 退出码: {}, {}", tmux_session_name, code,
                              code == 0 ? "用户主动退出" : "SSH 异常断开");
            co_return SshStatus{false, code, code == 0};
        }
    } catch (std::exception const& e) {
        if (is_cancellation(e)) throw;
        failure = e.what();
    }
    // A query cut short by cancellation is no verdict on SSH.
    bool const was_cancelled = co_await cancelled();
    if (was_cancelled) throw_cancelled();
    remote_log().error("检查 SSH 状态失败: {}", failure);
    co_return SshStatus{};
}

awaitable<std::optional<int>> TmuxRemoteManager::unreaped_pane_exit_code()
{
    auto result = co_await _run_command(tmux::pane_pid(tmux_session_name));
    if (result.exit_status != 0) co_return std::nullopt;
    long pid = 0;
    auto const text = common::trim(result.out);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size()) co_return std::nullopt;
    co_return programs::unreaped_exit_code(pid);
}

void TmuxRemoteManager::_record_ssh_disconnect()
{
    try {
        auto const now = common::iso_local_now();
        auto records = sessions::read_store_quietly();
        if (records.is_object() && records.contains(tmux_session_name) && records[tmux_session_name].is_object()) {
            auto& record = records[tmux_session_name];
            record["ssh_connected"] = false;
            record["ssh_disconnected_at"] = now;
            sessions::write_store(records);
            remote_log().warn("✅ 已记录 SSH 断开时间: {} 于 {}", tmux_session_name, now);
        } else {
            remote_log().warn("会话不存在于记录中: {}", tmux_session_name);
        }
        is_running = false;
    } catch (std::exception const& e) {
        remote_log().error("记录 SSH 断开失败: {}", e.what());
    }
}

awaitable<void> TmuxRemoteManager::handle_ssh_death(SshStatus status)
{
    if (status.user_exit) {
        remote_log().info("用户主动退出远程终端: {}", tmux_session_name);
        try {
            co_await _run_command(tmux::kill_session(tmux_session_name));
            remote_log().info("✅ 已清理 tmux 会话: {}", tmux_session_name);
        } catch (std::exception const& e) {
            if (is_cancellation(e)) throw;
        }
        bool const sent = co_await send_to_browser(std::string(terminal_message::session_exited));
        if (sent) remote_log().info("已发送会话退出通知到前端");
        co_return;
    }
    remote_log().warn("检测到 SSH 异常断开: {}, 退出码: {}", tmux_session_name, status.exit_code);
    _record_ssh_disconnect();
    auto const when = common::format_local_now("%Y-%m-%d %H:%M:%S");
    bool const sent = co_await send_to_browser(terminal_message::ssh_disconnected(when));
    if (sent) remote_log().info("已发送 SSH 断开通知到前端: {}", when);
}

awaitable<bool> TmuxRemoteManager::send_output(terminals::OutputTail& tail)
{
    // A failed send leaves the monitor running in the background without a socket.
    auto const socket = websocket;
    auto const sent = co_await send_new_output(tail, "发送数据到 WebSocket 失败: {}");
    if (!sent.delivered) release_socket(socket);
    co_return sent.any;
}

awaitable<void> TmuxRemoteManager::notify_session_gone(terminals::OutputTail& tail)
{
    // The last bytes of the pane go out before the notice.
    co_await let_pipe_settle(tail);
    co_await send_output(tail);
    remote_log().info("远程 Tmux 会话 {} 已不存在，通知前端关闭", tmux_session_name);
    if (!websocket) co_return;
    bool const sent = co_await send_to_browser(std::string(terminal_message::session_exited));
    if (sent) remote_log().info("已发送远程会话退出通知到前端");
    else remote_log().error("发送退出通知失败: {}", "WebSocket closed");
}

awaitable<void> TmuxRemoteManager::_read_output_loop()
{
    remote_log().info("开始读取远程终端输出: {}", output_file.string());
    terminals::OutputTail tail(executor_, output_file, read_offset);
    // However the monitor ends, the temporary files have served by then.
    struct MonitorEnd {
        TmuxRemoteManager& manager;
        ~MonitorEnd()
        {
            manager.tail_ = nullptr;
            manager._cleanup();
        }
    } monitor_end{*this};
    tail_ = &tail;

    using clock = std::chrono::steady_clock;
    auto last_periodic_check = clock::now();
    std::optional<clock::time_point> watch_until;
    std::optional<std::string> failure;
    try {
        while (is_running) {
            auto const sessions_seen = tmux_.generation();
            bool const exists = co_await _session_exists();
            if (!exists) {
                co_await notify_session_gone(tail);
                break;
            }

            bool const got_output = co_await send_output(tail);
            if (got_output) remove_password_file();
            auto const now = clock::now();
            bool const periodic_due = now - last_periodic_check >= SSH_CHECK_INTERVAL;
            bool const watching = watch_until && now < *watch_until;
            if (got_output || watching || periodic_due) {
                auto status = co_await _check_ssh_alive();
                bool const query_failed = !status.alive && status.exit_code == -1;
                bool session_gone = false;
                if (query_failed) {
                    bool const exists = co_await _session_exists();
                    session_gone = !exists;
                }
                if (session_gone) {
                    // The query failed because the session was killed meanwhile: no SSH death.
                    co_await notify_session_gone(tail);
                    break;
                }
                if (!status.alive) {
                    co_await handle_ssh_death(status);
                    break;
                }
                if (periodic_due) last_periodic_check = now;
            }
            if (got_output) watch_until = now + exit_watch;
            else if (!watching) watch_until.reset();

            // Busy: one pass per interval, so output goes out in chunks. Quiet: sleep until
            // the file or the set of sessions changes (or about a second passes).
            if (watch_until) co_await pause(OUTPUT_READ_INTERVAL);
            else co_await wait_for_activity(tail, sessions_seen);
        }
    } catch (std::exception const& e) {
        if (is_cancellation(e)) throw;
        failure = e.what();
    }
    if (failure) {
        bool const was_cancelled = co_await cancelled();
        if (was_cancelled) throw_cancelled();
        remote_log().error("读取输出时出错: {}", *failure);
    }
    remote_log().info("输出读取循环结束: {}", tmux_session_name);
}

}  // namespace remote
