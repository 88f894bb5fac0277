// The server's state shared by its connections, and the entry points of one connection.
// The stages of a connection and its WebSocket are generic over the stream
// (connection_stages.hpp, websocket_session.hpp) and compiled once for plain TCP
// (plain_connection.cpp, plain_websocket.cpp) and once for TLS (tls_connection.cpp,
// tls_websocket.cpp), which the build compiles side by side.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "common/logging.hpp"
#include "http/connection_table.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace http {

struct Server::State {
    Router const& router;
    ConnectionTable connections;
    // Set when the port speaks TLS; replaced whole when the certificate is loaded again.
    std::shared_ptr<boost::asio::ssl::context> tls;
    std::optional<TlsFiles> tls_files;
    // Every open WebSocket by client id: how to close it, and whether its route's guard
    // still lets its opening request through.
    struct OpenSocket {
        std::function<void()> close;
        std::function<bool()> still_allowed;
    };
    std::map<std::uint64_t, OpenSocket> open_sockets;
};

// Expected failures of an asynchronous step come back as values.
inline constexpr auto as_result = boost::asio::as_tuple(boost::asio::use_awaitable);

// A new connection must send its first request header soon; a kept-alive one may idle longer.
inline constexpr auto first_header_timeout = std::chrono::seconds(10);
inline constexpr auto idle_connection_timeout = std::chrono::seconds(120);
inline constexpr std::size_t header_limit = 16 * 1024;

// One warning per kind per interval, with the number of times it happened meanwhile.
class RateLimitedWarning {
public:
    explicit RateLimitedWarning(char const* text) : text_(text) { }
    void note(std::string const& detail)
    {
        ++count_;
        auto const now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::seconds(10)) return;
        last_ = now;
        common::server_log().warn("{}: {} ({} times)", text_, detail, count_);
        count_ = 0;
    }

private:
    char const* text_;
    std::chrono::steady_clock::time_point last_{};
    unsigned long count_ = 0;
};

// A new WebSocket's id, unique among the open connections of this process.
std::uint64_t next_client_id();

// The requests of a plain connection until it ends. `buffer` holds what was read ahead.
boost::asio::awaitable<void> serve_plain_requests(Server::State& server, boost::beast::tcp_stream& stream,
                                                  boost::beast::flat_buffer& buffer, std::string const& peer,
                                                  ConnectionTable::Slot& slot);

// A plain request on a port that speaks TLS: sent on to https on the address and port the
// connection was accepted on (never to the host the request names).
boost::asio::awaitable<void> redirect_to_tls(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                             std::string const& peer);

// The TLS handshake (its ClientHello is in `buffer`), then the requests over TLS until the
// connection ends. `context` is the one the connection began with.
boost::asio::awaitable<void> serve_tls_requests(Server::State& server, boost::beast::tcp_stream stream,
                                                boost::beast::flat_buffer& buffer, std::string const& peer,
                                                ConnectionTable::Slot& slot,
                                                std::shared_ptr<boost::asio::ssl::context> context);

}  // namespace http
