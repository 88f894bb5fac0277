#include "terminals/session_store.hpp"

#include "common/local_time.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"

namespace sessions {

namespace {
spdlog::logger& log() { return common::logger("pelmora"); }
}  // namespace

std::filesystem::path store_path() { return common::data_file("pelmora_sessions.json"); }

namespace {
constexpr std::string_view kind_prefixes[] = {"pelmora_", "remote_"};
}

bool is_terminal_session(std::string_view tmux_name)
{
    for (auto prefix : kind_prefixes) {
        if (tmux_name.starts_with(prefix) && tmux_name.size() > prefix.size()) return true;
    }
    return false;
}

std::string output_stem(std::string_view tmux_name)
{
    for (std::string_view prefix : kind_prefixes) {
        if (tmux_name.starts_with(prefix)) return std::string(tmux_name.substr(prefix.size()));
    }
    return std::string(tmux_name);
}

std::filesystem::path output_file_for(std::string_view tmux_name)
{
    return common::outputs_dir() / (output_stem(tmux_name) + ".out");
}

Json load_sessions()
{
    auto const path = store_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        log().info("会话文件不存在，从空状态开始");
        return Json::object();
    }
    try {
        auto records = common::read_json_file(path);
        if (!records.is_object()) throw std::runtime_error("session store is not a JSON object");
        log().info("从 {} 加载了 {} 个会话", path.string(), records.size());
        return records;
    } catch (std::exception const& e) {
        log().error("加载会话失败: {}", e.what());
        return Json::object();
    }
}

Json read_store_quietly()
{
    try {
        auto records = common::read_json_file(store_path());
        if (records.is_object()) return records;
    } catch (std::exception const&) {
    }
    return Json::object();
}

void write_store(Json const& records) { common::write_json_file(store_path(), records); }

bool save_session(Json const& record)
{
    try {
        auto records = load_sessions();
        auto const id = record.at("session_id").get<std::string>();
        records[id] = record;
        write_store(records);
        log().info("会话已保存: {}", id);
        return true;
    } catch (std::exception const& e) {
        log().error("保存会话失败: {}", e.what());
        return false;
    }
}

bool update_session(std::string const& session_id, Json const& updates)
{
    try {
        auto records = load_sessions();
        if (!records.contains(session_id)) {
            log().warn("会话不存在: {}", session_id);
            return false;
        }
        auto& record = records[session_id];
        for (auto const& [key, value] : updates.items()) record[key] = value;
        // A writer outside the server may have removed it meanwhile.
        if (!load_sessions().contains(session_id)) {
            log().warn("会话 {} 已被删除，跳过更新", session_id);
            return false;
        }
        write_store(records);
        log().info("会话已更新: {}", session_id);
        return true;
    } catch (std::exception const& e) {
        log().error("更新会话失败: {}", e.what());
        return false;
    }
}

bool record_detached(std::string const& session_id, Json const& size)
{
    Json updates;
    updates["status"] = "detached";
    updates["last_activity"] = common::iso_local_now();
    updates["size"] = size;
    return update_session(session_id, updates);
}

bool remove_session(std::string const& session_id)
{
    try {
        auto records = load_sessions();
        if (!records.contains(session_id)) {
            log().warn("会话不存在: {}", session_id);
            return false;
        }
        records.erase(session_id);
        write_store(records);
        log().info("会话已删除: {}", session_id);
        return true;
    } catch (std::exception const& e) {
        log().error("删除会话失败: {}", e.what());
        return false;
    }
}

}  // namespace sessions
