#include <boost/beast/ssl.hpp>

#include "http/connection_stages.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

RateLimitedWarning tls_failures("TLS handshake failed");

}  // namespace

asio::awaitable<void> serve_tls_requests(Server::State& server, beast::tcp_stream stream, beast::flat_buffer& buffer,
                                         std::string const& peer, ConnectionTable::Slot& slot,
                                         std::shared_ptr<asio::ssl::context> context)
{
    beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *context);
    auto [handshake_error, used] =
        co_await secure.async_handshake(asio::ssl::stream_base::server, buffer.data(), as_result);
    if (handshake_error) {
        tls_failures.note(peer + ": " + handshake_error.message());
        co_return;
    }
    buffer.consume(used);
    stages::Connection<beast::ssl_stream<beast::tcp_stream>> connection(server, secure, buffer, peer, slot);
    co_await connection.run();
}

}  // namespace http
