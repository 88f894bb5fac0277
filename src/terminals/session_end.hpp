// Ending a terminal for good, as closing a terminal window does: the pane's foreground
// process group and its login shell get a hang-up (the shell passes it on to its jobs, so
// that only jobs started with nohup survive), then the tmux session goes. A shell still
// running after a short grace is killed. Used by removal, the clean-ups and every kill.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "programs/tmux_control.hpp"

namespace terminals {

// The result is that of tmux's kill-session (exit status 1 when the session was gone).
boost::asio::awaitable<programs::ProgramResult> end_tmux_session(
    programs::TmuxControl& tmux, std::string const& tmux_name,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace terminals
