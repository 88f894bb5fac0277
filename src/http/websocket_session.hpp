// A WebSocket after its upgrade, generic over the stream below it (TCP or TLS): the
// accepted socket as handlers see it (http::WebSocket), and the run of the route's handler
// on it. Compiled apart for each stream kind (plain_websocket.cpp, tls_websocket.cpp), as
// the requests before the upgrade are (connection_stages.hpp).
#pragma once

#include <deque>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>

#include "common/logging.hpp"
#include "http/connection.hpp"
#include "http/request_stages.hpp"
#include "http/websocket.hpp"

namespace http::stages {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::awaitable;

// A WebSocket whose sends take turns: Beast allows one write in flight, and output of a
// read task, start frames of a handler and the final close may all want to write.
template <class Stream>
class BeastWebSocket final : public WebSocket, public std::enable_shared_from_this<BeastWebSocket<Stream>> {
public:
    BeastWebSocket(websocket::stream<Stream> stream, std::uint64_t id) : stream_(std::move(stream)), id_(id) { }

    std::uint64_t client_id() const override { return id_; }
    bool is_open() const override { return open_; }

    awaitable<bool> send_text(std::string text) override { co_return co_await send(std::move(text), false); }
    awaitable<bool> send_binary(std::string bytes) override { co_return co_await send(std::move(bytes), true); }

    awaitable<Frame> receive() override
    {
        beast::flat_buffer buffer;
        auto [ec, size] = co_await stream_.async_read(buffer, as_result);
        if (ec == websocket::error::closed) {
            open_ = false;
            co_return Frame{Frame::Kind::closed, {}, {}};
        }
        if (ec) {
            open_ = false;
            co_return Frame{Frame::Kind::failed, ec.message(), ec};
        }
        auto kind = stream_.got_text() ? Frame::Kind::text : Frame::Kind::binary;
        co_return Frame{kind, beast::buffers_to_string(buffer.data()), {}};
    }

    auto executor() { return stream_.get_executor(); }

    // Sends a close frame after any send in progress; errors mean it is gone anyway.
    awaitable<void> close(websocket::close_code code = websocket::close_code::normal)
    {
        co_await take_turn();
        if (open_) {
            open_ = false;
            co_await stream_.async_close(code, as_result);
        }
        give_turn();
    }

private:
    awaitable<bool> send(std::string data, bool binary)
    {
        co_await take_turn();
        bool sent = false;
        if (open_) {
            stream_.binary(binary);
            auto [ec, size] = co_await stream_.async_write(asio::buffer(data), as_result);
            if (ec) open_ = false;
            sent = !ec;
        }
        give_turn();
        co_return sent;
    }

    awaitable<void> take_turn()
    {
        while (writing_) {
            asio::steady_timer turn(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            waiting_.push_back(&turn);
            co_await turn.async_wait(as_result);
            std::erase(waiting_, &turn);
        }
        writing_ = true;
    }

    void give_turn()
    {
        writing_ = false;
        if (!waiting_.empty()) waiting_.front()->cancel();
    }

    websocket::stream<Stream> stream_;
    std::uint64_t id_;
    bool open_ = true;
    bool writing_ = false;
    std::deque<asio::steady_timer*> waiting_;
};

// Accepts the upgrade and runs the route's handler on the socket; the server can close it
// when its guard no longer lets the opening request through.
template <class Stream>
awaitable<void> serve_socket(Server::State& server, Stream stream, bhttp::request<bhttp::empty_body> upgrade,
                             SocketRoute const& route, Request request)
{
    websocket::stream<Stream> ws(std::move(stream));
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(max_websocket_message);
    auto [ec] = co_await ws.async_accept(upgrade, as_result);
    log_access(request.peer, request.method, request.path, ec ? 400 : 101, upgrade.version());
    if (ec) co_return;
    auto socket = std::make_shared<BeastWebSocket<Stream>>(std::move(ws), next_client_id());
    auto const id = socket->client_id();
    auto close = [weak = std::weak_ptr<BeastWebSocket<Stream>>(socket)] {
        auto open = weak.lock();
        if (!open) return;
        // The coroutine holds the socket until its close frame is out.
        asio::co_spawn(
            open->executor(),
            [open]() -> awaitable<void> { co_await open->close(websocket::close_code::policy_error); }, asio::detached);
    };
    // The entry leaves the table before this frame ends, so it may point at the request.
    auto still_allowed = [&route, &request] { return !route.guard || !route.guard(request); };
    server.open_sockets[id] = {std::move(close), std::move(still_allowed)};
    try {
        co_await route.handler(socket, request);
    } catch (std::exception const& e) {
        common::logger("pelmora").error("WebSocket handler failed: {}", e.what());
    }
    server.open_sockets.erase(id);
    co_await socket->close();
}

}  // namespace http::stages
