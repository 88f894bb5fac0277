/*
 * Keeps terminal session records in a JSON file and derives tmux and output file names from two
 * kind prefixes. A change runs through load_sessions, a lookup that throws on a missing key,
 * record_from_json, the caller's edit, to_json and write_store. save_record does no lookup, so it
 * can also add a record, while remove_session erases the raw JSON entry without converting it. The
 * functions share no state but the file, so records loaded before another write are stale and
 * writing them back would undo that write.
 */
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
// The order matters: index 0 is the local prefix and index 1 the remote one, as the two lookups by
// kind below expect.
constexpr std::string_view kind_prefixes[] = {"pelmora_", "remote_"};

// The member as text when it is text; anything else stays in `others`.
void take_text(Json const& value, char const* key, std::string& field, Json& others)
{
    // An absent member leaves the field at its default, which to_json then writes out.
    if (!value.contains(key)) return;
    if (value[key].is_string()) field = value[key].get<std::string>();
    else others[key] = value[key];
}
}  // namespace

std::string tmux_name_for(TerminalKind kind, std::string_view id)
{
    return std::string(kind_prefixes[kind == TerminalKind::local ? 0 : 1]).append(id);
}

std::string with_kind_prefix(TerminalKind kind, std::string_view name)
{
    // Only the prefix of the given kind counts: for local, "pelmora_7" stays as it is, "7" becomes
    // "pelmora_7" and "remote_7" becomes "pelmora_remote_7".
    auto const prefix = kind_prefixes[kind == TerminalKind::local ? 0 : 1];
    if (name.starts_with(prefix)) return std::string(name);
    return tmux_name_for(kind, name);
}

std::string status_text(SessionStatus status) { return status == SessionStatus::active ? "active" : "detached"; }

SessionRecord record_from_json(std::string const& key, Json const& value)
{
    SessionRecord record;
    record.session_id = key;
    // An entry that is not an object yields a default record that carries just the key.
    if (!value.is_object()) return record;
    // Everything is copied first and the known members are then erased, so unknown ones survive a
    // rewrite. A known member of the wrong type is put back below: {"type": 5, "x": 1} ends with
    // type "local" and others {"x": 1, "type": 5}.
    for (auto const& [member, member_value] : value.items()) record.others[member] = member_value;
    for (auto const* known : {"session_id", "name", "type", "status", "created_at", "last_activity", "size",
                              "remote_config", "ssh_connected", "ssh_disconnected_at"})
        record.others.erase(known);
    take_text(value, "session_id", record.session_id, record.others);
    if (value.contains("name")) record.name = value["name"];
    take_text(value, "type", record.type, record.others);
    // Without a status member the record keeps its default, active.
    if (value.contains("status")) {
        auto const& status = value["status"];
        auto const text = status.is_string() ? status.get<std::string>() : std::string();
        if (text == status_text(SessionStatus::active)) record.status = SessionStatus::active;
        else if (text == status_text(SessionStatus::detached)) record.status = SessionStatus::detached;
        else record.others["status"] = status;  // written back as it was
    }
    take_text(value, "created_at", record.created_at, record.others);
    take_text(value, "last_activity", record.last_activity, record.others);
    if (value.contains("size")) record.size = value["size"];
    if (value.contains("remote_config")) record.remote_config = value["remote_config"];
    if (value.contains("ssh_connected")) {
        if (value["ssh_connected"].is_boolean()) record.ssh_connected = value["ssh_connected"].get<bool>();
        else record.others["ssh_connected"] = value["ssh_connected"];
    }
    if (value.contains("ssh_disconnected_at") && value["ssh_disconnected_at"].is_string())
        record.ssh_disconnected_at = value["ssh_disconnected_at"].get<std::string>();
    return record;
}

Json to_json(SessionRecord const& record)
{
    Json value;
    value["session_id"] = record.session_id;
    value["name"] = record.name;
    value["type"] = record.type;
    value["status"] = status_text(record.status);
    value["created_at"] = record.created_at;
    value["last_activity"] = record.last_activity;
    value["size"] = record.size;
    value["remote_config"] = record.remote_config;
    value["ssh_connected"] = record.ssh_connected;
    // Left out when unset, so that an absent time does not turn into a null or empty member.
    if (record.ssh_disconnected_at) value["ssh_disconnected_at"] = *record.ssh_disconnected_at;
    // This must come last: members kept in `others` overwrite the defaults written above, so a
    // stored type of 5 is written back as 5 and not as "local".
    for (auto const& [member, member_value] : record.others.items()) value[member] = member_value;
    return value;
}

bool is_terminal_session(std::string_view tmux_name)
{
    for (auto prefix : kind_prefixes) {
        // A bare prefix has no id and does not count: "remote_" is refused, "remote_7" accepted.
        if (tmux_name.starts_with(prefix) && tmux_name.size() > prefix.size()) return true;
    }
    return false;
}

// The kind is lost here: "pelmora_7" and "remote_7" both give "7", and so the same output file. A
// name without either prefix is returned whole.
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

void remove_output_file(std::string_view tmux_name)
{
    auto const output = output_file_for(tmux_name);
    std::error_code ec;
    // For a missing file remove returns false and leaves the error code clear, so neither branch
    // logs.
    if (std::filesystem::remove(output, ec)) log().info("已删除输出文件: {}", output.string());
    else if (ec) log().warn("删除输出文件失败: {}", ec.message());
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
        // Thrown into the handler below, so a file holding, say, an array is logged and read as
        // empty, like one that cannot be parsed.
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

namespace {

// The record of `session_id` in `records`; logs and throws when there is none.
Json& existing_record(Json& records, std::string const& session_id)
{
    // Checked before indexing, because operator[] would insert a null entry for a missing key. The
    // returned reference points into the caller's `records` and is valid only as long as that
    // object.
    if (!records.contains(session_id)) {
        log().warn("会话不存在: {}", session_id);
        throw http::ApiError(404, "会话不存在");
    }
    return records[session_id];
}

}  // namespace

std::optional<SessionRecord> find_record(std::string const& session_id)
{
    // Uses the quiet read, so an unreadable store gives nullopt just as an unknown id does.
    auto records = read_store_quietly();
    if (!records.contains(session_id)) return std::nullopt;
    return record_from_json(session_id, records[session_id]);
}

void save_record(SessionRecord const& record)
{
    try {
        auto records = load_sessions();
        auto const& id = record.session_id;
        // Adds the record or replaces the whole entry under its session_id; nothing is merged from
        // the old entry.
        records[id] = to_json(record);
        write_store(records);
        log().info("会话已保存: {}", id);
    } catch (std::exception const& e) {
        log().error("保存会话失败: {}", e.what());
        throw http::ApiError(500, e.what());
    }
}

void change_record(std::string const& session_id, std::function<void(SessionRecord&)> const& change)
{
    auto records = load_sessions();
    // Outside the try block, so the 404 for a missing record does not reach the handler that
    // answers 500.
    auto& stored = existing_record(records, session_id);
    try {
        auto record = record_from_json(session_id, stored);
        change(record);
        // `stored` refers into `records`, so this assignment is what puts the change into the
        // written store. If `change` throws, the file stays untouched and the caller gets a 500.
        stored = to_json(record);
        write_store(records);
    } catch (std::exception const& e) {
        log().error("更新会话失败: {}", e.what());
        throw http::ApiError(500, e.what());
    }
    log().info("会话已更新: {}", session_id);
}

void record_detached(std::string const& session_id, Json const& size)
{
    // Capturing `size` by reference is sound because change_record runs the callback before it
    // returns.
    change_record(session_id, [&size](SessionRecord& record) {
        record.status = SessionStatus::detached;
        record.last_activity = common::iso_local_now();
        record.size = size;
    });
}

// Drops the record only; the tmux session and the output file are not touched here.
void remove_session(std::string const& session_id)
{
    auto records = load_sessions();
    existing_record(records, session_id);
    try {
        records.erase(session_id);
        write_store(records);
    } catch (std::exception const& e) {
        log().error("删除会话失败: {}", e.what());
        throw http::ApiError(500, e.what());
    }
    log().info("会话已删除: {}", session_id);
}

}  // namespace sessions
