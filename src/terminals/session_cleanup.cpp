#include "terminals/session_cleanup.hpp"

#include <set>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/local_time.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "programs/tmux_commands.hpp"
#include "terminals/session_end.hpp"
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

// The tmux name of a record: its `session_id`, else its key.
std::string tmux_name_of(std::string const& key, Json const& record)
{
    if (record.is_object() && record.contains("session_id") && record["session_id"].is_string())
        return record["session_id"].get<std::string>();
    return key;
}

// Seconds from the latest of the epoch times in `text` to `now`; none when there is none.
std::optional<double> seconds_since_latest(std::string const& text, std::chrono::system_clock::time_point now)
{
    std::optional<long long> latest;
    std::istringstream words(text);
    for (long long epoch = 0; words >> epoch;) latest = std::max(latest.value_or(epoch), epoch);
    if (!latest) return std::nullopt;
    auto const last = std::chrono::system_clock::time_point(std::chrono::seconds(*latest));
    return std::chrono::duration<double>(now - last).count();
}

// Seconds since the session's last activity (input or output) as tmux counts it.
awaitable<std::optional<double>> idle_seconds(programs::TmuxControl& tmux, std::string const& tmux_name,
                                              std::chrono::system_clock::time_point now)
{
    auto result = co_await tmux.run(tmux::session_activity(tmux_name));
    if (!result.ok()) co_return std::nullopt;
    co_return seconds_since_latest(result.out, now);
}

}  // namespace

awaitable<int> cleanup_invalid_sessions(programs::TmuxControl& tmux)
{
    try {
        auto records = load_sessions();
        std::vector<std::string> gone;
        for (auto const& [key, record] : records.items()) {
            auto const name = tmux_name_of(key, record);
            auto result = co_await tmux.run(tmux::has_session(name, cleanup_timeout));
            if (!result.started || result.timed_out) throw std::runtime_error(result.failure_text());
            if (result.exit_status != 0) {
                log().info("清理无效会话: {} (tmux 会话不存在)", key);
                gone.push_back(key);
            }
        }
        if (!gone.empty()) {
            drop_from_store(gone);
            for (auto const& key : gone) remove_output_file(tmux_name_of(key, records[key]));
            log().info("✅ 清理了 {} 个无效会话", gone.size());
        }
        co_return static_cast<int>(gone.size());
    } catch (std::exception const& e) {
        log().error("清理无效会话失败: {}", e.what());
        co_return 0;
    }
}

awaitable<int> cleanup_old_sessions(programs::TmuxControl& tmux, IsAttached const& is_attached,
                                    std::chrono::system_clock::time_point now)
{
    auto records = load_sessions();
    auto const limit_seconds = std::chrono::duration<double>(idle_limit).count();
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
            // Live work is spared: a browser is attached, or the shell was busy lately.
            if (is_attached && is_attached(key)) continue;
            auto const idle = co_await idle_seconds(tmux, key, now);
            if (idle && *idle <= limit_seconds) continue;
            log().info("清理过期会话: {} (已 {} 小时未活动)", key, common::fixed(hours, 1));
            auto result = co_await terminals::end_tmux_session(tmux, key, cleanup_timeout);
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

namespace {

// No socket can be attached before the listener opens: "active" is a leftover of a process
// that ended without detaching (killed, or power lost). Gives the number changed.
int mark_leftovers_detached()
{
    auto records = read_store_quietly();
    int changed = 0;
    for (auto& [key, record] : records.items()) {
        if (!record.is_object() || record.value("status", "") != status_text(SessionStatus::active)) continue;
        record["status"] = status_text(SessionStatus::detached);
        ++changed;
        log().info("会话 {} 在上次运行结束时未分离，已标记为 detached", key);
    }
    if (changed > 0) write_store(records);
    return changed;
}

// Output files of neither a record nor a live tmux session are left by sessions that
// vanished (a reboot ends the tmux server) or by an older release.
void remove_orphan_outputs(std::string const& live_session_lines)
{
    std::set<std::string> owned;
    auto const records = read_store_quietly();
    for (auto const& [key, record] : records.items())
        owned.insert(output_file_for(tmux_name_of(key, record)).filename().string());
    std::istringstream lines(live_session_lines);
    for (std::string line; std::getline(lines, line);) owned.insert(output_file_for(line).filename().string());

    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator(common::outputs_dir(), ec)) {
        auto const file = entry.path().filename().string();
        if (!file.ends_with(".out") || owned.contains(file)) continue;
        std::error_code remove_error;
        if (std::filesystem::remove(entry.path(), remove_error))
            log().info("已删除无主的输出文件: {}", entry.path().string());
    }
}

}  // namespace

awaitable<int> recover_after_start(programs::TmuxControl& tmux)
{
    int recovered = 0;
    try {
        recovered = mark_leftovers_detached();
    } catch (std::exception const& e) {
        log().error("启动时恢复会话记录失败: {}", e.what());
    }
    auto names = co_await tmux.run(tmux::list_session_names());
    // Without the list of live sessions nothing is judged orphaned ("no server" is an
    // empty list).
    bool const no_server = names.started && !names.timed_out && names.exit_status == 1;
    if (names.ok() || no_server) remove_orphan_outputs(names.ok() ? names.out : std::string());
    co_return recovered;
}

awaitable<void> periodic_cleanup_task(programs::TmuxControl& tmux, IsAttached is_attached, std::chrono::seconds period)
{
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        asio::steady_timer sleep(executor, period);
        co_await sleep.async_wait(asio::use_awaitable);  // cancellation ends the task here
        try {
            log().info("开始定期清理任务...");
            int invalid = co_await cleanup_invalid_sessions(tmux);
            int old = co_await cleanup_old_sessions(tmux, is_attached);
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
