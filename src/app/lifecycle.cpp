#include "app/lifecycle.hpp"

#include <boost/asio/this_coro.hpp>

#include "access/jwt_secret.hpp"
#include "common/logging.hpp"
#include "remote/remote_terminal.hpp"
#include "terminals/local_terminal.hpp"
#include "terminals/session_cleanup.hpp"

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

    auto& tmux = tables.tmux;
    cleanup_task.start(co_await asio::this_coro::executor,
                       [&tmux]() { return sessions::periodic_cleanup_task(tmux); }, "periodic clean-up");
    log().info("定时清理任务已启动（每小时执行一次，清理 48 小时未活动的会话）");

    access_control::init_jwt_secret();
    log().info("JWT密钥初始化完成");

    std::error_code ec;
    if (std::filesystem::exists(legacy_session_file, ec)) {
        if (std::filesystem::remove(legacy_session_file, ec))
            log().info("已删除旧的会话文件: {}", legacy_session_file);
        else
            log().warn("删除旧会话文件失败: {}", ec.message());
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

    log().info("开始分离所有活跃终端...");
    log().info("开始清理所有 Tmux 终端会话...");
    if (tables.active_terminals.empty()) {
        log().info("没有活跃的终端需要清理");
    } else {
        int cleanup_count = 0;
        for (auto const& [client_id, manager] : tables.active_terminals.snapshot()) {
            try {
                log().info("清理终端 {} (Tmux会话: {})", client_id, manager->tmux_session_name);
                co_await manager->stop(true);
                ++cleanup_count;
            } catch (std::exception const& e) {
                log().error("清理终端 {} 时发生错误: {}", client_id, e.what());
            }
        }
        log().info("✅ 终端清理完成，共处理 {} 个终端", cleanup_count);
    }

    // Remote terminals keep their tmux sessions; only their monitors and files go.
    for (auto const& [client_id, manager] : tables.active_remote_sessions.snapshot()) {
        try {
            co_await manager->disconnect();
        } catch (std::exception const&) {
        }
    }
    tables.active_remote_sessions.clear();
    log().info("Pelmora 已完全关闭");
}

}  // namespace app
