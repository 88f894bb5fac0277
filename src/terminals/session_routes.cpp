#include "terminals/session_routes.hpp"

#include <map>

#include "common/local_time.hpp"
#include "common/logging.hpp"
#include "programs/tmux_commands.hpp"
#include "terminals/session_cleanup.hpp"
#include "terminals/session_store.hpp"
#include "terminals/terminal_pane.hpp"

namespace terminals {

namespace asio = boost::asio;
using asio::awaitable;
using common::Json;

namespace {

spdlog::logger& log() { return common::logger("pelmora"); }

Json member_or(Json const& record, char const* key, Json const& fallback)
{
    return record.is_object() && record.contains(key) ? record[key] : fallback;
}

// A session's list entry from its record. Live entries keep the record's name, so a
// terminal is listed under the name it was given whether or not a browser shows it.
Json record_entry(TerminalSessions const& table, std::string const& key, Json const& record, bool live)
{
    auto type = member_or(record, "type", "local");
    Json entry;
    entry["id"] = key;
    if (record.contains("name")) {
        entry["name"] = record["name"];
    } else {
        auto kind = type.is_string() ? type.get<std::string>() : std::string("local");
        for (auto& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        entry["name"] = kind + " 终端";
    }
    entry["type"] = type;
    entry["created_time"] = member_or(record, "created_at", nullptr);
    entry["last_activity"] = live ? Json(common::iso_local_now()) : member_or(record, "last_activity", nullptr);
    entry["status"] = sessions::status_text(live ? sessions::SessionStatus::active : sessions::SessionStatus::detached);
    entry["size"] = member_or(record, "size", Json{{"cols", 80}, {"rows", 24}});
    if (live && type == "local") return entry;
    entry["remote_config"] = table.reveal_remote_config(member_or(record, "remote_config", nullptr));
    entry["ssh_connected"] = member_or(record, "ssh_connected", false);
    return entry;
}

awaitable<http::Answer> get_sessions(TerminalSessions& table)
{
    co_await sessions::cleanup_invalid_sessions(table.tmux);
    auto records = sessions::load_sessions();
    auto const local_sockets = table.socket_count(sessions::TerminalKind::local);
    log().info("获取会话列表: active={}, detached={}", local_sockets, records.size());

    // A browser may stay connected to a terminal whose tmux session has ended (it was
    // deleted, or its shell exited): such a terminal is no longer listed as live.
    std::map<std::string, std::shared_ptr<Terminal>> live;
    for (auto const& [name, terminal] : table.attached_terminals()) {
        bool const alive = co_await table.tmux.session_exists(name);
        if (alive) live[name] = terminal;
    }
    // One entry per session: live ones as active, the others as detached. A record may
    // still say "active" for a terminal no page holds (its closing could not be written,
    // on a full disk): the live table decides, not the record.
    Json entries = Json::array();
    for (auto const& [key, record] : records.items()) {
        bool const is_live = live.contains(key);
        entries.push_back(record_entry(table, key, record, is_live));
        if (is_live) live.erase(key);
    }
    for (auto const& [name, terminal] : live) {
        if (auto entry = terminal->live_entry(); !entry.is_null()) entries.push_back(std::move(entry));
    }

    log().info("返回 {} 个会话 (本地: {}, 远程: {})", entries.size(), local_sockets,
               table.socket_count(sessions::TerminalKind::remote));
    Json answer;
    answer["sessions"] = std::move(entries);
    answer["success"] = true;
    co_return http::Answer::json(answer);
}

awaitable<http::Answer> delete_session(TerminalSessions& table, std::string session_id)
{
    log().info("删除会话请求: {}", session_id);
    if (!sessions::load_sessions().contains(session_id)) co_return http::Answer::json(http::failure("会话不存在"));

    auto result = co_await table.end(session_id);
    if (!result.started || result.timed_out) throw std::runtime_error(result.failure_text());
    if (result.exit_status == 0) log().info("✅ Tmux 会话已杀死: {}", session_id);
    else log().warn("Tmux 会话可能已不存在: {}", session_id);
    log().info("✅ 会话已删除: {}", session_id);
    co_return http::Answer::json(Json{{"success", true}});
}

}  // namespace

void add_session_routes(http::Router& router, TerminalSessions& table, http::Guard const& main_guard)
{
    router.add_with_success_flag(
        http::Verb::get, "/api/sessions", main_guard, [&table](http::Request&) { return get_sessions(table); },
        {.lines = {"获取会话列表失败: {text}", "Traceback: {text}"}, .members = {{"sessions", Json::array()}}});
    router.add_with_success_flag(
        http::Verb::delete_, "/api/sessions/{session_id}", main_guard,
        [&table](http::Request& request) { return delete_session(table, request.path_param("session_id")); },
        {.lines = {"删除会话失败: {text}", "Traceback: {text}"}});
}

}  // namespace terminals
