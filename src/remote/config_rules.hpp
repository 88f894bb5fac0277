// The rules a saved connection keeps wherever it was read from: a request that stores it,
// the store file read back at use, a backup being restored. Whatever passes here can go
// into a generated ssh configuration and a tmux session of its own without changing what
// they do; the routes, the port forwards and the restore all judge by these functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_file.hpp"

namespace remote {

using common::Json;

// The lowest listening port of a forward: ssh runs as an ordinary account, which cannot
// bind below it.
inline constexpr long lowest_forward_port = 1024;

// Ids of saved connections and of their forwards: 1 to longest_id of [A-Za-z0-9_-].
inline constexpr std::size_t longest_id = 64;
bool is_plain_id(std::string_view id);

// The fault of a forward's fields as the user sends them (listen_port 1024-65535 as a
// number or decimal text, target_host one plain word without "[]/", target_port 1-65535,
// all_interfaces a boolean when given): the text for the user, or nullopt.
std::optional<std::string> forward_fields_fault(Json const& data);

// The fault of a forward as stored: a plain `id` and the fields above, ports as integers
// (as read_forward stores them). The text for the user, or nullopt.
std::optional<std::string> stored_forward_fault(Json const& forward);

// The fault of the saved connection stored under `key` of the store map `saved`: its id,
// host, port, username and auth_type as a terminal reads them, its text members, its jump
// chain among `saved`, and each of its forwards. The text names no stored value (it may be
// anything), only the member at fault; nullopt when it keeps every rule.
std::optional<std::string> saved_connection_fault(std::string const& key, Json const& config, Json const& saved);

// The first fault of a whole store file's content ("配置 <id>: <fault>"), or nullopt.
std::optional<std::string> remote_store_fault(Json const& store);

}  // namespace remote
