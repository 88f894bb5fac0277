// The remote monitor: the checks a RemoteTerminal adds to its read loop, which streams the
// pane's output file also after the browser has left. Watching costs no process: liveness
// comes from the control connection's session list, and the pane's status is asked over
// the control connection after output (every 100 ms for about a second, so that a user's
// `exit` is seen at once) and every SSH_CHECK_INTERVAL. Output never waits for a check:
// the loop wakes on the output file, and a check only decides when it wakes otherwise.
#include "remote/remote_terminal.hpp"

#include <charconv>

#include <boost/asio/this_coro.hpp>

#include "common/local_time.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "programs/program_runner.hpp"
#include "programs/tmux_commands.hpp"
#include "terminals/session_store.hpp"
#include "terminals/terminal_message.hpp"

namespace remote {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// After output the pane is asked for this long, once a step: SSH ends shortly after the
// last bytes of a session the user closed.
constexpr auto exit_watch = std::chrono::seconds(1);
constexpr auto exit_watch_step = std::chrono::milliseconds(100);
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

awaitable<SshStatus> RemoteTerminal::check_ssh_alive()
{
    std::string failure;
    try {
        for (int attempt = 0;; ++attempt) {
            auto result = co_await pane_.run(tmux::pane_status(pane_.tmux_name()));
            if (result.exit_status != 0) {
                remote_log().warn("无法获取 pane 状态: {}", pane_.tmux_name());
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
            remote_log().warn("检测到 pane 已退出: {}, 退出码: {}, {}", pane_.tmux_name(), code,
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

awaitable<std::optional<int>> RemoteTerminal::unreaped_pane_exit_code()
{
    auto result = co_await pane_.run(tmux::pane_pid(pane_.tmux_name()));
    if (result.exit_status != 0) co_return std::nullopt;
    long pid = 0;
    auto const text = common::trim(result.out);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size()) co_return std::nullopt;
    co_return programs::unreaped_exit_code(pid);
}

void RemoteTerminal::record_ssh_disconnect()
{
    auto const now = common::iso_local_now();
    bool const recorded = table_.change_record(pane_.tmux_name(), [&now](sessions::SessionRecord& record) {
        record.ssh_connected = false;
        record.ssh_disconnected_at = now;
    });
    if (recorded) remote_log().warn("✅ 已记录 SSH 断开时间: {} 于 {}", pane_.tmux_name(), now);
    else remote_log().warn("会话不存在于记录中: {}", pane_.tmux_name());
}

awaitable<void> RemoteTerminal::handle_ssh_death(SshStatus status)
{
    auto const& name = pane_.tmux_name();
    if (status.user_exit) {
        remote_log().info("用户主动退出远程终端: {}", name);
        try {
            co_await pane_.run(tmux::kill_session(name));
            remote_log().info("✅ 已清理 tmux 会话: {}", name);
        } catch (std::exception const& e) {
            if (is_cancellation(e)) throw;
        }
        bool const sent = co_await attachment_.send_text(std::string(terminal_message::session_exited));
        if (sent) remote_log().info("已发送会话退出通知到前端");
        co_return;
    }
    remote_log().warn("检测到 SSH 异常断开: {}, 退出码: {}", name, status.exit_code);
    record_ssh_disconnect();
    auto const when = common::format_local_now("%Y-%m-%d %H:%M:%S");
    bool const sent = co_await attachment_.send_text(terminal_message::ssh_disconnected(when));
    if (sent) remote_log().info("已发送 SSH 断开通知到前端: {}", when);
}

std::optional<std::chrono::steady_clock::time_point> RemoteTerminal::next_check() const
{
    if (watch_until_) return std::min(*watch_until_, last_check_ + exit_watch_step);
    return last_periodic_check_ + SSH_CHECK_INTERVAL;
}

awaitable<bool> RemoteTerminal::after_pass(bool got_output)
{
    if (got_output) remove_secret_file();
    auto const now = Clock::now();
    if (got_output) watch_until_ = now + exit_watch;

    bool const periodic_due = now - last_periodic_check_ >= SSH_CHECK_INTERVAL;
    bool const watching = watch_until_ && now < *watch_until_;
    if (!watching) watch_until_.reset();
    // While watching, the pane is asked at most once a step: output is never held up by
    // a check per pass.
    bool const watch_due = watching && now - last_check_ >= exit_watch_step;
    if (!periodic_due && !watch_due) co_return true;

    last_check_ = now;
    if (periodic_due) last_periodic_check_ = now;
    auto status = co_await check_ssh_alive();
    if (status.alive) co_return true;
    bool const query_failed = status.exit_code == -1;
    if (query_failed) {
        // The query failed because the session was killed meanwhile: no SSH death; the
        // loop's next pass sees the session gone.
        bool const exists = co_await pane_.exists();
        if (!exists) co_return true;
    }
    co_await handle_ssh_death(status);
    co_return false;
}

}  // namespace remote
