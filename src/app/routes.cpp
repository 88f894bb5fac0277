#include "app/routes.hpp"

#include "access/auth_routes.hpp"
#include "access/guards.hpp"
#include "app/pages.hpp"
#include "backup/backup_routes.hpp"
#include "files/account_folders.hpp"
#include "files/file_routes.hpp"
#include "files/sftp_folders.hpp"
#include "http/static_files.hpp"
#include "personalisation/custom_command_routes.hpp"
#include "personalisation/theme_routes.hpp"
#include "remote/port_forwards.hpp"
#include "remote/remote_config_routes.hpp"
#include "remote/remote_terminal_endpoint.hpp"
#include "terminals/session_routes.hpp"
#include "terminals/terminal_endpoints.hpp"

namespace app {

void add_all_routes(http::Router& router, std::filesystem::path const& ui_dir,
                    terminals::TerminalSessions& terminal_sessions, access_control::DownloadTickets& download_tickets,
                    remote::SSHConfigManager& remote_configs)
{
    using access_control::GuardedModule;
    personalisation::add_theme_routes(router, access_control::verify_token(GuardedModule::theme));
    personalisation::add_custom_command_routes(router, access_control::verify_token(GuardedModule::custom_commands));
    remote::add_remote_config_routes(
        router, remote_configs, access_control::verify_token(GuardedModule::remote_configs), &terminal_sessions.tmux);
    remote::add_port_forward_routes(router, terminal_sessions.tmux, remote_configs,
                                    access_control::verify_token(GuardedModule::remote_configs));
    backup::add_backup_routes(router, remote_configs.cipher());
    http::add_static_files(router, "/assets", ui_dir / "assets");
    add_page_routes(router, ui_dir);
    access_control::add_auth_routes(router);
    remote::add_connection_test_routes(router, remote_configs, access_control::verify_token_for_api());
    terminals::add_session_routes(router, terminal_sessions, access_control::verify_token_for_api());
    files::DownloadAccess const downloads{access_control::download_guard(download_tickets),
                                          access_control::ticket_issuer(download_tickets)};
    files::add_file_routes(router, files::account_file_routes(terminal_sessions.tmux),
                           access_control::verify_token_for_api(), downloads);
    files::add_file_routes(router, files::sftp_file_routes(remote_configs), access_control::verify_token_for_api(),
                           downloads);
    terminals::add_local_terminal_sockets(router, terminal_sessions, access_control::terminal_socket_guard());
    terminals::add_resume_socket(router, terminal_sessions, access_control::terminal_socket_guard());
    remote::add_remote_terminal_socket(router, terminal_sessions, remote_configs,
                                       access_control::terminal_socket_guard());
}

}  // namespace app
