// Every route of the service, assembled from the subsystems over the objects main owns.
#pragma once

#include <filesystem>

#include "access/download_tickets.hpp"
#include "http/router.hpp"
#include "remote/remote_config_store.hpp"
#include "terminals/terminal_sessions.hpp"

namespace app {

// The routes of every subsystem, in the order in which they are matched. `ui_dir` holds the
// front end (<install>/ui).
void add_all_routes(http::Router& router, std::filesystem::path const& ui_dir,
                    terminals::TerminalSessions& terminal_sessions, access_control::DownloadTickets& download_tickets,
                    remote::SSHConfigManager& remote_configs);

}  // namespace app
