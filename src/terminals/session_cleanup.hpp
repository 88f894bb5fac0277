// Clean-ups of the session records: records whose tmux session has vanished are dropped
// (at start-up, hourly and before each session list); sessions idle for more than 48 hours
// are killed with their output file (hourly).
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "programs/tmux_control.hpp"

namespace sessions {

inline constexpr std::chrono::hours idle_limit{48};
inline constexpr std::chrono::seconds cleanup_period{3600};

// Number of records dropped; 0 after any failure (then nothing is written).
boost::asio::awaitable<int> cleanup_invalid_sessions(programs::TmuxControl& tmux);
// Number of sessions ended; `now` is the moment against which ages are measured.
boost::asio::awaitable<int> cleanup_old_sessions(programs::TmuxControl& tmux,
                                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Runs both every `period` until cancelled.
boost::asio::awaitable<void> periodic_cleanup_task(programs::TmuxControl& tmux,
                                                   std::chrono::seconds period = cleanup_period);

}  // namespace sessions
