// The session list and removal: GET /api/sessions lists the detached records and the live
// terminals; DELETE /api/sessions/{session_id} ends a session with its tmux session,
// output file and record. Both answer 200 with `success`, behind the main guard.
#pragma once

#include "http/router.hpp"
#include "terminals/terminal_sessions.hpp"

namespace terminals {

void add_session_routes(http::Router& router, TerminalSessions& table, http::Guard const& main_guard);

}  // namespace terminals
