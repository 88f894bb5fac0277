#include "terminals/local_terminal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/local_time.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/random_ids.hpp"
#include "common/text.hpp"
#include "programs/tmux_commands.hpp"
#include "terminals/output_tail.hpp"
#include "terminals/session_end.hpp"
#include "terminals/terminal_message.hpp"

namespace terminals {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// Fallback wake-up of a waiting read task, should a notification ever be missed.
constexpr auto idle_recheck = std::chrono::seconds(1);
constexpr std::size_t typed_chunk = 8 * 1024;
// How long the pane's pipe may take to write its last bytes after the pane has ended.
constexpr auto pipe_close_limit = std::chrono::seconds(5);

using common::cancelled;
using common::is_cancellation;
using common::pause;

// Splits typed text into pieces of about `typed_chunk` bytes at UTF-8 boundaries.
std::vector<std::string> typed_pieces(std::string const& text)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = std::min(text.size(), start + typed_chunk);
        while (end < text.size() && end > start && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        pieces.push_back(text.substr(start, end - start));
        start = end;
    }
    return pieces;
}

}  // namespace

common::Json TerminalSize::to_json() const
{
    common::Json size;
    size["cols"] = cols;
    size["rows"] = rows;
    return size;
}

TmuxTerminalManager::TmuxTerminalManager(programs::TmuxControl& tmux, std::optional<std::string> id)
    : tmux_(tmux)
{
    session_id = id ? *id : common::uuid4_prefix();
    tmux_session_name = "pelmora_" + session_id;
    output_file = common::outputs_dir() / (session_id + ".out");
    created_at = common::iso_local_now();
    std::error_code ec;
    std::filesystem::create_directories(common::outputs_dir(), ec);
}

spdlog::logger& TmuxTerminalManager::log() const { return common::logger(logger_name()); }

awaitable<programs::ProgramResult> TmuxTerminalManager::_run_command(programs::ProgramCall call)
{
    auto result = co_await tmux_.run(call);
    if (!result.started || result.timed_out) throw std::runtime_error(result.failure_text());
    co_return result;
}

awaitable<bool> TmuxTerminalManager::_session_exists()
{
    co_return co_await tmux_.session_exists(tmux_session_name);
}

awaitable<void> TmuxTerminalManager::start_terminal(std::shared_ptr<http::WebSocket> socket)
{
    executor_ = co_await asio::this_coro::executor;
    try {
        websocket = std::move(socket);
        is_running = true;
        log().info("=== 创建 Tmux 会话: {} ===", tmux_session_name);
        log().info("输出文件: {}", output_file.string());
        user_info = get_login_user();
        co_await _create_tmux_session(*user_info);
        start_read_task();
        log().info("✅ Tmux 会话创建成功: {}", tmux_session_name);
    } catch (std::exception const& e) {
        log().error("❌ 启动 Tmux 会话失败: {}", e.what());
        log().error("Traceback: {}: {}", typeid(e).name(), e.what());
        throw;
    }
}

awaitable<void> TmuxTerminalManager::_create_tmux_session(LoginUser const& login_user)
{
    if (login_user.username.empty()) throw std::runtime_error("无法获取用户名信息");
    if (login_user.home.empty()) throw std::runtime_error("无法获取用户 home 目录信息");

    std::error_code ec;
    std::string work_dir;
    programs::ProgramCall command;
    if (std::filesystem::is_directory(login_user.home, ec)) {
        work_dir = login_user.home;
        command = tmux::new_login_session(tmux_session_name, login_user.username);
    } else {
        log().warn("用户 home 目录不存在: {}，将在 /vol1 目录启动", login_user.home);
        work_dir = "/vol1";
        command = tmux::new_session_in(tmux_session_name, login_user.username, "cd /vol1 && exec bash -l");
    }
    if (std::filesystem::is_directory(work_dir, ec)) command.working_directory = work_dir;
    log().info("执行命令: {}", tmux::command_text(command));
    log().info("工作目录: {}", work_dir);
    create_output_file();
    command = tmux::with_pipe_pane(std::move(command), tmux_session_name, output_pipe_command());

    auto result = co_await _run_command(command);
    if (result.exit_status != 0) throw std::runtime_error("创建 tmux 会话失败: " + result.err);

    for (auto [key, value] : {std::pair{"TERM", "xterm-256color"}, std::pair{"COLORTERM", "truecolor"},
                              std::pair{"LANG", "zh_CN.UTF-8"}, std::pair{"LC_ALL", "zh_CN.UTF-8"}}) {
        co_await _run_command(tmux::set_environment(tmux_session_name, key, value));
    }
}

void TmuxTerminalManager::create_output_file() const
{
    // The file exists before the pipe writes to it, so the reader can watch it at once. It
    // holds everything the pane shows (passwords typed at prompts too): private.
    int fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error("无法创建输出文件 " + output_file.string() + ": " + std::strerror(errno));
    ::fchmod(fd, 0600);
    ::close(fd);
}

std::string TmuxTerminalManager::output_pipe_command() const
{
    return "cat >> " + common::shell_quote(output_file.string());
}

awaitable<void> TmuxTerminalManager::_setup_output_redirect()
{
    create_output_file();
    auto result = co_await _run_command(tmux::pipe_pane(tmux_session_name, output_pipe_command()));
    if (result.exit_status != 0) log().warn("设置输出重定向失败: {}", result.err);
    co_await pause(std::chrono::milliseconds(500));
}

void TmuxTerminalManager::start_read_task()
{
    auto self = shared_from_this();
    read_task_.start(executor_, [self]() { return self->_read_output_loop(); }, "read task " + tmux_session_name);
}

awaitable<TmuxTerminalManager::OutputSent> TmuxTerminalManager::send_new_output(OutputTail& tail,
                                                                                std::string_view failure_log)
{
    OutputSent result;
    for (;;) {
        auto bytes = tail.read_next();
        if (tail.take_skipped_ahead()) {
            // The bytes this reader missed are gone: the page is shown the pane as it is.
            auto socket = websocket;
            log().warn("读取落后过多，跳到当前位置并重新发送画面: {}", tmux_session_name);
            if (socket && !co_await send_history(socket)) {
                log().error(fmt::runtime(failure_log), "WebSocket closed");
                result.delivered = false;
                co_return result;
            }
            tail.skip_to_end();
            continue;
        }
        if (bytes.empty()) co_return result;
        result.any = true;
        if (!websocket) continue;
        auto socket = websocket;
        bool const sent = co_await socket->send_binary(std::move(bytes));
        if (!sent) {
            log().error(fmt::runtime(failure_log), "WebSocket closed");
            result.delivered = false;
            co_return result;
        }
    }
}

awaitable<bool> TmuxTerminalManager::send_history(std::shared_ptr<http::WebSocket> const& socket)
{
    auto history = co_await capture_history(2000);
    if (history.empty()) co_return true;
    auto payload = terminal_message::history_payload(history);
    bool const sent = co_await socket->send_text(terminal_message::restore_history(payload));
    if (sent) log().info("已发送历史记录: {} 字节（清理后）", payload.size());
    co_return sent;
}

awaitable<void> TmuxTerminalManager::wait_for_activity(OutputTail& tail, std::uint64_t sessions_seen)
{
    if (tmux_.generation() != sessions_seen) co_return;
    asio::steady_timer wake(executor_, idle_recheck);
    tmux_.add_listener(&wake);
    try {
        co_await (tail.wait_for_change() || wake.async_wait(as_result));
    } catch (...) {
        tmux_.remove_listener(&wake);
        throw;
    }
    tmux_.remove_listener(&wake);
}

awaitable<void> TmuxTerminalManager::let_pipe_settle(OutputTail& tail)
{
    // The pipe drains what the pane wrote after the session has gone, and closes the file
    // when it is done; on a busy machine that takes a while. A pipe that never closes the
    // file (there was none) ends the wait at the limit.
    auto const deadline = std::chrono::steady_clock::now() + pipe_close_limit;
    while (!tail.writer_closed() && std::chrono::steady_clock::now() < deadline) {
        asio::steady_timer step(executor_, std::chrono::milliseconds(100));
        co_await (tail.wait_for_change() || step.async_wait(as_result));
    }
}

awaitable<void> TmuxTerminalManager::_read_output_loop()
{
    log().info("开始读取 Tmux 输出");
    OutputTail tail(executor_, output_file, read_offset);
    tail_ = &tail;
    struct Forget {
        OutputTail*& tail;
        ~Forget() { tail = nullptr; }
    } forget{tail_};
    while (is_running) {
        bool failed = false;
        try {
            if (!websocket) {
                log().info("WebSocket 已断开，停止读取");
                break;
            }
            auto const sessions_seen = tmux_.generation();
            bool const exists = co_await _session_exists();
            if (!exists) {
                co_await let_pipe_settle(tail);
                auto const sent = co_await send_new_output(tail, "发送数据到 WebSocket 失败: {}");
                if (!sent.delivered) break;
                log().info("Tmux 会话 {} 已不存在，通知前端关闭", tmux_session_name);
                if (websocket) {
                    bool const notified = co_await websocket->send_text(std::string(terminal_message::session_exited));
                    if (notified)
                        log().info("已发送会话退出通知到前端");
                    else
                        log().error("发送退出通知失败: {}", "WebSocket closed");
                }
                break;
            }
            auto const sent = co_await send_new_output(tail, "发送数据到 WebSocket 失败: {}");
            if (!sent.delivered) break;
            co_await wait_for_activity(tail, sessions_seen);
        } catch (std::exception const& e) {
            if (is_cancellation(e)) {
                log().info("读取任务被取消");
                break;
            }
            log().error("读取输出时出错: {}", e.what());
            failed = true;
        }
        bool const was_cancelled = co_await cancelled();
        if (was_cancelled) {
            log().info("读取任务被取消");
            break;
        }
        if (failed) {
            auto [ec] = co_await asio::steady_timer(executor_, std::chrono::milliseconds(100)).async_wait(as_result);
            if (ec) {
                log().info("读取任务被取消");
                break;
            }
        }
    }
    log().info("Tmux 输出读取结束");
}

awaitable<void> TmuxTerminalManager::write_to_terminal(std::string data)
{
    try {
        bool const exists = co_await _session_exists();
        if (!exists) {
            log().warn("会话 {} 不存在，无法写入", tmux_session_name);
            co_return;
        }
        for (auto& piece : typed_pieces(data)) co_await _run_command(tmux::send_keys_literally(tmux_session_name, piece));
    } catch (std::exception const& e) {
        log().error("写入终端失败: {}", e.what());
    }
}

awaitable<void> TmuxTerminalManager::resize_terminal(int rows, int cols)
{
    try {
        auto result = co_await _run_command(tmux::resize_window(tmux_session_name, cols, rows));
        if (result.exit_status == 0) {
            last_size = TerminalSize{cols, rows};
            log().info("调整终端大小: {}x{}", cols, rows);
        } else {
            log().warn("调整终端大小失败: {}", result.err);
        }
    } catch (std::exception const& e) {
        log().error("调整终端大小失败: {}", e.what());
    }
}

awaitable<void> TmuxTerminalManager::detach()
{
    log().info("分离 Tmux 会话: {}", tmux_session_name);
    is_running = false;
    co_await read_task_.cancel_and_wait();
    log().info("会话已分离，保留 tmux 会话: {}", tmux_session_name);
}

awaitable<void> TmuxTerminalManager::stop(bool kill_session)
{
    log().info("停止 Tmux 会话: {} (kill_session={})", tmux_session_name, common::bool_text(kill_session));
    is_running = false;
    co_await read_task_.cancel_and_wait();
    if (!kill_session) {
        log().info("会话已分离，保留 tmux 会话和输出文件");
        co_return;
    }
    try {
        bool const exists = co_await _session_exists();
        if (exists) {
            co_await end_tmux_session(tmux_, tmux_session_name);
            log().info("已杀死 tmux 会话: {}", tmux_session_name);
        }
    } catch (std::exception const& e) {
        log().error("停止 Tmux 会话失败: {}", e.what());
    }
    std::error_code ec;
    if (std::filesystem::exists(output_file, ec)) {
        if (std::filesystem::remove(output_file, ec)) log().info("已删除输出文件: {}", output_file.string());
        else log().warn("删除输出文件失败: {}", ec.message());
    }
}

awaitable<void> TmuxTerminalManager::attach_to_session(std::shared_ptr<http::WebSocket> socket)
{
    executor_ = co_await asio::this_coro::executor;
    log().info("附加到已有会话: {}", tmux_session_name);
    bool const exists = co_await _session_exists();
    if (!exists) throw std::runtime_error("Tmux 会话 " + tmux_session_name + " 不存在");
    websocket = std::move(socket);
    is_running = true;
    std::error_code ec;
    if (std::filesystem::exists(output_file, ec)) {
        read_offset = std::filesystem::file_size(output_file, ec);
        log().info("设置读取偏移量: {}", read_offset);
    }
    start_read_task();
    log().info("✅ 已附加到会话: {}", tmux_session_name);
}

awaitable<std::string> TmuxTerminalManager::capture_history(int lines)
{
    log().info("捕获会话历史记录: {}, 行数: {}", tmux_session_name, lines);
    try {
        bool const exists = co_await _session_exists();
        if (!exists) {
            log().warn("会话 {} 不存在，无法捕获历史", tmux_session_name);
            co_return std::string();
        }
        auto result = co_await _run_command(tmux::capture_history(tmux_session_name));
        if (result.exit_status == 0) {
            log().info("✅ 成功捕获 {} 字节历史记录", result.out.size());
            co_return result.out;
        }
        log().error("捕获历史失败: {}", result.err);
    } catch (std::exception const& e) {
        log().error("捕获历史记录时出错: {}", e.what());
    }
    co_return std::string();
}

}  // namespace terminals
