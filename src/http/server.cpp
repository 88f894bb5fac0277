#include "http/server.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/detect_ssl.hpp>

#include "common/logging.hpp"
#include "http/connection.hpp"
#include "http/request_stages.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {

// After EMFILE/ENFILE the listener waits instead of retrying at once (the error repeats
// until a descriptor is freed).
constexpr auto accept_pause = std::chrono::milliseconds(100);

RateLimitedWarning accept_failures("accept failed");
RateLimitedWarning refused_connections("connection limit reached and no idle connection to close, connection refused");

// Marks a descriptor close-on-exec: Asio accepts without SOCK_CLOEXEC.
void keep_from_children(int fd)
{
    int const flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Closes the idle connections beyond their address's share once their grace is over, also
// when no further connection arrives.
awaitable<void> sweep_connections(ConnectionTable& connections, std::chrono::steady_clock::time_point due,
                                  std::shared_ptr<bool> sweeping)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::optional next = due; next; next = connections.sweep()) {
        timer.expires_at(*next);
        co_await timer.async_wait(as_result);
    }
    *sweeping = false;
}

awaitable<void> serve_connection(Server::State& server, tcp::socket socket, std::unique_ptr<ConnectionTable::Slot> slot)
{
    std::string peer;
    {
        boost::system::error_code ec;
        auto endpoint = socket.remote_endpoint(ec);
        if (!ec) peer = address_of(endpoint) + ":" + std::to_string(endpoint.port());
        // A keystroke's echo is one small write: Nagle's algorithm would hold it until the
        // browser acknowledged the previous one (up to its 40 ms delayed ACK), as it would
        // the first answer after TLS 1.3's session tickets.
        socket.set_option(tcp::no_delay(true), ec);
    }
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    auto const tls = server.tls;  // a reload leaves this connection the context it began with
    if (!tls) {
        co_await serve_plain_requests(server, stream, buffer, peer, *slot);
        co_return;
    }
    // The first bytes tell a TLS ClientHello from a plain request.
    stream.expires_after(first_header_timeout);
    auto [detect_error, is_tls] = co_await beast::async_detect_ssl(stream, buffer, as_result);
    if (detect_error) co_return;
    if (!is_tls) {
        co_await redirect_to_tls(stream, buffer, peer);
        co_return;
    }
    co_await serve_tls_requests(server, std::move(stream), buffer, peer, *slot, tls);
}

// The TLS 1.2 suites of Mozilla's "intermediate" profile: forward secrecy and AEAD only,
// no CBC. TLS 1.3 has only such suites.
constexpr char const* tls12_ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                                      "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

// A private key that the group or others may read is no longer private to this service.
void warn_if_key_readable_by_others(std::filesystem::path const& key)
{
    struct stat info { };
    if (::stat(key.c_str(), &info) != 0 || (info.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
    common::logger("pelmora").warn("TLS 私钥文件可被其他用户读取 (权限 {:04o})，应只允许所有者读取: {}",
                                   info.st_mode & 07777, key.string());
}

// Modern defaults only: TLS 1.2 and 1.3, no compression, no renegotiation.
std::shared_ptr<asio::ssl::context> make_tls_context(TlsFiles const& files)
{
    try {
        auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1 | asio::ssl::context::no_compression |
                             asio::ssl::context::single_dh_use);
        SSL_CTX_set_options(context->native_handle(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
        SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
        if (SSL_CTX_set_cipher_list(context->native_handle(), tls12_ciphers) != 1)
            throw std::runtime_error("TLS 1.2 cipher list refused by OpenSSL");
        context->use_certificate_chain_file(files.certificate.string());
        context->use_private_key_file(files.key.string(), asio::ssl::context::pem);
        warn_if_key_readable_by_others(files.key);
        return context;
    } catch (boost::system::system_error const& e) {
        throw std::runtime_error("TLS certificate " + files.certificate.string() + " or key " + files.key.string() +
                                 " cannot be used: " + e.what());
    }
}

}  // namespace

std::uint64_t next_client_id()
{
    static std::uint64_t counter = 0x7f0000000000;
    return ++counter;
}

Server::Server(Router const& router, std::optional<TlsFiles> tls, ConnectionLimits limits)
    : state_(std::make_unique<State>(State{router, ConnectionTable(limits), {}, tls, {}}))
{
    if (tls) state_->tls = make_tls_context(*tls);
}

void Server::reload_certificate()
{
    if (state_->tls_files) state_->tls = make_tls_context(*state_->tls_files);
}

bool Server::speaks_tls() const { return state_->tls != nullptr; }

Server::~Server() = default;

void Server::end_sockets_no_longer_allowed()
{
    std::vector<std::function<void()>> closers;  // closing ends handlers, which leave the table
    for (auto& [id, open] : state_->open_sockets)
        if (!open.still_allowed()) closers.push_back(open.close);
    for (auto& close : closers) close();
}

awaitable<void> Server::serve(tcp::acceptor& acceptor)
{
    auto executor = co_await asio::this_coro::executor;
    keep_from_children(acceptor.native_handle());
    auto const sweeping = std::make_shared<bool>(false);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(as_result);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            accept_failures.note(ec.message());
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
                asio::steady_timer pause(executor, accept_pause);
                co_await pause.async_wait(as_result);
            }
            continue;
        }
        keep_from_children(socket.native_handle());
        boost::system::error_code endpoint_error;
        auto const endpoint = socket.remote_endpoint(endpoint_error);
        auto const address = endpoint_error ? std::string() : address_of(endpoint);
        auto slot = state_->connections.admit(address, socket.native_handle());
        if (!slot) {
            refused_connections.note(address + ", " + std::to_string(state_->connections.size()) + " open");
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        if (!*sweeping) {
            if (auto due = state_->connections.sweep()) {
                *sweeping = true;
                asio::co_spawn(executor, sweep_connections(state_->connections, *due, sweeping), asio::detached);
            }
        }
        asio::co_spawn(executor, serve_connection(*state_, std::move(socket), std::move(slot)),
                       [](std::exception_ptr const& failure) {
                           if (!failure) return;
                           try {
                               std::rethrow_exception(failure);
                           } catch (std::exception const& e) {
                               common::server_log().error("connection ended by a failure: {}", e.what());
                           }
                       });
    }
}

}  // namespace http
