// Pelmora's entry point: read the environment, prepare the data directory, configure
// logging, assemble the routes, open the listening socket and serve until SIGINT/SIGTERM.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "access/device_cookie.hpp"
#include "access/jwt_secret.hpp"
#include "app/environment.hpp"
#include "app/lifecycle.hpp"
#include "app/listener.hpp"
#include "app/routes.hpp"
#include "app/tmux_folder.hpp"
#include "common/file_descriptor.hpp"
#include "common/json_file.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "http/server.hpp"
#include "personalisation/theme_store.hpp"
#include "programs/tmux_control.hpp"
#include "remote/remote_config_store.hpp"
#include "remote/ssh_crypto.hpp"
#include "terminals/output_files.hpp"

namespace asio = boost::asio;

namespace {

// Every descriptor the hard limit allows: each connection and terminal costs some.
void raise_descriptor_limit()
{
    rlimit limit{};
    // Raises the soft limit to the hard one, which needs no privilege: 1024 of 4096 becomes 4096.
    // If either call fails, the service simply runs on with the limit it has.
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
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. Without
    // O_TRUNC, the content of an existing file is kept.
    common::FileDescriptor const file{
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (!file) throw std::runtime_error("cannot open the " + what + " " + path.string() + ": " + std::strerror(errno));
    struct stat info { };
    // Checked on the open descriptor and not on the path, so the file examined is the very file
    // that was opened.
    bool const trusted = ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
    // The mode given to open() counts only for a new file; an older one may still have wider
    // permissions.
    if (trusted) ::fchmod(file.get(), 0600);
    if (!trusted) throw std::runtime_error("the " + what + " " + path.string() + " belongs to another user");
}

// The start-up steps on the data directory, logging and tmux; makes `cipher`, the one cipher
// of the saved connections' secrets. False once it has said why the service cannot start.
bool prepare_start(app::Environment const& environment, std::optional<remote::SSHConfigEncryption>& cipher)
{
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
        return false;
    }
    return true;
}

// The server over `router`, speaking TLS when the environment names a certificate and key.
// False once it has said why the service cannot start.
bool make_server(std::optional<http::Server>& server, http::Router const& router, app::Environment const& environment)
{
    std::optional<http::TlsFiles> tls;
    if (!environment.tls_certificate.empty() || !environment.tls_key.empty()) {
        if (environment.tls_certificate.empty() || environment.tls_key.empty()) {
            std::cerr << "Pelmora cannot start: VORN_TLS_CERT and VORN_TLS_KEY must be set together" << std::endl;
            return false;
        }
        tls = http::TlsFiles{environment.tls_certificate, environment.tls_key};
    }
    try {
        server.emplace(router, tls);
    } catch (std::exception const& e) {
        std::cerr << "Pelmora cannot start: " << e.what() << std::endl;
        return false;
    }
    return true;
}

void log_banner(long long port, http::Server const& server, app::Environment const& environment)
{
    auto& log = common::logger("pelmora");
    std::string const rule(60, '=');
    log.info(rule);
    log.info("启动 Pelmora 服务...");
    log.info("监听端口: {}", port);
    if (server.speaks_tls()) log.info("HTTPS 已启用，证书: {}", environment.tls_certificate);
    log.info(rule);
}

// SIGHUP (log rotation by the system, a renewed certificate) keeps the service running: the
// log file is opened again and the certificate read again. Waits for the next one after each.
void reload_on_hangup(asio::signal_set& hangups, http::Server& server, std::string const& certificate)
{
    hangups.async_wait([&hangups, &server, &certificate](boost::system::error_code ec, int) {
        if (ec) return;
        auto& log = common::logger("pelmora");
        common::reopen_log_file();
        log.info("收到 SIGHUP：已重新打开日志文件");
        if (server.speaks_tls()) {
            try {
                server.reload_certificate();
                log.info("已重新加载 TLS 证书: {}", certificate);
            } catch (std::exception const& e) {
                log.error("重新加载 TLS 证书失败，继续使用原证书: {}", e.what());
            }
        }
        reload_on_hangup(hangups, server, certificate);
    });
}

// Requests are served only once the start-up hook has finished, unless the service is
// already stopping by then.
asio::awaitable<void> start_and_serve(app::Lifecycle& lifecycle, http::Server& server,
                                      asio::ip::tcp::acceptor& acceptor, bool const& stopping)
{
    common::server_log().info("Waiting for application startup.");
    co_await lifecycle.startup();
    common::server_log().info("Application startup complete.");
    if (!stopping) co_await server.serve(acceptor);
}

int run_service()
{
    std::signal(SIGPIPE, SIG_IGN);
    auto environment = app::Environment::read();
    common::set_data_dir(environment.data_dir);

    raise_descriptor_limit();

    std::optional<remote::SSHConfigEncryption> cipher;
    if (!prepare_start(environment, cipher)) return 1;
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
        app::add_all_routes(router, environment.install_dir / "ui", terminal_sessions, download_tickets,
                            remote_configs);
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

    std::optional<http::Server> maybe_server;
    if (!make_server(maybe_server, router, environment)) return 1;
    auto& server = *maybe_server;
    access_control::set_device_cookies_secure(server.speaks_tls());
    log_banner(port, server, environment);

    auto acceptor = app::open_listener(loop, port);
    if (!acceptor) {
        common::flush_logs();
        return 1;
    }

    access_control::on_tokens_revoked([&server] { server.end_sockets_no_longer_allowed(); });

    app::Lifecycle lifecycle{terminal_sessions, {}, {}, {}};
    bool stopping = false;
    asio::signal_set hangups(loop, SIGHUP);
    reload_on_hangup(hangups, server, environment.tls_certificate);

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

    asio::co_spawn(loop, start_and_serve(lifecycle, server, *acceptor, stopping), asio::detached);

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
