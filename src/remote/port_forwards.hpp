// Local port forwards of a saved connection ("NAS port 8081 -> router:80 through this
// host"), kept in its `forwards` member. A running forward is an `ssh -N` in a tmux session
// of its own (named from a digest of both ids, remain-on-exit on), run as the shells'
// account like a remote terminal, so it outlives the browser and a restart of the service;
// its state is read from tmux each time. It listens on 127.0.0.1 unless the user chose all
// interfaces.
#pragma once

#include <optional>
#include <string>

#include "common/json_file.hpp"
#include "http/router.hpp"
#include "programs/tmux_control.hpp"
#include "remote/config_rules.hpp"
#include "remote/remote_config_store.hpp"

namespace remote {

using common::Json;

// A forward as the user sent it, checked: {"id", "listen_port", "target_host",
// "target_port", "all_interfaces"}; or the error text.
struct ForwardReading {
    std::optional<Json> forward;
    std::string error;
};
ForwardReading read_forward(Json const& data);

// The tmux session of a forward: "forward_" and 16 hex digits of a digest of both ids.
std::string forward_session_name(std::string const& config_id, std::string const& forward_id);
// The name earlier versions gave it ("forward_<connection id>_<forward id>"), looked for
// while such a session still runs; nullopt unless both ids are plain (is_plain_id).
std::optional<std::string> earlier_forward_session_name(std::string const& config_id, std::string const& forward_id);

// The configuration lines of the forward (ExitOnForwardFailure, LocalForward and, for all
// interfaces, GatewayPorts), to follow the connection's own.
std::string forward_directives(Json const& forward);

// Ends the tmux sessions of the forwards of `config` (a saved connection) that run.
boost::asio::awaitable<void> stop_forwards(programs::TmuxControl& tmux, RemoteConfig const& config);

// Routes under /api/remote-configs/{config_id}/forwards, behind the connections' guard:
// GET (list with state), POST (add), DELETE /{forward_id} (stop and remove), POST
// /{forward_id}/start, POST /{forward_id}/stop. All answer {"success": ...} like the
// connection routes.
void add_port_forward_routes(http::Router& router, programs::TmuxControl& tmux, SSHConfigManager& store,
                             http::Guard config_guard);

}  // namespace remote
