// The requests of one connection, generic over its stream (TCP or TLS), as named stages:
// read the header, refuse on the header (or upgrade to a WebSocket), receive the body, run
// and answer. Each stage says what comes next (Next), and Connection::run strings them
// together as Beast's awaitable server does. What needs no stream is in request_stages.hpp,
// the WebSocket after an upgrade in websocket_session.hpp. Included only by
// plain_connection.cpp and tls_connection.cpp, one stream kind each.
#pragma once

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "common/logging.hpp"
#include "common/paths.hpp"
#include "http/connection.hpp"
#include "http/request_stages.hpp"

namespace http::stages {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using tcp = asio::ip::tcp;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Time to send a whole body: short for routes open to anyone, long for uploads behind a token.
inline constexpr auto unauthenticated_body_timeout = std::chrono::seconds(10);
inline constexpr auto authenticated_body_timeout = std::chrono::seconds(300);
// Time to write an answer the handler has made.
inline constexpr auto answer_timeout = std::chrono::seconds(300);
// How long one piece of a streamed body may take to go out or come in: a slow client is
// fine, a client that stopped reading or sending is not.
inline constexpr auto stream_piece_timeout = std::chrono::seconds(60);
inline constexpr std::size_t stream_piece_size = 256 * 1024;

inline RateLimitedWarning idle_closures("closed connection that sent no request in time");

// Accepts the upgrade and runs the route's handler on the socket (websocket_session.hpp,
// compiled apart for each stream kind).
template <class Stream>
awaitable<void> serve_socket(Server::State& server, Stream stream, bhttp::request<bhttp::empty_body> upgrade,
                             SocketRoute const& route, Request request);
extern template awaitable<void> serve_socket(Server::State&, PlainStream, bhttp::request<bhttp::empty_body>,
                                             SocketRoute const&, Request);
extern template awaitable<void> serve_socket(Server::State&, TlsStream, bhttp::request<bhttp::empty_body>,
                                             SocketRoute const&, Request);

// Browser protections on every answer; a route's own headers (e.g. a stricter policy
// for served images) override them.
template <class Body>
void set_common_fields(bhttp::response<Body>& response, Answer const& answer, bool keep_alive, bool api)
{
    response.set(bhttp::field::server, "pelmora");
    response.set(bhttp::field::content_type, answer.content_type);
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    if (answer.content_type.starts_with("text/html")) {
        response.set("X-Frame-Options", "DENY");
        // Scripts only from the service's own files: text that ends up in a page can never
        // run. WebAssembly may be compiled (the image decoder of the terminal), eval may not.
        response.set("Content-Security-Policy", "frame-ancestors 'none'; script-src 'self' 'wasm-unsafe-eval'");
    }
    if (api) response.set(bhttp::field::cache_control, "no-store");
    for (auto const& [name, value] : answer.headers) response.set(name, value);
    response.keep_alive(keep_alive);
}

// Sends an answer whose body comes from a BodyStream, one piece at a time.
template <class Stream>
awaitable<bool> write_streamed_answer(Stream& stream, Answer& answer, unsigned version, bool keep_alive, bool head_only,
                                      bool api)
{
    bhttp::response<bhttp::buffer_body> response{static_cast<bhttp::status>(answer.status), version};
    set_common_fields(response, answer, keep_alive, api);
    if (answer.stream->length) response.content_length(*answer.stream->length);
    else response.chunked(true);
    response.body().data = nullptr;
    response.body().more = !head_only;
    bhttp::response_serializer<bhttp::buffer_body> serializer{response};
    auto& tcp_layer = beast::get_lowest_layer(stream);
    tcp_layer.expires_after(stream_piece_timeout);
    auto [header_error, header_size] = co_await bhttp::async_write_header(stream, serializer, as_result);
    if (header_error || head_only) co_return !header_error;
    std::vector<char> piece(stream_piece_size);
    for (;;) {
        std::size_t got = 0;
        try {
            got = co_await answer.stream->read(piece.data(), piece.size());
        } catch (std::exception const& e) {
            common::logger("pelmora").error("streamed answer cut: {}", e.what());
            co_return false;
        }
        response.body().data = got ? piece.data() : nullptr;
        response.body().size = got;
        response.body().more = got != 0;
        tcp_layer.expires_after(stream_piece_timeout);
        auto [ec, size] = co_await bhttp::async_write(stream, serializer, as_result);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return false;
        if (got == 0) co_return true;
    }
}

// Sends an answer from memory, a file or a stream; false when it did not all go out.
// Writes a whole answer; for HEAD the header the GET would have, its length included, and
// no body.
template <class Stream, class Body>
awaitable<bool> write_message(Stream& stream, bhttp::response<Body>& response, bool head_only)
{
    response.prepare_payload();
    if (head_only) {
        bhttp::response_serializer<Body> serializer(response);
        auto [header_error, header_size] = co_await bhttp::async_write_header(stream, serializer, as_result);
        co_return !header_error;
    }
    auto [write_error, size] = co_await bhttp::async_write(stream, response, as_result);
    co_return !write_error;
}

// Sends an answer from memory, a file or a stream; false when it did not all go out.
template <class Stream>
awaitable<bool> write_answer(Stream& stream, Answer& answer, unsigned version, bool keep_alive, bool head_only,
                             bool api = false)
{
    if (answer.stream) co_return co_await write_streamed_answer(stream, answer, version, keep_alive, head_only, api);
    if (answer.file) {
        bhttp::response<bhttp::file_body> response{static_cast<bhttp::status>(answer.status), version};
        beast::error_code ec;
        response.body().open(answer.file->c_str(), beast::file_mode::scan, ec);
        if (ec) {
            auto fallback = Answer::detail(500, ec.message());
            co_return co_await write_answer(stream, fallback, version, keep_alive, head_only, api);
        }
        set_common_fields(response, answer, keep_alive, api);
        co_return co_await write_message(stream, response, head_only);
    }
    bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(answer.status), version};
    set_common_fields(response, answer, keep_alive, api);
    response.body() = std::move(answer.body);
    co_return co_await write_message(stream, response, head_only);
}

// After answering a request whose body is left unread: ends the sending side, then reads
// and drops what the client still sends, for a short while and a bounded amount, so the
// close does not reset the connection (which can discard the answer at the client).
template <class Stream>
awaitable<void> lingering_close(Stream& connection, std::size_t drain_limit = 1024 * 1024,
                                std::chrono::seconds time_limit = std::chrono::seconds(2))
{
    // Below TLS: what is drained is never looked at.
    auto& stream = beast::get_lowest_layer(connection);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(time_limit);
    std::size_t drained = 0;
    char scratch[16 * 1024];
    while (drained < drain_limit) {
        auto [ec, size] = co_await stream.async_read_some(asio::buffer(scratch), as_result);
        if (ec) break;
        drained += size;
    }
}

using HeaderParser = bhttp::request_parser<bhttp::empty_body>;

struct ReceivedBody {
    beast::error_code error;
    bool keep_alive = false;
};

// Failures of the disk that holds a body file, as opposed to the peer's connection.
inline bool is_storage_failure(beast::error_code const& error)
{
    return error == std::errc::no_space_on_device || error == std::errc::file_too_large || error == std::errc::io_error;
}

inline bool has_body(HeaderParser const& parser) { return parser.chunked() || parser.content_length().value_or(0) > 0; }

template <class Stream, class Body>
awaitable<void> answer_expect_continue(Stream& stream, bhttp::request_parser<Body> const& parser)
{
    if (auto expect = parser.get()[bhttp::field::expect]; beast::iequals(expect, "100-continue")) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(go_on), as_result);
    }
}

template <class Stream, class Body>
awaitable<ReceivedBody> receive_whole_body(Stream& stream, beast::flat_buffer& buffer,
                                           bhttp::request_parser<Body>& parser, std::chrono::seconds time_limit)
{
    co_await answer_expect_continue(stream, parser);
    beast::get_lowest_layer(stream).expires_after(time_limit);
    auto [error, size] = co_await bhttp::async_read(stream, buffer, parser, as_result);
    co_return ReceivedBody{error, parser.get().keep_alive()};
}

// Reads the body after its header into `request`: in memory up to memory_body_limit,
// above it into a BodyFile in the data directory, written piece by piece as it arrives, so
// a request costs the parser's buffers whatever its length. `limit` ends it with
// http::error::body_limit. Throws std::system_error when no body file can be made.
template <class Stream>
awaitable<ReceivedBody> read_request_body(Stream& stream, beast::flat_buffer& buffer, HeaderParser& header_parser,
                                          std::size_t limit, std::chrono::seconds time_limit, Request& request)
{
    if (limit <= memory_body_limit) {
        bhttp::request_parser<bhttp::string_body> parser(std::move(header_parser));
        parser.body_limit(limit);
        auto received = co_await receive_whole_body(stream, buffer, parser, time_limit);
        if (!received.error) request.body = parser.release().body();
        co_return received;
    }

    auto file = std::make_shared<BodyFile>(common::data_dir());
    // Beast's file body closes its own descriptor; the BodyFile keeps the original.
    beast::file beast_file;
    beast_file.native_handle(::fcntl(file->descriptor(), F_DUPFD_CLOEXEC, 0));
    if (!beast_file.is_open())
        throw std::system_error(errno, std::generic_category(), "cannot duplicate the request body file");
    bhttp::request_parser<bhttp::file_body> parser(std::move(header_parser));
    parser.body_limit(limit);
    beast::error_code ec;
    parser.get().body().reset(std::move(beast_file), ec);
    if (ec) throw std::system_error(ec, "request body file");
    auto received = co_await receive_whole_body(stream, buffer, parser, time_limit);
    if (!received.error) {
        struct stat info { };
        if (::fstat(file->descriptor(), &info) != 0)
            throw std::system_error(errno, std::generic_category(), "request body file");
        file->set_size(static_cast<std::uint64_t>(info.st_size));
        request.body_file = std::move(file);
    }
    co_return received;
}

// A body that the handler reads itself, piece by piece, straight into the caller's buffer.
// A body of known length is read from the socket directly (after what the header's read
// left in `buffer`), in pieces as large as the caller's buffer; a chunked one goes through
// Beast's parser.
using StreamParser = bhttp::request_parser<bhttp::buffer_body>;

struct StreamedBody {
    explicit StreamedBody(HeaderParser&& header) : parser(std::move(header)) { }

    StreamParser parser;
    std::optional<std::uint64_t> left;  // bytes still to come, for a body of known length

    bool complete() const { return left ? *left == 0 : parser.is_done(); }
};

template <class Stream>
void offer_body_stream(Stream& stream, beast::flat_buffer& buffer, StreamedBody& body, Request& request)
{
    auto& parser = body.parser;
    if (!parser.chunked()) {
        body.left = parser.content_length().value_or(0);
        request.body_length = *body.left;
        request.read_body = [&stream, &buffer, &body](char* out, std::size_t size) -> awaitable<std::size_t> {
            auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(size, *body.left));
            if (want == 0) co_return 0;
            if (buffer.size() > 0) {
                auto const taken = asio::buffer_copy(asio::buffer(out, want), buffer.data());
                buffer.consume(taken);
                *body.left -= taken;
                co_return taken;
            }
            beast::get_lowest_layer(stream).expires_after(stream_piece_timeout);
            auto [ec, got] = co_await stream.async_read_some(asio::buffer(out, want), as_result);
            if (ec) throw std::system_error(ec, "request body");
            *body.left -= got;
            co_return got;
        };
        return;
    }
    request.read_body = [&stream, &buffer, &parser](char* out, std::size_t size) -> awaitable<std::size_t> {
        while (!parser.is_done()) {
            parser.get().body().data = out;
            parser.get().body().size = size;
            beast::get_lowest_layer(stream).expires_after(stream_piece_timeout);
            auto [ec, ignored] = co_await bhttp::async_read_some(stream, buffer, parser, as_result);
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) throw std::system_error(ec, "request body");
            auto const got = size - parser.get().body().size;
            if (got > 0) co_return got;
        }
        co_return 0;
    };
}

// What a stage leaves the connection to do.
enum class Next {
    go_on,         // the request's next stage
    read_request,  // the answer is out: wait for the connection's next request
    shut_down,     // send no more and end
    linger,        // the answer is out and the body was left unread: drain it a while, then end
    end,           // the stage has ended the connection itself
};

// A request between its stages.
struct Incoming {
    std::unique_ptr<HeaderParser> parser;  // reads the body once the route allows it
    Request request;
    RouteMatch match;
    unsigned version = 11;
    bool keep_alive = false;                 // known once the body is in
    std::unique_ptr<StreamedBody> streamed;  // for a route that reads its body as a stream
};

template <class Stream> class Connection {
public:
    Connection(Server::State& server, Stream& stream, beast::flat_buffer& buffer, std::string const& peer,
               ConnectionTable::Slot& slot)
        : server_(server), stream_(stream), buffer_(buffer), peer_(peer), slot_(slot)
    {
    }

    // The requests until the connection ends.
    awaitable<void> run()
    {
        for (bool first = true;; first = false) {
            Incoming incoming;
            auto next = co_await read_header(incoming, first);
            if (next == Next::go_on && incoming.match.socket) next = co_await upgrade(incoming);
            if (next == Next::go_on) next = co_await refuse_on_header(incoming);
            if (next == Next::go_on) next = co_await receive_body(incoming);
            if (next == Next::go_on) next = co_await run_and_answer(incoming);
            if (next == Next::read_request) continue;
            if (next == Next::linger) co_await lingering_close(stream_);
            if (next == Next::shut_down) {
                beast::error_code ignored;
                beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
            }
            co_return;
        }
    }

private:
    // The header, and the route matched once: the route decides the body limit, and
    // guards answer before any body is read.
    awaitable<Next> read_header(Incoming& incoming, bool first)
    {
        slot_.set_busy(false);
        auto& tcp_layer = beast::get_lowest_layer(stream_);
        tcp_layer.expires_after(first ? first_header_timeout : idle_connection_timeout);
        incoming.parser = std::make_unique<HeaderParser>();
        auto& parser = *incoming.parser;
        parser.header_limit(header_limit);
        // No body limit yet: Beast would test Content-Length against its 1 MiB default while
        // reading the header. The route's own limit is set on the body parser.
        parser.body_limit(boost::none);
        auto [error, size] = co_await bhttp::async_read_header(stream_, buffer_, parser, as_result);
        if (error == beast::error::timeout && first && buffer_.size() == 0) {
            idle_closures.note(peer_);
            co_return Next::end;
        }
        if (error == bhttp::error::end_of_stream || error == asio::error::eof || error == beast::error::timeout ||
            error == asio::error::connection_reset || error == asio::error::operation_aborted)
            co_return Next::end;
        auto const& header = parser.get();
        if (error || !has_sound_framing(header)) {
            auto answer = Answer::detail(400, "Bad Request");
            co_await write_answer(stream_, answer, 11, false, false);
            common::server_log().info("{} - malformed request: {}", peer_,
                                      error ? error.message() : "unsupported Transfer-Encoding");
            co_return Next::end;
        }
        slot_.set_busy(true);
        fill_request(incoming.request, header, peer_);
        incoming.match = server_.router.match(header.method(), incoming.request.path, websocket::is_upgrade(header));
        incoming.request.path_params = std::move(incoming.match.params);
        incoming.version = header.version();
        co_return Next::go_on;
    }

    // An upgrade to a WebSocket, behind its origin check and guard.
    awaitable<Next> upgrade(Incoming& incoming)
    {
        auto const& header = incoming.parser->get();
        auto const& route = *incoming.match.socket;
        if (!same_origin_or_none(header)) {
            common::server_log().warn("{} - WebSocket from another origin refused: {}", peer_,
                                      std::string(header[bhttp::field::origin]));
            co_return co_await refuse_and_close(incoming, Answer::detail(403, "Forbidden"));
        }
        if (route.guard) {
            if (auto refusal = route.guard(incoming.request))
                co_return co_await refuse_and_close(incoming, std::move(*refusal));
            slot_.leave_table();
        }
        co_await serve_socket(server_, std::move(stream_), incoming.parser->release(), route,
                              std::move(incoming.request));
        co_return Next::end;
    }

    // A request that cannot succeed has its body left unread (the connection then ends);
    // an answer without a body keeps the connection open.
    awaitable<Next> refuse_on_header(Incoming& incoming)
    {
        auto const& parser = *incoming.parser;
        if (auto refusal = refusal_on_header(incoming.match, incoming.request, has_body(parser))) {
            if (has_body(parser) || !parser.get().keep_alive())
                co_return co_await refuse_and_close(incoming, std::move(*refusal));
            co_return co_await send_answer(incoming, *refusal, true, Next::shut_down);
        }
        std::optional<std::uint64_t> length;
        if (auto declared = parser.content_length()) length = *declared;
        if (auto refusal = refusal_of_length(*incoming.match.route, length))
            co_return co_await refuse_and_close(incoming, std::move(*refusal));
        co_return Next::go_on;
    }

    // The body, within the route's limit, or for a route that reads its body itself, the
    // means to read it. Without a token (routes without a guard) a client gets a short time
    // to send it.
    awaitable<Next> receive_body(Incoming& incoming)
    {
        auto const& route = *incoming.match.route;
        if (route.streams_body) {
            incoming.streamed = std::make_unique<StreamedBody>(std::move(*incoming.parser));
            incoming.streamed->parser.body_limit(route.body_limit);
            co_await answer_expect_continue(stream_, incoming.streamed->parser);
            offer_body_stream(stream_, buffer_, *incoming.streamed, incoming.request);
            co_return Next::go_on;
        }
        auto const body_time = route.guard ? authenticated_body_timeout : unauthenticated_body_timeout;
        ReceivedBody received;
        std::optional<std::error_code> storage_failure;
        try {
            received = co_await read_request_body(stream_, buffer_, *incoming.parser, route.body_limit, body_time,
                                                  incoming.request);
        } catch (std::system_error const& e) {
            storage_failure = e.code();
        }
        if (storage_failure) co_return co_await refuse_unstored_body(incoming, *storage_failure);
        if (received.error) co_return co_await refuse_unreceived_body(incoming, received.error);
        beast::get_lowest_layer(stream_).expires_never();
        incoming.keep_alive = received.keep_alive;
        co_return Next::go_on;
    }

    awaitable<Next> refuse_unreceived_body(Incoming& incoming, beast::error_code const& error)
    {
        if (error == bhttp::error::body_limit)
            co_return co_await refuse_and_close(incoming, too_large_answer(*incoming.match.route));
        if (is_storage_failure(error)) co_return co_await refuse_unstored_body(incoming, error);
        // A client that went away or fell silent gets no answer.
        if (error == bhttp::error::end_of_stream || error == asio::error::eof || error == beast::error::timeout)
            co_return Next::end;
        co_return co_await refuse_and_close(incoming, Answer::detail(400, "Bad Request"));
    }

    // The rest of a body that could not be stored is read and dropped (it is within the
    // route's limit), so that the client, still sending, gets to read the answer.
    awaitable<Next> refuse_unstored_body(Incoming& incoming, std::error_code const& reason)
    {
        auto const& route = *incoming.match.route;
        co_return co_await refuse_and_close(incoming, not_stored_answer(route, incoming.request, reason),
                                            route.body_limit);
    }

    // The handler, then its answer. What the handler of a streamed body left unread cannot
    // be skipped cheaply: the connection ends after the answer.
    awaitable<Next> run_and_answer(Incoming& incoming)
    {
        auto const& route = *incoming.match.route;
        auto& request = incoming.request;
        if (!incoming.streamed) {
            Answer answer = co_await answer_request(route, request);
            beast::get_lowest_layer(stream_).expires_after(answer_timeout);
            co_return co_await send_answer(incoming, answer, incoming.keep_alive, Next::shut_down);
        }
        Answer answer = co_await run_handler(route, request);
        request.read_body = nullptr;
        auto const& streamed = *incoming.streamed;
        bool const keep_alive = streamed.complete() && streamed.parser.get().keep_alive();
        beast::get_lowest_layer(stream_).expires_after(answer_timeout);
        co_return co_await send_answer(incoming, answer, keep_alive, Next::linger);
    }

    // Writes the answer; what comes next is the next request, or `after_last` when the
    // answer ends the connection.
    awaitable<Next> send_answer(Incoming const& incoming, Answer& answer, bool keep_alive, Next after_last)
    {
        auto const& request = incoming.request;
        log_access(peer_, request.method, request.path, answer.status, incoming.version);
        bool const written = co_await write_answer(stream_, answer, incoming.version, keep_alive,
                                                   request.method == bhttp::verb::head, is_api_path(request.path));
        if (!written) co_return Next::shut_down;
        if (answer.after_sent) answer.after_sent();
        co_return keep_alive ? Next::read_request : after_last;
    }

    // Answers and ends the connection: a body that may follow is not read but drained
    // (a longer while for a large one).
    awaitable<Next> refuse_and_close(Incoming const& incoming, Answer answer, std::size_t drain_limit = 1024 * 1024)
    {
        auto const& request = incoming.request;
        log_access(request.peer, request.method, request.path, answer.status, incoming.version);
        co_await write_answer(stream_, answer, incoming.version, false, false, is_api_path(request.path));
        co_await lingering_close(stream_, drain_limit,
                                 drain_limit > 1024 * 1024 ? std::chrono::seconds(30) : std::chrono::seconds(2));
        co_return Next::end;
    }

    Server::State& server_;
    Stream& stream_;
    beast::flat_buffer& buffer_;
    std::string const& peer_;
    ConnectionTable::Slot& slot_;
};

}  // namespace http::stages
