// The session records in <data>/pelmora_sessions.json: one object keyed by tmux session
// name. Every operation reads the whole file and writes the whole file; nothing is kept
// in memory. Reading never fails: a file that cannot be read holds no records. A change
// that cannot be made is logged and thrown as http::ApiError: 404 "会话不存在" for a record
// that is not there, 500 with the failure's text when the file cannot be written; callers
// that go on without the record catch it.
// Loop thread only: a read-change-write has no suspension point inside.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_file.hpp"
#include "http/answers.hpp"

namespace sessions {

using common::Json;

std::filesystem::path store_path();

enum class TerminalKind { local, remote };

// The tmux session name of a terminal: "pelmora_<id>" (local) or "remote_<id>".
std::string tmux_name_for(TerminalKind kind, std::string_view id);
// `name` when it already carries the kind's prefix, else the tmux name for it as an id.
std::string with_kind_prefix(TerminalKind kind, std::string_view name);
// Whether a tmux session is a terminal of this service ("pelmora_" or "remote_" + id).
bool is_terminal_session(std::string_view tmux_name);
// The output file's stem: the tmux name without its kind prefix ("pelmora_", "remote_").
std::string output_stem(std::string_view tmux_name);
std::filesystem::path output_file_for(std::string_view tmux_name);
// Removes the session's output file; a missing file is no failure, another one is logged.
void remove_output_file(std::string_view tmux_name);

// Whether a browser is attached to the terminal. The store spells it "active" or
// "detached"; this is the one place that turns it into text.
enum class SessionStatus { active, detached };
std::string status_text(SessionStatus status);

// One record, keyed by its tmux session name.
struct SessionRecord {
    std::string session_id;      // the tmux session name
    Json name;                   // as the user gave it (text)
    std::string type = "local";  // "local" or "remote"
    SessionStatus status = SessionStatus::active;
    std::string created_at;  // local ISO time
    std::string last_activity;
    Json size = Json{{"cols", 80}, {"rows", 24}};
    Json remote_config;  // the SSH connection, its password encrypted; null for local
    bool ssh_connected = false;
    std::optional<std::string> ssh_disconnected_at;  // set when SSH died in the background
    Json others = Json::object();                    // members of other versions, kept as they are
};
// Lenient: a member of an unexpected type is kept in `others` and written back unchanged.
SessionRecord record_from_json(std::string const& key, Json const& value);
Json to_json(SessionRecord const& record);

std::optional<SessionRecord> find_record(std::string const& session_id);
void save_record(SessionRecord const& record);
// Reads the record, lets `change` alter it and writes the store, with no suspension point
// in between.
void change_record(std::string const& session_id, std::function<void(SessionRecord&)> const& change);

Json load_sessions();
void remove_session(std::string const& session_id);
// The record after its browser has left: "detached", with the last size and activity.
void record_detached(std::string const& session_id, Json const& size);

// Reads the store for the clean-up passes: a missing or unparsable file reads as empty,
// nothing is logged.
Json read_store_quietly();
// Writes the whole store; throws std::runtime_error on failure.
void write_store(Json const& records);

}  // namespace sessions
