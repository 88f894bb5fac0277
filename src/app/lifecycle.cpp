#include "app/lifecycle.hpp"

#include <boost/asio/this_coro.hpp>

#include "access/jwt_secret.hpp"
#include "common/logging.hpp"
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

}  // namespace

awaitable<void> Lifecycle::startup()
{
    log().info("=== Pelmora 启动 ===");
    log().info("使用 Tmux + WebSocket 架构，支持会话持久化");

    try {
        int invalid_count = co_await sessions::cleanup_invalid_sessions(tables.tmux);
        log().info("启动时清理了 {} 个无效会话", invalid_count);
    } catch (std::exception const& e) {
        log().error("启动清理失败: {}", e.what());
    }

    int recovered = co_await sessions::recover_after_start(tables.tmux);
    if (recovered > 0) log().info("启动时恢复了 {} 个未分离的会话", recovered);

    auto& tmux = tables.tmux;
    auto is_attached = [this](std::string const& name) { return tables.is_attached(name); };
    cleanup_task.start(
        co_await asio::this_coro::executor,
        [&tmux, is_attached]() { return sessions::periodic_cleanup_task(tmux, is_attached); }, "periodic clean-up");
    log().info("定时清理任务已启动（每小时执行一次，清理 48 小时未活动的会话）");
    auto& outputs = tables.outputs;
    output_watch.start(
        co_await asio::this_coro::executor, [&outputs]() { return outputs.watch(); }, "output file watch");
    dead_server_watch.start(
        co_await asio::this_coro::executor, [&tmux]() { return terminals::hang_up_shells_of_dead_servers(tmux); },
        "dead tmux server watch");

    access_control::init_jwt_secret();
    log().info("JWT密钥初始化完成");

    std::error_code ec;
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
    if (cleanup_task.running()) {
        co_await cleanup_task.cancel_and_wait();
        log().info("定时清理任务已停止");
    }
    if (output_watch.running()) co_await output_watch.cancel_and_wait();
    if (dead_server_watch.running()) co_await dead_server_watch.cancel_and_wait();

    // Every terminal detaches as a closed socket does: the shells, their tmux sessions and
    // output files stay, and the pages that were open resume them after the restart.
    log().info("开始分离所有活跃终端...");
    if (tables.active_terminals.empty()) {
        log().info("没有活跃的终端需要分离");
    } else {
        int detached = 0;
        for (auto const& [client_id, terminal] : tables.active_terminals.snapshot()) {
            try {
                log().info("分离终端 {} (Tmux会话: {})", client_id, terminal->pane().tmux_name());
                co_await terminals::detach_and_record(*terminal);
                ++detached;
            } catch (std::exception const& e) {
                log().error("分离终端 {} 时发生错误: {}", client_id, e.what());
            }
        }
        tables.active_terminals.clear();
        log().info("✅ 终端分离完成，共处理 {} 个终端", detached);
    }

    // Remote terminals keep their SSH connections in tmux; only their monitors and files go.
    for (auto const& [client_id, terminal] : tables.active_remote_sessions.snapshot()) {
        try {
            co_await terminals::detach_and_record(*terminal);
        } catch (std::exception const&) {
        }
    }
    tables.active_remote_sessions.clear();
    for (auto const& [name, monitored] : tables.remote_monitors) {
        if (auto terminal = monitored.lock()) co_await terminal->detach();
    }
    tables.remote_monitors.clear();
    log().info("Pelmora 已完全关闭");
}

}  // namespace app
