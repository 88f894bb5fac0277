// The session records in <data>/pelmora_sessions.json: one object keyed by tmux session
// name. Every operation reads the whole file and writes the whole file; nothing is kept
// in memory. Operations never fail to their callers: they log and report by their result.
// Loop thread only: a read-change-write has no suspension point inside.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/json_file.hpp"

namespace sessions {

using common::Json;

std::filesystem::path store_path();

// Whether a tmux session is a terminal of this service ("pelmora_" or "remote_" + id).
bool is_terminal_session(std::string_view tmux_name);
// The output file's stem: the tmux name without its kind prefix ("pelmora_", "remote_").
std::string output_stem(std::string_view tmux_name);
std::filesystem::path output_file_for(std::string_view tmux_name);

Json load_sessions();
bool save_session(Json const& record);
bool update_session(std::string const& session_id, Json const& updates);
bool remove_session(std::string const& session_id);
// The record after its browser has left: "detached", with the last size and activity.
bool record_detached(std::string const& session_id, Json const& size);

// Reads the store for a change made by a terminal itself (remote re-attach, SSH death,
// remote socket end): a missing or unparsable file reads as empty, nothing is logged.
Json read_store_quietly();
// Writes the whole store; throws std::runtime_error on failure.
void write_store(Json const& records);

}  // namespace sessions
