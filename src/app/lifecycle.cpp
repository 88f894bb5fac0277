/*
 * Runs the steps between process start and the first request, and those that end the service.
 * startup removes leftovers, tidies and recovers the sessions, starts three background tasks, then
 * prepares the sign-in secret and setup code. shutdown stops those tasks before it detaches the
 * terminals. The tasks hold references into terminal_sessions, which therefore has to outlive
 * them.
 */
#include "app/lifecycle.hpp"

#include <boost/asio/this_coro.hpp>

#include "access/jwt_secret.hpp"
#include "access/setup_code.hpp"
#include "common/json_file.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "personalisation/theme_store.hpp"
#include "terminals/output_files.hpp"
#include "terminals/session_cleanup.hpp"
#include "terminals/session_end.hpp"
#include "terminals/session_store.hpp"
#include "terminals/terminal_pane.hpp"

namespace app {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

spdlog::logger& log() { return common::logger("pelmora"); }

// Left by an older release at a fixed place; it is not the session store.
constexpr char const* legacy_session_file = "/usr/local/apps/@appdata/pelmora/pelmora_sessions.json";

// What a killed process was writing when it died: the stores are whole, their temporary
// copies are not.
void remove_leftover_temporaries()
{
    for (auto const& folder : {common::data_dir(), personalisation::background_dir()}) {
        for (auto const& path : common::remove_leftover_temporaries(folder))
            log().info("已删除残留的临时文件: {}", path.string());
    }
}

}  // namespace

awaitable<void> Lifecycle::startup()
{
    log().info("=== Pelmora 启动 ===");
    log().info("使用 Tmux + WebSocket 架构，支持会话持久化");
    // Has to come before the background tasks start, since a temporary file may be deleted only
    // while nobody is still writing it.
    remove_leftover_temporaries();

    // A failed clean-up is logged and start-up goes on: stale sessions are no reason to refuse
    // service.
    try {
        int invalid_count = co_await sessions::cleanup_invalid_sessions(terminal_sessions.tmux);
        log().info("启动时清理了 {} 个无效会话", invalid_count);
    } catch (std::exception const& e) {
        log().error("启动清理失败: {}", e.what());
    }

    int recovered = co_await sessions::recover_after_start(terminal_sessions.tmux);
    if (recovered > 0) log().info("启动时恢复了 {} 个未分离的会话", recovered);

    auto& tmux = terminal_sessions.tmux;
    // Captures `this`, and the clean-up task keeps a copy, so the Lifecycle must stay in place
    // until shutdown has waited for that task.
    auto is_attached = [this](std::string const& name) { return terminal_sessions.is_attached(name); };
    // Named, not a temporary of the co_await expression: GCC 12 destroys those twice.
    auto periodic_cleanup = [&tmux, is_attached]() { return sessions::periodic_cleanup_task(tmux, is_attached); };
    cleanup_task.start(co_await asio::this_coro::executor, std::move(periodic_cleanup), "periodic clean-up");
    log().info("定时清理任务已启动（每小时执行一次，清理 48 小时未活动的会话）");
    auto& outputs = terminal_sessions.outputs;
    // Like the other two tasks, this one runs on the executor that runs startup itself.
    output_watch.start(
        co_await asio::this_coro::executor, [&outputs]() { return outputs.watch(); }, "output file watch");
    dead_server_watch.start(
        co_await asio::this_coro::executor, [&tmux]() { return terminals::hang_up_shells_of_dead_servers(tmux); },
        "dead tmux server watch");

    // Must be finished before startup returns, because the server starts accepting requests right
    // after it.
    access_control::init_jwt_secret();
    log().info("JWT密钥初始化完成");
    access_control::announce_setup_code_if_needed();

    std::error_code ec;
    // A missing file gives false with no error, so nothing is logged. When the path cannot be
    // examined, `ec` is set and the last branch reports it.
    if (std::filesystem::exists(legacy_session_file, ec)) {
        if (std::filesystem::remove(legacy_session_file, ec)) log().info("已删除旧的会话文件: {}", legacy_session_file);
        else log().warn("删除旧会话文件失败: {}", ec.message());
    } else if (ec) {
        log().warn("删除旧会话文件失败: {}", ec.message());
    }

    log().info("Pelmora 启动完成，准备接受新连接");
}

awaitable<void> Lifecycle::shutdown()
{
    log().info("应用正在关闭...");
    // A stop signal can arrive while startup is still waiting on a step, so a task may not have
    // been started yet; running() skips it.
    if (cleanup_task.running()) {
        co_await cleanup_task.cancel_and_wait();
        log().info("定时清理任务已停止");
    }
    if (output_watch.running()) co_await output_watch.cancel_and_wait();
    if (dead_server_watch.running()) co_await dead_server_watch.cancel_and_wait();

    // Comes after the waits, so that no background task is still using the sessions while they are
    // detached.
    co_await terminal_sessions.detach_all();
    log().info("Pelmora 已完全关闭");
}

}  // namespace app
