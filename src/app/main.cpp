// Pelmora's entry point: read the environment, prepare the data directory, configure
// logging, assemble the routes, open the listening socket and serve until SIGINT/SIGTERM.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "access/auth_routes.hpp"
#include "access/device_cookie.hpp"
#include "access/guards.hpp"
#include "access/jwt_secret.hpp"
#include "app/environment.hpp"
#include "app/lifecycle.hpp"
#include "app/listener.hpp"
#include "app/pages.hpp"
#include "app/tmux_folder.hpp"
#include "backup/backup_routes.hpp"
#include "common/file_descriptor.hpp"
#include "common/json_file.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "files/account_folders.hpp"
#include "files/file_routes.hpp"
#include "files/sftp_folders.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"
#include "personalisation/custom_command_routes.hpp"
#include "personalisation/theme_routes.hpp"
#include "personalisation/theme_store.hpp"
#include "programs/tmux_control.hpp"
#include "remote/port_forwards.hpp"
#include "remote/remote_config_routes.hpp"
#include "remote/remote_config_store.hpp"
#include "remote/remote_terminal_endpoint.hpp"
#include "remote/ssh_crypto.hpp"
#include "terminals/output_files.hpp"
#include "terminals/session_routes.hpp"
#include "terminals/terminal_endpoints.hpp"

namespace asio = boost::asio;

namespace {

// The routes of every subsystem, in the order in which they are matched.
void assemble_routes(http::Router& router, std::filesystem::path const& ui_dir,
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
    app::add_page_routes(router, ui_dir);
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

// Every descriptor the hard limit allows: each connection and terminal costs some.
void raise_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The log is the service's own file: private, and never opened through a planted link.
// Creates the file (0600) or makes an existing one private; refuses one that belongs to
// another user or is not a regular file.
void prepare_private_file(std::filesystem::path const& path, std::string const& what)
{
    common::FileDescriptor const file{
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (!file) throw std::runtime_error("cannot open the " + what + " " + path.string() + ": " + std::strerror(errno));
    struct stat info { };
    bool const trusted = ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
    if (trusted) ::fchmod(file.get(), 0600);
    if (!trusted) throw std::runtime_error("the " + what + " " + path.string() + " belongs to another user");
}

int run_service()
{
    std::signal(SIGPIPE, SIG_IGN);
    auto environment = app::Environment::read();
    common::set_data_dir(environment.data_dir);

    raise_descriptor_limit();

    // The one cipher of the saved connections' secrets; made among the start-up steps below.
    std::optional<remote::SSHConfigEncryption> cipher;
    try {
        personalisation::ensure_background_dir();
        common::ensure_private_folder(common::outputs_dir());
        cipher.emplace();
        prepare_private_file(environment.data_dir / "pelmora.log", "log file");
        // ssh and libssh append host keys to it; they would create it world-readable.
        prepare_private_file(common::data_file("pelmora_known_hosts"), "known hosts file");
        common::configure_logging(environment.data_dir / "pelmora.log");
        // Before any tmux client starts: they all find the server through TMUX_TMPDIR.
        auto const tmux_folder = app::prepare_tmux_folder();
        if (tmux_folder.others_can_write)
            common::logger("pelmora").warn(
                "⚠️ TMUX_TMPDIR {} 可被其他用户写入：其他账户可抢先建立 "
                "tmux-0，使终端无法打开；请改用只有 root 可写的文件夹",
                tmux_folder.path.string());
        if (tmux_folder.earlier_server)
            common::logger("pelmora").info("沿用 {} 中仍在运行的 tmux 服务器", app::earlier_tmux_folder);
    } catch (std::exception const& e) {
        std::cerr << "Pelmora cannot start: " << e.what() << std::endl;
        return 1;
    }
    auto& log = common::logger("pelmora");
    remote::SSHConfigManager remote_configs(*cipher);

    asio::io_context loop(1);
    programs::TmuxControl tmux(loop.get_executor());
    terminals::OutputFiles outputs(loop.get_executor(), common::outputs_dir(), environment.output_file_limit);
    terminals::TerminalSessions terminal_sessions(tmux, outputs, environment.max_terminals);
    terminal_sessions.reveal_remote_config = [&cipher](common::Json const& config) {
        return remote::decrypt_remote_config(*cipher, config);
    };
    access_control::DownloadTickets download_tickets;
    http::Router router;
    try {
        assemble_routes(router, environment.install_dir / "ui", terminal_sessions, download_tickets, remote_configs);
    } catch (std::exception const& e) {
        std::cerr << "RuntimeError: " << e.what() << std::endl;
        return 1;
    }

    long long port = 0;
    try {
        port = app::parse_port(environment.port_text);
    } catch (std::exception const& e) {
        std::cerr << "ValueError: " << e.what() << std::endl;
        return 1;
    }

    std::optional<http::TlsFiles> tls;
    if (!environment.tls_certificate.empty() || !environment.tls_key.empty()) {
        if (environment.tls_certificate.empty() || environment.tls_key.empty()) {
            std::cerr << "Pelmora cannot start: VORN_TLS_CERT and VORN_TLS_KEY must be set together" << std::endl;
            return 1;
        }
        tls = http::TlsFiles{environment.tls_certificate, environment.tls_key};
    }
    std::optional<http::Server> maybe_server;
    try {
        maybe_server.emplace(router, tls);
    } catch (std::exception const& e) {
        std::cerr << "Pelmora cannot start: " << e.what() << std::endl;
        return 1;
    }
    auto& server = *maybe_server;
    access_control::set_device_cookies_secure(server.speaks_tls());

    std::string const rule(60, '=');
    log.info(rule);
    log.info("启动 Pelmora 服务...");
    log.info("监听端口: {}", port);
    if (server.speaks_tls()) log.info("HTTPS 已启用，证书: {}", environment.tls_certificate);
    log.info(rule);

    auto acceptor = app::open_listener(loop, port);
    if (!acceptor) {
        common::flush_logs();
        return 1;
    }

    access_control::on_tokens_revoked([&server] { server.end_sockets_no_longer_allowed(); });

    app::Lifecycle lifecycle{terminal_sessions, {}, {}, {}};
    bool stopping = false;
    // SIGHUP (log rotation by the system, a renewed certificate) keeps the service running.
    asio::signal_set hangups(loop, SIGHUP);
    std::function<void(boost::system::error_code, int)> on_hangup = [&](boost::system::error_code ec, int) {
        if (ec) return;
        common::reopen_log_file();
        log.info("收到 SIGHUP：已重新打开日志文件");
        if (server.speaks_tls()) {
            try {
                server.reload_certificate();
                log.info("已重新加载 TLS 证书: {}", environment.tls_certificate);
            } catch (std::exception const& e) {
                log.error("重新加载 TLS 证书失败，继续使用原证书: {}", e.what());
            }
        }
        hangups.async_wait(on_hangup);
    };
    hangups.async_wait(on_hangup);

    asio::signal_set signals(loop, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code ec, int) {
        if (ec || stopping) return;
        stopping = true;
        common::server_log().info("Shutting down");
        boost::system::error_code ignored;
        acceptor->close(ignored);
        hangups.cancel(ignored);
        asio::co_spawn(loop, lifecycle.shutdown(), [&](std::exception_ptr const&) {
            tmux.stop();
            common::server_log().info("Finished server process");
            loop.stop();
        });
    });

    // Requests are served only once the start-up hook has finished.
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            common::server_log().info("Waiting for application startup.");
            co_await lifecycle.startup();
            common::server_log().info("Application startup complete.");
            if (!stopping) co_await server.serve(*acceptor);
        },
        asio::detached);

    loop.run();
    common::flush_logs();
    return 0;
}

}  // namespace

// A failure that reaches this far ends the service with its reason instead of an abort.
int main()
{
    try {
        return run_service();
    } catch (std::exception const& e) {
        std::cerr << "Pelmora stopped: " << e.what() << std::endl;
        return 1;
    }
}
