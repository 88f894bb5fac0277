// The HTTP side of the saved remote connections and of the connection test. Every answer
// of these handlers is HTTP 200 with {"success": ...}; the guards answer refusals first.
#pragma once

#include "http/router.hpp"
#include "programs/tmux_control.hpp"
#include "remote/remote_config_store.hpp"

namespace remote {

// GET, POST /api/remote-configs; PUT, DELETE /api/remote-configs/{config_id};
// POST /api/remote-configs/generate-key; GET /api/known-hosts, DELETE /api/known-hosts/{entry_id}.
// With `tmux`, deleting a connection also ends its running port forwards.
void add_remote_config_routes(http::Router& router, SSHConfigManager& store, http::Guard const& config_guard,
                              programs::TmuxControl* tmux = nullptr);

// POST /api/remote-configs/test and /api/remote-configs/{config_id}/test. The login runs
// on the worker pool, so the event loop goes on while a server is slow to answer.
void add_connection_test_routes(http::Router& router, SSHConfigManager& store, http::Guard const& main_guard);

}  // namespace remote
