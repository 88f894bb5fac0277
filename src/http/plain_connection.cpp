#include <boost/beast/core/tcp_stream.hpp>

#include "http/connection_stages.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

asio::awaitable<void> serve_plain_requests(Server::State& server, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                           std::string const& peer, ConnectionTable::Slot& slot)
{
    stages::Connection<beast::tcp_stream> connection(server, stream, buffer, peer, slot);
    co_await connection.run();
}

namespace {

// "address:port" as a URL writes it: an IPv6 address in brackets, its zone escaped.
std::string authority_of(asio::ip::tcp::endpoint const& endpoint)
{
    auto address = address_of(endpoint);
    if (address.find(':') != std::string::npos) {
        if (auto zone = address.find('%'); zone != std::string::npos) address.insert(zone + 1, "25");
        address = "[" + address + "]";
    }
    return address + ":" + std::to_string(endpoint.port());
}

}  // namespace

asio::awaitable<void> redirect_to_tls(beast::tcp_stream& stream, beast::flat_buffer& buffer, std::string const& peer)
{
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(header_limit);
    auto [ec, size] = co_await bhttp::async_read_header(stream, buffer, parser, as_result);
    if (ec) co_return;
    boost::system::error_code endpoint_error;
    auto const accepted_on = stream.socket().local_endpoint(endpoint_error);
    if (endpoint_error) co_return;
    auto const& header = parser.get();
    // Only a path: a target in absolute form names a host too.
    auto target = std::string(header.target());
    if (!target.starts_with('/')) target = "/";
    Answer answer = Answer::bytes({}, "text/plain; charset=utf-8", 308);
    answer.headers.emplace_back("Location", "https://" + authority_of(accepted_on) + target);
    log_access(peer, header.method(), target.substr(0, target.find('?')), 308, header.version());
    co_await stages::write_answer(stream, answer, header.version(), false, false);
    co_await stages::lingering_close(stream);
}

}  // namespace http
