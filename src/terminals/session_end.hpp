// Ending a terminal for good, as closing a terminal window does: the pane's foreground
// process group and its login shell get a hang-up (the shell passes it on to its jobs),
// then the tmux session goes. Whatever still runs in the terminal's process session after
// a short grace is killed, jobs that ignore the hang-up (nohup) too: a terminal that is
// gone leaves nothing unseen behind. Used by removal, the clean-ups and every kill.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "programs/tmux_control.hpp"

namespace terminals {

// The result is that of tmux's kill-session (exit status 1 when the session was gone).
boost::asio::awaitable<programs::ProgramResult>
end_tmux_session(programs::TmuxControl& tmux, std::string const& tmux_name,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A shell outlives a tmux server that dies (kill -9, a crash): its pane's process goes to
// init and `su -l`, the login shell and their jobs run on unseen. This task keeps the pane
// processes of the live server, read again whenever its sessions change, and once that
// server is gone hangs up what its panes left as closing their terminals would (the
// shells are killed after the same grace), and says so in the log.
boost::asio::awaitable<void> hang_up_shells_of_dead_servers(programs::TmuxControl& tmux);

}  // namespace terminals
