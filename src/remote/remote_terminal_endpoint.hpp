// The WebSocket "/ws/remote-terminal": the browser's first frame "connect:{configuration}"
// names the SSH target; a TmuxRemoteManager connects (or re-attaches), the session record
// is written with its password encrypted, and the browser's keystrokes and sizes are
// passed on. When the socket ends the record turns "detached" while the tmux session and
// the remote monitor go on. The password never reaches the log.
#pragma once

#include <string>
#include <string_view>

#include "common/json_file.hpp"
#include "http/router.hpp"
#include "terminals/terminal_tables.hpp"

namespace remote {

// A copy whose plain `password` is encrypted (a token or an empty value stays as it is).
common::Json encrypt_remote_config(common::Json const& config);
// A copy whose encrypted `password` is decrypted; any other value comes back unchanged.
common::Json decrypt_remote_config(common::Json const& value);

// The received configuration as log lines show it: a JSON object without its `password`,
// anything else only by its number of characters.
std::string config_for_log(std::string_view config_json);

void add_remote_terminal_socket(http::Router& router, terminals::TerminalTables& tables, http::Guard socket_guard);

}  // namespace remote
