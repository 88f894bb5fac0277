#include "terminal_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <boost/beast/websocket.hpp>

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view session_id_prefix = "session_id:";
}  // namespace

TerminalClient::TerminalClient(asio::any_io_executor executor) : stream_(executor), wake_(executor) {}

awaitable<std::shared_ptr<TerminalClient>> TerminalClient::open(int port, std::string_view target)
{
    auto client = std::make_shared<TerminalClient>(co_await asio::this_coro::executor);
    client->opened_at = Clock::now();
    tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    auto& tcp_layer = beast::get_lowest_layer(client->stream_);
    tcp_layer.expires_after(std::chrono::seconds(20));
    co_await tcp_layer.async_connect(server, asio::use_awaitable);
    // Keystrokes are single bytes: Nagle must not hold them back on the client's side.
    tcp_layer.socket().set_option(tcp::no_delay(true));
    client->stream_.read_message_max(256 * 1024 * 1024);
    std::string const host = "127.0.0.1:" + std::to_string(port);
    co_await client->stream_.async_handshake(host, target, asio::use_awaitable);
    tcp_layer.expires_never();
    auto reader = [client]() { return client->read_loop(); };
    asio::co_spawn(co_await asio::this_coro::executor, reader, asio::detached);
    co_return client;
}

awaitable<void> TerminalClient::read_loop()
{
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, size] = co_await stream_.async_read(buffer, as_result);
        auto const now = Clock::now();
        if (ec) break;
        if (stream_.got_text()) {
            auto text = beast::buffers_to_string(buffer.data());
            if (text.starts_with(session_id_prefix)) {
                session_id_at = now;
                session_name = text.substr(session_id_prefix.size());
            }
            texts.push_back(std::move(text));
        } else {
            if (!first_output_at) first_output_at = now;
            last_output_at = now;
            output_total += buffer.size();
            output += beast::buffers_to_string(buffer.data());
        }
        buffer.consume(buffer.size());
        wake_.cancel();
    }
    ended = true;
    wake_.cancel();
}

awaitable<void> TerminalClient::send_text(std::string_view text)
{
    stream_.text(true);
    co_await stream_.async_write(asio::buffer(text), asio::use_awaitable);
}

awaitable<void> TerminalClient::close()
{
    if (ended) co_return;
    stream_.text(true);
    std::string_view const close_request = "close_terminal";
    co_await stream_.async_write(asio::buffer(close_request), as_result);
    co_await stream_.async_close(websocket::close_code::normal, as_result);
    co_await wait_for(Goal::ended, {}, std::chrono::seconds(5), false);
}

awaitable<bool> TerminalClient::wait_for_session_id(std::chrono::milliseconds limit)
{
    co_return co_await wait_for(Goal::session_id, {}, limit, false);
}

awaitable<bool> TerminalClient::wait_for_first_output(std::chrono::milliseconds limit)
{
    co_return co_await wait_for(Goal::first_output, {}, limit, false);
}

awaitable<bool> TerminalClient::wait_for_output(std::string_view text, std::chrono::milliseconds limit, bool trim)
{
    co_return co_await wait_for(Goal::text, text, limit, trim);
}

bool TerminalClient::reached(Goal goal, std::string_view text, bool trim)
{
    switch (goal) {
    case Goal::session_id: return session_id_at.has_value();
    case Goal::first_output: return first_output_at.has_value();
    case Goal::ended: return ended;
    case Goal::text: break;
    }
    bool const found = output.find(text) != std::string::npos;
    if (trim && output.size() > 4 * text.size()) output.erase(0, output.size() - text.size());
    return found;
}

awaitable<bool> TerminalClient::wait_for(Goal goal, std::string_view text, std::chrono::milliseconds limit, bool trim)
{
    auto const deadline = Clock::now() + limit;
    for (;;) {
        if (reached(goal, text, trim)) co_return true;
        if (ended || Clock::now() >= deadline) co_return false;
        wake_.expires_at(deadline);
        co_await wake_.async_wait(as_result);
    }
}

awaitable<void> TerminalClient::wait_for_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit)
{
    auto const deadline = Clock::now() + limit;
    auto seen = output_total;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (Clock::now() < deadline) {
        pause.expires_after(quiet);
        co_await pause.async_wait(as_result);
        if (output_total == seen) co_return;
        seen = output_total;
    }
}

awaitable<bool> delete_session(int port, std::string const& token, std::string const& name)
{
    namespace bhttp = beast::http;
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_after(std::chrono::seconds(20));
    tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    co_await stream.async_connect(server, asio::use_awaitable);
    bhttp::request<bhttp::empty_body> request(bhttp::verb::delete_, "/api/sessions/" + name, 11);
    request.set(bhttp::field::host, "127.0.0.1");
    request.set(bhttp::field::authorization, "Bearer " + token);
    co_await bhttp::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
    co_await bhttp::async_read(stream, buffer, response, asio::use_awaitable);
    bool const deleted =
        response.result() == bhttp::status::ok && nlohmann::json::parse(response.body()).value("success", false);
    co_return deleted;
}

awaitable<void> pause(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(as_result);
}

}  // namespace bench
