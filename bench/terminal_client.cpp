/*
 * Drives a terminal over a WebSocket, plain or TLS, in either of two frame protocols, and sends
 * single HTTP requests to the server's API. open connects and spawns read_loop, which stamps
 * arrival times, collects output and cancels wake_ after each change; the wait_for functions sleep
 * on that timer and check the state again. Reader and waiters share this state without a lock, so
 * they must not run in parallel on several threads. Sends go straight to the socket, one at a
 * time.
 */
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
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {
// Operations awaited with this return the error code as a value, where plain use_awaitable throws.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view session_id_prefix = "session_id:";
constexpr std::string_view history_prefix = "restore_history:";
}  // namespace

// No default certificate paths are loaded, so a server's chain must lead to a certificate in this
// file. An unreadable file throws.
TlsContext trusting_only(std::string const& certificate_file)
{
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->load_verify_file(certificate_file);
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

namespace {

// The socket's variant for the connection: TLS when a context is given.
auto make_socket(asio::any_io_executor executor, TlsContext const& tls)
{
    using Plain = websocket::stream<beast::tcp_stream>;
    using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
    using Socket = std::variant<Plain, Secure>;
    if (tls) return Socket(std::in_place_type<Secure>, executor, *tls);
    return Socket(std::in_place_type<Plain>, executor);
}

template <class Socket> awaitable<void> connect(Socket& socket, int port, std::string_view target, Protocol protocol)
{
    tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    auto& tcp_layer = beast::get_lowest_layer(socket);
    // One budget of 20 seconds covers the TCP connect and both handshakes, since the timer is not
    // restarted between them.
    tcp_layer.expires_after(std::chrono::seconds(20));
    co_await tcp_layer.async_connect(server, asio::use_awaitable);
    // Keystrokes are single bytes: Nagle must not hold them back on the client's side.
    tcp_layer.socket().set_option(tcp::no_delay(true));
    // Must be if constexpr: the plain socket's next layer has no async_handshake, so an ordinary
    // if would not compile.
    if constexpr (!std::is_same_v<Socket, websocket::stream<beast::tcp_stream>>)
        co_await socket.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
    // A message above this limit fails the read and ends read_loop; Beast's own default is 16 MiB.
    socket.read_message_max(256 * 1024 * 1024);
    // The decorator edits the upgrade request, so it has to be set before the handshake below.
    if (protocol == Protocol::ttyd) {
        socket.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.set(bhttp::field::sec_websocket_protocol, "tty"); }));
    }
    std::string const host = "127.0.0.1:" + std::to_string(port);
    co_await socket.async_handshake(host, target, asio::use_awaitable);
    // Without this the 20-second deadline would stay armed and break off a long-lived terminal.
    tcp_layer.expires_never();
}

}  // namespace

// socket_ is built from the member tls_, because the parameter has been moved from by then; tls_
// must therefore be declared before socket_ in the class.
TerminalClient::TerminalClient(asio::any_io_executor executor, TlsContext tls, Protocol protocol)
    : tls_(std::move(tls)), protocol_(protocol), socket_(make_socket(executor, tls_)), wake_(executor)
{
}

awaitable<std::shared_ptr<TerminalClient>> TerminalClient::open(int port, std::string_view target, TlsContext tls,
                                                                Protocol protocol)
{
    auto client = std::make_shared<TerminalClient>(co_await asio::this_coro::executor, std::move(tls), protocol);
    // Taken before connecting, so times measured from here include the TCP, TLS and WebSocket
    // handshakes.
    client->opened_at = Clock::now();
    auto connecting =
        std::visit([&](auto& socket) { return connect(socket, port, target, protocol); }, client->socket_);
    co_await std::move(connecting);
    // ttyd starts the terminal's process on the first frame, which gives its size.
    if (protocol == Protocol::ttyd) co_await client->send_frame(R"({"AuthToken":"","columns":80,"rows":24})", false);
    // The captured pointer keeps the client alive until read_loop starts and takes its own, so the
    // reader may outlive the caller's pointer.
    auto reader = [client]() { return client->read_loop(); };
    asio::co_spawn(co_await asio::this_coro::executor, reader, asio::detached);
    co_return client;
}

// Runs until the first read error, a normal close included. It never throws for a failed read; it
// sets ended and wakes the waiter instead.
awaitable<void> TerminalClient::read_loop()
{
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    for (;;) {
        auto reading = std::visit([&](auto& socket) { return socket.async_read(buffer, as_result); }, socket_);
        auto [ec, size] = co_await std::move(reading);
        // Stamped before the frame is decoded, so that copying a large frame does not add to the
        // measured latency.
        auto const now = Clock::now();
        if (ec) break;
        bool const text_frame = std::visit([](auto& socket) { return socket.got_text(); }, socket_);
        if (protocol_ == Protocol::ttyd) {
            // Only output frames ('0') count; the title and preferences are left aside.
            auto const bytes = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            if (bytes.empty() || bytes.front() != '0') continue;
            if (!first_output_at) first_output_at = now;
            if (!first_screen_at) first_screen_at = now;
            last_output_at = now;
            // The leading type byte is not output: the frame "0abc" adds 3 to the total and "abc"
            // to the text.
            output_total += bytes.size() - 1;
            output.append(bytes, 1);
            wake_.cancel();
            continue;
        }
        if (text_frame) {
            auto text = beast::buffers_to_string(buffer.data());
            if (text.starts_with(session_id_prefix)) {
                session_id_at = now;
                session_name = text.substr(session_id_prefix.size());
            }
            // Restored history counts as a first screen but not as first output, so
            // first_screen_at can be set while first_output_at is still empty.
            if (text.starts_with(history_prefix) && !first_screen_at) first_screen_at = now;
            texts.push_back(std::move(text));
        } else {
            if (!first_output_at) first_output_at = now;
            if (!first_screen_at) first_screen_at = now;
            last_output_at = now;
            output_total += buffer.size();
            output += beast::buffers_to_string(buffer.data());
        }
        buffer.consume(buffer.size());
        wake_.cancel();
    }
    // Set before the cancel, so that a woken waiter finds it and gives up rather than sleeping
    // until its deadline.
    ended = true;
    wake_.cancel();
}

// The frame is not copied here: its bytes must stay valid until the write completes. Beast permits
// one write at a time on a socket, so sends must not overlap.
awaitable<void> TerminalClient::send_frame(std::string_view frame, bool text)
{
    auto writing = std::visit(
        [&](auto& socket) {
            socket.text(text);
            return socket.async_write(asio::buffer(frame), asio::use_awaitable);
        },
        socket_);
    co_await std::move(writing);
}

awaitable<void> TerminalClient::send_text(std::string_view text)
{
    if (protocol_ == Protocol::pelmora) {
        co_await send_frame(text, true);
        co_return;
    }
    std::string const input = "0" + std::string(text);
    co_await send_frame(input, false);
}

// For 120 by 40 this sends the text frame "resize:120,40", or for ttyd the binary frame
// 1{"columns":120,"rows":40}.
awaitable<void> TerminalClient::send_resize(int columns, int rows)
{
    if (protocol_ == Protocol::pelmora) {
        std::string const resize = "resize:" + std::to_string(columns) + "," + std::to_string(rows);
        co_await send_frame(resize, true);
        co_return;
    }
    nlohmann::json const size = {{"columns", columns}, {"rows", rows}};
    std::string const resize = "1" + size.dump();
    co_await send_frame(resize, false);
}

// Asks for the terminal itself to be closed and then drops the socket; disconnect alone sends no
// such request. A failed write is ignored, and the disconnect still follows.
awaitable<void> TerminalClient::close()
{
    if (ended) co_return;
    if (protocol_ == Protocol::ttyd) {
        co_await disconnect();  // ttyd ends the terminal's process with the socket
        co_return;
    }
    std::string_view const close_request = "close_terminal";
    auto writing = std::visit(
        [&](auto& socket) {
            socket.text(true);
            return socket.async_write(asio::buffer(close_request), as_result);
        },
        socket_);
    co_await std::move(writing);
    co_await disconnect();
}

awaitable<void> TerminalClient::disconnect()
{
    if (ended) co_return;
    auto closing =
        std::visit([](auto& socket) { return socket.async_close(websocket::close_code::normal, as_result); }, socket_);
    co_await std::move(closing);
    // read_loop sees the close as a read error and sets ended; the wait lasts at most 5 seconds if
    // that does not happen.
    co_await wait_for(Goal::ended, {}, std::chrono::seconds(5), false);
}

// The ttyd branch of read_loop sets no session id, so with that protocol this returns false at the
// limit or when the connection ends.
awaitable<bool> TerminalClient::wait_for_session_id(std::chrono::milliseconds limit)
{
    co_return co_await wait_for(Goal::session_id, {}, limit, false);
}

awaitable<bool> TerminalClient::wait_for_first_output(std::chrono::milliseconds limit)
{
    co_return co_await wait_for(Goal::first_output, {}, limit, false);
}

awaitable<bool> TerminalClient::wait_for_first_screen(std::chrono::milliseconds limit)
{
    co_return co_await wait_for(Goal::first_screen, {}, limit, false);
}

// Searches all output still held, including what came before the call, so text that was already
// received matches at once. The view must stay valid during the wait.
awaitable<bool> TerminalClient::wait_for_output(std::string_view text, std::chrono::milliseconds limit, bool trim)
{
    co_return co_await wait_for(Goal::text, text, limit, trim);
}

bool TerminalClient::reached(Goal goal, std::string_view text, bool trim)
{
    switch (goal) {
    case Goal::session_id:
        return session_id_at.has_value();
    case Goal::first_output:
        return first_output_at.has_value();
    case Goal::first_screen:
        return first_screen_at.has_value();
    case Goal::ended:
        return ended;
    case Goal::text:
        break;
    }
    bool const found = output.find(text) != std::string::npos;
    // Keeps a long stream from being searched from its start on each frame. With a 10-byte text,
    // output is cut to its last 10 bytes once it exceeds 40, which still holds the start of a
    // match split between frames. The search comes first because the cut may remove the match.
    if (trim && output.size() > 4 * text.size()) output.erase(0, output.size() - text.size());
    return found;
}

// Allows one waiter per client: expires_at cancels a wait already pending on the same timer.
awaitable<bool> TerminalClient::wait_for(Goal goal, std::string_view text, std::chrono::milliseconds limit, bool trim)
{
    auto const deadline = Clock::now() + limit;
    for (;;) {
        // The goal is tested before ended, so output that arrived just before the connection
        // closed still counts.
        if (reached(goal, text, trim)) co_return true;
        if (ended || Clock::now() >= deadline) co_return false;
        wake_.expires_at(deadline);
        co_await wake_.async_wait(as_result);
    }
}

// Returns once a whole interval brings no bytes. With quiet at 200 ms and a last byte at 150 ms,
// the check at 200 sees a change and the one at 400 returns. The limit is tested only before each
// sleep, so it can be overrun by up to one interval.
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

namespace {

template <class Stream>
awaitable<nlohmann::json> send_request(Stream& stream, bhttp::request<bhttp::string_body> const& request)
{
    co_await bhttp::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
    co_await bhttp::async_read(stream, buffer, response, asio::use_awaitable);
    // With exceptions off, a body that is not JSON gives a discarded value. The HTTP status is not
    // looked at, so callers judge by the body alone.
    co_return nlohmann::json::parse(response.body(), nullptr, false);
}

}  // namespace

// Opens a new connection for each call. A null body sends no content, and connection failures
// reach the caller as exceptions.
awaitable<nlohmann::json> call_api(int port, TlsContext tls, bhttp::verb verb, std::string const& target,
                                   std::string const& token, nlohmann::json const& body)
{
    bhttp::request<bhttp::string_body> request(verb, target, 11);
    request.set(bhttp::field::host, "127.0.0.1");
    if (!token.empty()) request.set(bhttp::field::authorization, "Bearer " + token);
    if (!body.is_null()) {
        request.set(bhttp::field::content_type, "application/json");
        request.body() = body.dump();
    }
    // Derives Content-Length from the body, so it must come after the body is set.
    request.prepare_payload();
    tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    auto executor = co_await asio::this_coro::executor;
    if (!tls) {
        beast::tcp_stream stream(executor);
        stream.expires_after(std::chrono::seconds(20));
        co_await stream.async_connect(server, asio::use_awaitable);
        auto answer = co_await send_request(stream, request);
        co_return answer;
    }
    beast::ssl_stream<beast::tcp_stream> stream(executor, *tls);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(20));
    co_await beast::get_lowest_layer(stream).async_connect(server, asio::use_awaitable);
    co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    auto answer = co_await send_request(stream, request);
    co_return answer;
}

awaitable<bool> delete_session(int port, std::string const& token, std::string const& name, TlsContext tls)
{
    auto const answer =
        co_await call_api(port, std::move(tls), bhttp::verb::delete_, "/api/sessions/" + name, token, nullptr);
    // An answer that is not a JSON object, such as a discarded one, or that lacks "success" counts
    // as not deleted.
    bool const deleted = answer.is_object() && answer.value("success", false);
    co_return deleted;
}

// Suspends only the calling coroutine, so the read loops go on collecting output meanwhile.
awaitable<void> pause(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(as_result);
}

}  // namespace bench
