// Clean-ups of the session records: records whose tmux session has vanished are dropped
// with their output files (at start-up, hourly and before each session list); sessions
// idle for more than 48 hours are ended with their output file (hourly), unless a browser
// is attached or tmux saw activity in them within that time.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "programs/tmux_control.hpp"

namespace sessions {

inline constexpr std::chrono::hours idle_limit{48};
inline constexpr std::chrono::seconds cleanup_period{3600};

// Whether a browser is attached to the tmux session of that name.
using IsAttached = std::function<bool(std::string const&)>;

// Number of records dropped; 0 after any failure (then nothing is written).
boost::asio::awaitable<int> cleanup_invalid_sessions(programs::TmuxControl& tmux);
// Number of sessions ended; `now` is the moment against which ages are measured.
boost::asio::awaitable<int>
cleanup_old_sessions(programs::TmuxControl& tmux, IsAttached const& is_attached,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Before the listener opens: "active" records turn "detached" (number returned), and
// output files that belong to neither a record nor a live tmux session are removed.
boost::asio::awaitable<int> recover_after_start(programs::TmuxControl& tmux);
// Runs both clean-ups every `period` until cancelled.
boost::asio::awaitable<void> periodic_cleanup_task(programs::TmuxControl& tmux, IsAttached is_attached,
                                                   std::chrono::seconds period = cleanup_period);

}  // namespace sessions
