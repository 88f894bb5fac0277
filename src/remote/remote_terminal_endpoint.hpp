// The WebSocket "/ws/remote-terminal": the browser's first frame "connect:{configuration}"
// names the SSH target; a RemoteTerminal connects (or re-attaches), the session record
// is written with its password encrypted, and the browser's keystrokes and sizes are
// passed on. When the socket ends the record turns "detached" while the tmux session and
// the remote monitor go on. The password never reaches the log.
#pragma once

#include <string>
#include <string_view>

#include "common/json_file.hpp"
#include "http/router.hpp"
#include "remote/remote_config_store.hpp"
#include "terminals/terminal_sessions.hpp"

namespace remote {

// The received configuration as log lines show it: a JSON object without its `password`,
// `private_key` and `passphrase`, anything else only by its number of characters.
std::string config_for_log(std::string_view config_json);

void add_remote_terminal_socket(http::Router& router, terminals::TerminalSessions& table, SSHConfigManager& store,
                                http::Guard socket_guard);

}  // namespace remote
