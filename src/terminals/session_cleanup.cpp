#include "terminals/session_cleanup.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/local_time.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "programs/tmux_commands.hpp"
#include "terminals/session_store.hpp"

namespace sessions {

namespace asio = boost::asio;
using asio::awaitable;
using common::Json;

namespace {

spdlog::logger& log() { return common::logger("pelmora"); }
constexpr auto cleanup_timeout = std::chrono::seconds(5);

// While a pass waited for tmux, terminals may have written records: the pass changes
// only the records it judged, on a fresh reading of the store.
void drop_from_store(std::vector<std::string> const& keys)
{
    auto records = read_store_quietly();
    for (auto const& key : keys) records.erase(key);
    write_store(records);
}

}  // namespace

awaitable<int> cleanup_invalid_sessions(programs::TmuxControl& tmux)
{
    try {
        auto records = load_sessions();
        std::vector<std::string> gone;
        for (auto const& [key, record] : records.items()) {
            std::string name = key;
            if (record.is_object() && record.contains("session_id") && record["session_id"].is_string())
                name = record["session_id"].get<std::string>();
            auto result = co_await tmux.run(tmux::has_session(name, cleanup_timeout));
            if (!result.started || result.timed_out) throw std::runtime_error(result.failure_text());
            if (result.exit_status != 0) {
                log().info("清理无效会话: {} (tmux 会话不存在)", key);
                gone.push_back(key);
            }
        }
        if (!gone.empty()) {
            drop_from_store(gone);
            log().info("✅ 清理了 {} 个无效会话", gone.size());
        }
        co_return static_cast<int>(gone.size());
    } catch (std::exception const& e) {
        log().error("清理无效会话失败: {}", e.what());
        co_return 0;
    }
}

awaitable<int> cleanup_old_sessions(programs::TmuxControl& tmux, std::chrono::system_clock::time_point now)
{
    auto records = load_sessions();
    std::vector<std::string> ended;
    for (auto const& [key, record] : records.items()) {
        try {
            if (!record.is_object() || !record.contains("last_activity")) continue;
            auto const& activity = record["last_activity"];
            if (activity.is_null() || (activity.is_string() && activity.get<std::string>().empty())) continue;
            auto text = activity.get<std::string>();
            auto when = common::parse_iso_local(text);
            if (!when) throw std::runtime_error("Invalid isoformat string: '" + text + "'");
            double hours = std::chrono::duration<double>(now - *when).count() / 3600.0;
            if (hours <= static_cast<double>(idle_limit.count())) continue;
            log().info("清理过期会话: {} (已 {} 小时未活动)", key, common::fixed(hours, 1));
            auto result = co_await tmux.run(tmux::kill_session(key, cleanup_timeout));
            if (!result.started || result.timed_out) throw std::runtime_error(result.failure_text());
            auto output = output_file_for(key);
            std::error_code ec;
            if (std::filesystem::exists(output, ec) && !std::filesystem::remove(output, ec))
                throw std::runtime_error(ec.message());
            ended.push_back(key);
        } catch (std::exception const& e) {
            log().error("清理会话 {} 时出错: {}", key, e.what());
        }
    }
    try {
        if (!ended.empty()) {
            drop_from_store(ended);
            log().info("✅ 清理了 {} 个过期会话", ended.size());
        }
        co_return static_cast<int>(ended.size());
    } catch (std::exception const& e) {
        log().error("清理过期会话失败: {}", e.what());
        co_return 0;
    }
}

awaitable<void> periodic_cleanup_task(programs::TmuxControl& tmux, std::chrono::seconds period)
{
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        asio::steady_timer sleep(executor, period);
        co_await sleep.async_wait(asio::use_awaitable);  // cancellation ends the task here
        try {
            log().info("开始定期清理任务...");
            int invalid = co_await cleanup_invalid_sessions(tmux);
            int old = co_await cleanup_old_sessions(tmux);
            log().info("定期清理完成: 无效={}, 过期={}", invalid, old);
        } catch (boost::system::system_error const& e) {
            if (e.code() == asio::error::operation_aborted) throw;
            log().error("定期清理任务出错: {}", e.what());
        } catch (std::exception const& e) {
            log().error("定期清理任务出错: {}", e.what());
        }
    }
}

}  // namespace sessions
