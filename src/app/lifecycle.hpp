// Start-up and shutdown hooks of the service, run on the event loop: the start-up hook
// before the first request is served, the shutdown hook once the server stops.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/background_task.hpp"
#include "terminals/terminal_sessions.hpp"

namespace app {

struct Lifecycle {
    terminals::TerminalSessions& terminal_sessions;
    common::BackgroundTask cleanup_task;
    common::BackgroundTask output_watch;       // wakes the output streams and keeps output files bounded
    common::BackgroundTask dead_server_watch;  // hangs up the shells a dead tmux server left

    boost::asio::awaitable<void> startup();
    boost::asio::awaitable<void> shutdown();
};

}  // namespace app
