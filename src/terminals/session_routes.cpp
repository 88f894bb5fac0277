#include "terminals/session_routes.hpp"

#include "common/local_time.hpp"
#include "common/logging.hpp"
#include "programs/tmux_commands.hpp"
#include "remote/remote_terminal.hpp"
#include "remote/remote_terminal_endpoint.hpp"
#include "terminals/local_terminal.hpp"
#include "terminals/session_cleanup.hpp"
#include "terminals/session_end.hpp"
#include "terminals/session_store.hpp"

namespace terminals {

namespace asio = boost::asio;
using asio::awaitable;
using common::Json;

namespace {

spdlog::logger& log() { return common::logger("pelmora"); }

Json member_or(Json const& record, char const* key, Json fallback)
{
    return record.is_object() && record.contains(key) ? record[key] : fallback;
}

Json detached_entry(std::string const& key, Json const& record)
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
    entry["last_activity"] = member_or(record, "last_activity", nullptr);
    entry["status"] = "detached";
    entry["size"] = member_or(record, "size", Json{{"cols", 80}, {"rows", 24}});
    entry["remote_config"] = remote::decrypt_remote_config(member_or(record, "remote_config", nullptr));
    entry["ssh_connected"] = member_or(record, "ssh_connected", false);
    return entry;
}

Json live_local_entry(TmuxTerminalManager const& manager)
{
    std::string username = "unknown";
    if (manager.user_info && !manager.user_info->username.empty()) username = manager.user_info->username;
    Json entry;
    entry["id"] = manager.tmux_session_name;
    entry["name"] = "本地终端 (" + username + ")";
    entry["type"] = "local";
    entry["created_time"] = manager.created_at;
    entry["last_activity"] = common::iso_local_now();
    entry["status"] = "active";
    entry["size"] = manager.last_size.to_json();
    return entry;
}

// A live remote terminal; null for a manager without a configuration, which is skipped.
Json live_remote_entry(remote::TmuxRemoteManager const& manager)
{
    if (!manager.config || !manager.config->is_object() || manager.config->empty()) return nullptr;
    auto const& config = *manager.config;
    Json entry;
    entry["id"] = manager.tmux_session_name;
    if (config.contains("name")) entry["name"] = config["name"];
    else if (config.contains("host")) entry["name"] = "远程终端 - " + remote::member_text(config, "host");
    else entry["name"] = "远程终端 - unknown";
    entry["type"] = "remote";
    entry["created_time"] = manager.created_at;
    entry["last_activity"] = common::iso_local_now();
    entry["status"] = "active";
    entry["size"] = manager.last_size.to_json();
    entry["remote_config"] = config;
    entry["ssh_connected"] = true;
    return entry;
}

Json failure(std::string const& text)
{
    Json answer;
    answer["success"] = false;
    answer["error"] = text;
    return answer;
}

awaitable<http::Answer> get_sessions(TerminalTables& tables)
{
    try {
        co_await sessions::cleanup_invalid_sessions(tables.tmux);
        auto records = sessions::load_sessions();
        log().info("获取会话列表: active={}, detached={}", tables.active_terminals.size(), records.size());

        Json entries = Json::array();
        for (auto const& [key, record] : records.items()) {
            if (member_or(record, "status", nullptr) == "detached") entries.push_back(detached_entry(key, record));
        }
        // A browser may stay connected to a terminal whose tmux session has ended (it was
        // deleted, or its shell exited): such a terminal is no longer listed as live.
        for (auto const& [client_id, manager] : tables.active_terminals.snapshot()) {
            bool const alive = co_await tables.tmux.session_exists(manager->tmux_session_name);
            if (alive) entries.push_back(live_local_entry(*manager));
        }
        for (auto const& [client_id, manager] : tables.active_remote_sessions.snapshot()) {
            bool const alive = co_await tables.tmux.session_exists(manager->tmux_session_name);
            if (!alive) continue;
            if (auto entry = live_remote_entry(*manager); !entry.is_null()) entries.push_back(std::move(entry));
        }

        log().info("返回 {} 个会话 (本地: {}, 远程: {})", entries.size(), tables.active_terminals.size(),
                   tables.active_remote_sessions.size());
        Json answer;
        answer["sessions"] = std::move(entries);
        answer["success"] = true;
        co_return http::Answer::json(answer);
    } catch (std::exception const& e) {
        log().error("获取会话列表失败: {}", e.what());
        log().error("Traceback: {}", e.what());
        Json answer;
        answer["sessions"] = Json::array();
        answer["success"] = false;
        answer["error"] = e.what();
        co_return http::Answer::json(answer);
    }
}

awaitable<http::Answer> delete_session(TerminalTables& tables, std::string session_id)
{
    try {
        log().info("删除会话请求: {}", session_id);
        if (!sessions::load_sessions().contains(session_id)) co_return http::Answer::json(failure("会话不存在"));

        auto result = co_await end_tmux_session(tables.tmux, session_id, std::chrono::seconds(5));
        if (!result.started || result.timed_out) throw std::runtime_error(result.failure_text());
        if (result.exit_status == 0) log().info("✅ Tmux 会话已杀死: {}", session_id);
        else log().warn("Tmux 会话可能已不存在: {}", session_id);

        auto output = sessions::output_file_for(session_id);
        std::error_code ec;
        if (std::filesystem::exists(output, ec)) {
            if (std::filesystem::remove(output, ec)) log().info("已删除输出文件: {}", output.string());
            else log().warn("删除输出文件失败: {}", ec.message());
        }
        sessions::remove_session(session_id);
        log().info("✅ 会话已删除: {}", session_id);
        co_return http::Answer::json(Json{{"success", true}});
    } catch (std::exception const& e) {
        log().error("删除会话失败: {}", e.what());
        log().error("Traceback: {}", e.what());
        co_return http::Answer::json(failure(e.what()));
    }
}

}  // namespace

void add_session_routes(http::Router& router, TerminalTables& tables, http::Guard main_guard)
{
    router.add({http::Verb::get, "/api/sessions", main_guard,
                [&tables](http::Request&) { return get_sessions(tables); }});
    router.add({http::Verb::delete_, "/api/sessions/{session_id}", main_guard,
                [&tables](http::Request& request) { return delete_session(tables, request.path_param("session_id")); }});
}

}  // namespace terminals
