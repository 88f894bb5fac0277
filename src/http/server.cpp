#include "http/server.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "http/compression.hpp"
#include "http/websocket.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

constexpr auto as_result = asio::as_tuple(use_awaitable);
// A new connection must send its first request header soon; a kept-alive one may idle longer.
constexpr auto first_header_timeout = std::chrono::seconds(10);
constexpr auto idle_connection_timeout = std::chrono::seconds(120);
constexpr std::size_t header_limit = 16 * 1024;
// Time to send a whole body: short for routes open to anyone, long for uploads behind a token.
constexpr auto unauthenticated_body_timeout = std::chrono::seconds(10);
constexpr auto authenticated_body_timeout = std::chrono::seconds(300);
// After EMFILE/ENFILE the listener waits instead of retrying at once (the error repeats
// until a descriptor is freed).
constexpr auto accept_pause = std::chrono::milliseconds(100);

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

RateLimitedWarning accept_failures("accept failed");
RateLimitedWarning tls_failures("TLS handshake failed");
RateLimitedWarning idle_closures("closed connection that sent no request in time");
RateLimitedWarning refused_connections("connection limit reached and no idle connection to close, connection refused");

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

    // Sends a normal close frame after any send in progress; errors mean it is gone anyway.
    auto executor() { return stream_.get_executor(); }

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

std::uint64_t next_client_id()
{
    static std::uint64_t counter = 0x7f0000000000;
    return ++counter;
}

void fill_request(Request& request, bhttp::request_header<> const& header, std::string const& peer)
{
    request.method = header.method();
    auto target = std::string(header.target());
    auto question = target.find('?');
    request.path = target.substr(0, question);
    request.query = question == std::string::npos ? std::string() : target.substr(question + 1);
    request.headers = header;  // copies the fields
    request.peer = peer;
}

void log_access(std::string const& peer, bhttp::verb method, std::string const& path, unsigned status, unsigned version)
{
    // Never the query string: terminal sockets carry the token there.
    common::server_log().info("{} - \"{} {} HTTP/{}.{}\" {}", peer, std::string(bhttp::to_string(method)), path,
                              version / 10, version % 10, status);
}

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

bool is_api_path(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

// How long one piece of a streamed body may take to go out: a slow client is fine, a
// client that stopped reading is not.
constexpr auto stream_piece_timeout = std::chrono::seconds(60);
constexpr std::size_t stream_piece_size = 256 * 1024;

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
        response.prepare_payload();
        auto [write_error, size] = co_await bhttp::async_write(stream, response, as_result);
        co_return !write_error;
    }
    bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(answer.status), version};
    set_common_fields(response, answer, keep_alive, api);
    if (!head_only) response.body() = std::move(answer.body);
    response.prepare_payload();
    auto [write_error, size] = co_await bhttp::async_write(stream, response, as_result);
    co_return !write_error;
}

// Whether an upgrade's Origin (when sent) names the host the request was sent to, so that
// a page of another site cannot open a terminal with a token it has come by.
bool same_origin_or_none(bhttp::request_header<> const& header)
{
    auto const origin_field = header.find(bhttp::field::origin);
    if (origin_field == header.end()) return true;
    std::string_view origin = origin_field->value();
    for (std::string_view scheme : {"http://", "https://"}) {
        if (origin.size() > scheme.size() && beast::iequals(origin.substr(0, scheme.size()), scheme)) {
            auto authority = origin.substr(scheme.size());
            if (authority.ends_with('/')) authority.remove_suffix(1);
            return beast::iequals(authority, header[bhttp::field::host]);
        }
    }
    return false;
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

using HeaderParser = std::unique_ptr<bhttp::request_parser<bhttp::empty_body>>;

struct ReceivedBody {
    beast::error_code error;
    bool keep_alive = false;
    unsigned version = 11;
};

// Failures of the disk that holds a body file, as opposed to the peer's connection.
bool is_storage_failure(beast::error_code const& error)
{
    return error == std::errc::no_space_on_device || error == std::errc::file_too_large || error == std::errc::io_error;
}

template <class Stream, class Body>
awaitable<void> answer_expect_continue(Stream& stream, bhttp::request_parser<Body> const& parser)
{
    if (auto expect = parser.get()[bhttp::field::expect]; beast::iequals(expect, "100-continue")) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(go_on), as_result);
    }
}

template <class Stream, class Body>
awaitable<ReceivedBody> receive_body(Stream& stream, beast::flat_buffer& buffer, bhttp::request_parser<Body>& parser,
                                     std::chrono::seconds time_limit)
{
    co_await answer_expect_continue(stream, parser);
    beast::get_lowest_layer(stream).expires_after(time_limit);
    auto [error, size] = co_await bhttp::async_read(stream, buffer, parser, as_result);
    co_return ReceivedBody{error, parser.get().keep_alive(), parser.get().version()};
}

// Reads the body after its header into `request`: in memory up to memory_body_limit,
// above it into a BodyFile in the data directory, written piece by piece as it arrives, so
// a request costs the parser's buffers whatever its length. `limit` ends it with
// http::error::body_limit. Throws std::system_error when no body file can be made.
template <class Stream>
awaitable<ReceivedBody> read_request_body(Stream& stream, beast::flat_buffer& buffer, HeaderParser header_parser,
                                          std::size_t limit, std::chrono::seconds time_limit, Request& request)
{
    if (limit <= memory_body_limit) {
        bhttp::request_parser<bhttp::string_body> parser(std::move(*header_parser));
        parser.body_limit(limit);
        auto received = co_await receive_body(stream, buffer, parser, time_limit);
        if (!received.error) request.body = parser.release().body();
        co_return received;
    }

    auto file = std::make_shared<BodyFile>(common::data_dir());
    // Beast's file body closes its own descriptor; the BodyFile keeps the original.
    beast::file beast_file;
    beast_file.native_handle(::fcntl(file->descriptor(), F_DUPFD_CLOEXEC, 0));
    if (!beast_file.is_open())
        throw std::system_error(errno, std::generic_category(), "cannot duplicate the request body file");
    bhttp::request_parser<bhttp::file_body> parser(std::move(*header_parser));
    parser.body_limit(limit);
    beast::error_code ec;
    parser.get().body().reset(std::move(beast_file), ec);
    if (ec) throw std::system_error(ec, "request body file");
    auto received = co_await receive_body(stream, buffer, parser, time_limit);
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
    std::optional<std::uint64_t> left;  // bytes still to come, for a body of known length

    bool complete(StreamParser const& parser) const { return left ? *left == 0 : parser.is_done(); }
};

template <class Stream>
void offer_body_stream(Stream& stream, beast::flat_buffer& buffer, StreamParser& parser, StreamedBody& body,
                       Request& request)
{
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

// Marks a descriptor close-on-exec: Asio accepts without SOCK_CLOEXEC.
void keep_from_children(int fd)
{
    int const flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

awaitable<void> serve_connection(Server::State& server, tcp::socket socket,
                                 std::unique_ptr<ConnectionTable::Slot> slot);

}  // namespace

struct Server::State {
    Router const& router;
    ConnectionTable connections;
    // Set when the port speaks TLS; replaced whole when the certificate is loaded again.
    std::shared_ptr<asio::ssl::context> tls;
    std::optional<TlsFiles> tls_files;
    // Every open WebSocket by client id: how to close it, and whether its route's guard
    // still lets its opening request through.
    struct OpenSocket {
        std::function<void()> close;
        std::function<bool()> still_allowed;
    };
    std::map<std::uint64_t, OpenSocket> open_sockets;
};

namespace {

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

// The client's address without its port, as connections are counted and logins throttled.
std::string address_of(tcp::endpoint const& endpoint)
{
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

// RFC 9112 6.3: a request whose framing is not plain Content-Length or chunked alone
// cannot be read safely (the rest could be taken for a second request).
bool has_sound_framing(bhttp::request_header<> const& header)
{
    auto const encodings = header.equal_range(bhttp::field::transfer_encoding);
    if (encodings.first == encodings.second) return true;
    if (header.find(bhttp::field::content_length) != header.end()) return false;
    std::string all;
    for (auto field = encodings.first; field != encodings.second; ++field) {
        if (!all.empty()) all += ',';
        all += std::string(field->value());
    }
    return beast::iequals(common::trim(all), "chunked");
}

bool has_body(bhttp::request_parser<bhttp::empty_body> const& parser)
{
    return parser.chunked() || parser.content_length().value_or(0) > 0;
}

// The media type of the request without parameters, in lower case.
std::string media_type(bhttp::request_header<> const& header)
{
    auto type = std::string(header[bhttp::field::content_type]);
    type = common::trim(type.substr(0, type.find(';')));
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    return type;
}

bool changes_state(Verb method) { return method != Verb::get && method != Verb::head && method != Verb::options; }

// What a page of another site could send without the browser asking first: a request from
// another origin, or a body that does not declare the route's own kind.
std::optional<Answer> cross_site_refusal(Route const& route, bhttp::request_parser<bhttp::empty_body> const& parser)
{
    auto const& header = parser.get();
    if (!changes_state(header.method())) return std::nullopt;
    if (!same_origin_or_none(header)) return route.refuse(403, "跨站请求被拒绝");
    auto const type = media_type(header);
    if (type.empty() && !has_body(parser)) return std::nullopt;
    bool const fits = type == "application/json" ||
        (route.body == BodyKind::multipart && type == "multipart/form-data") ||
        (route.body == BodyKind::raw && type == "application/octet-stream");
    if (fits) return std::nullopt;
    switch (route.body) {
    case BodyKind::multipart:
        return route.refuse(415, "请求类型必须为 multipart/form-data");
    case BodyKind::raw:
        return route.refuse(415, "Content-Type must be application/octet-stream");
    default:
        return route.refuse(415, "请求类型必须为 application/json");
    }
}

// Runs the route's handler; whatever it throws becomes its answer.
awaitable<Answer> run_handler(Route const& route, Request& request)
{
    try {
        co_return co_await route.handler(request);
    } catch (...) {
        co_return answer_for_failure(std::current_exception());
    }
}

// Answers on the header alone and ends the connection: a body that may follow is not read.
template <class Stream>
awaitable<void> refuse_and_close(Stream& stream, Request const& request, Answer answer, unsigned version,
                                 std::size_t drain_limit = 1024 * 1024)
{
    log_access(request.peer, request.method, request.path, answer.status, version);
    co_await write_answer(stream, answer, version, false, false, is_api_path(request.path));
    co_await lingering_close(stream, drain_limit,
                             drain_limit > 1024 * 1024 ? std::chrono::seconds(30) : std::chrono::seconds(2));
}

// The requests of one connection, over TCP or TLS, until it ends.
template <class Stream>
awaitable<void> serve_requests(Server::State& server, Stream& stream, beast::flat_buffer& buffer,
                               std::string const& peer, ConnectionTable::Slot& slot)
{
    auto& tcp_layer = beast::get_lowest_layer(stream);
    for (bool first = true;; first = false) {
        // Stage 1: the header. The route decides the body limit, and guards answer before
        // any body is read.
        slot.set_busy(false);
        tcp_layer.expires_after(first ? first_header_timeout : idle_connection_timeout);
        auto header_parser = std::make_unique<bhttp::request_parser<bhttp::empty_body>>();
        header_parser->header_limit(header_limit);
        // No body limit yet: Beast would test Content-Length against its 1 MiB default while
        // reading the header. The route's own limit is set on the body parser below.
        header_parser->body_limit(boost::none);
        auto [header_error, header_size] = co_await bhttp::async_read_header(stream, buffer, *header_parser, as_result);
        if (header_error == beast::error::timeout && first && buffer.size() == 0) {
            idle_closures.note(peer);
            co_return;
        }
        if (header_error == bhttp::error::end_of_stream || header_error == asio::error::eof ||
            header_error == beast::error::timeout || header_error == asio::error::connection_reset ||
            header_error == asio::error::operation_aborted)
            co_return;
        auto const& header = header_parser->get();
        if (header_error || !has_sound_framing(header)) {
            auto answer = Answer::detail(400, "Bad Request");
            co_await write_answer(stream, answer, 11, false, false);
            common::server_log().info("{} - malformed request: {}", peer,
                                      header_error ? header_error.message() : "unsupported Transfer-Encoding");
            co_return;
        }
        slot.set_busy(true);

        // Stage 2: the route, matched once.
        Request request;
        fill_request(request, header, peer);
        auto match = server.router.match(header.method(), request.path, websocket::is_upgrade(header));
        request.path_params = std::move(match.params);
        unsigned const version = header.version();

        // Stage 3: upgrade to a WebSocket, behind its origin check and guard.
        if (match.socket) {
            if (!same_origin_or_none(header)) {
                common::server_log().warn("{} - WebSocket from another origin refused: {}", peer,
                                          std::string(header[bhttp::field::origin]));
                co_await refuse_and_close(stream, request, Answer::detail(403, "Forbidden"), version);
                co_return;
            }
            if (match.socket->guard) {
                if (auto refusal = match.socket->guard(request)) {
                    co_await refuse_and_close(stream, request, std::move(*refusal), version);
                    co_return;
                }
            }
            co_await serve_socket(server, std::move(stream), header_parser->release(), *match.socket,
                                  std::move(request));
            co_return;
        }

        // Stage 4: refusals on the header. A request that cannot succeed has its body left
        // unread (the connection then ends); an answer without a body keeps it open.
        std::optional<Answer> refusal;
        if (!match.route) {
            refusal = match.path_known ? Answer::detail(405, "Method Not Allowed") : Answer::detail(404, "Not Found");
        } else {
            refusal = cross_site_refusal(*match.route, *header_parser);
            if (!refusal && match.route->guard) {
                try {
                    refusal = match.route->guard(request);
                } catch (...) {
                    refusal = answer_for_failure(std::current_exception());
                }
            }
        }
        if (refusal) {
            if (has_body(*header_parser) || !header.keep_alive()) {
                co_await refuse_and_close(stream, request, std::move(*refusal), version);
                co_return;
            }
            log_access(peer, request.method, request.path, refusal->status, version);
            if (!co_await write_answer(stream, *refusal, version, true, request.method == bhttp::verb::head,
                                       is_api_path(request.path)))
                break;
            continue;
        }
        auto const& route = *match.route;

        // Stage 5: the body, within the route's limit. Without a token (routes without a
        // guard) a client gets a short time to send it.
        auto too_large_answer = [&] { return route.too_large ? route.too_large() : route.refuse(413, "请求体过大"); };
        if (auto const length = header_parser->content_length(); length && *length > route.body_limit) {
            co_await refuse_and_close(stream, request, too_large_answer(), version);
            co_return;
        }
        auto const body_time = route.guard ? authenticated_body_timeout : unauthenticated_body_timeout;
        auto not_stored_answer = [&](std::error_code const& reason) {
            common::logger("pelmora").error("请求体无法保存: {} {}: {}", std::string(bhttp::to_string(request.method)),
                                            request.path, reason.message());
            return route.body_not_stored ? route.body_not_stored(reason.message())
                                         : route.refuse(500, reason.message());
        };
        if (route.streams_body) {
            StreamParser parser(std::move(*header_parser));
            parser.body_limit(route.body_limit);
            co_await answer_expect_continue(stream, parser);
            StreamedBody body;
            offer_body_stream(stream, buffer, parser, body, request);
            Answer answer = co_await run_handler(route, request);
            request.read_body = nullptr;
            // What the handler left unread cannot be skipped cheaply: the connection ends.
            bool const keep_alive = body.complete(parser) && parser.get().keep_alive();
            log_access(peer, request.method, request.path, answer.status, version);
            tcp_layer.expires_after(std::chrono::seconds(300));
            bool const written =
                co_await write_answer(stream, answer, version, keep_alive, false, is_api_path(request.path));
            if (written && answer.after_sent) answer.after_sent();
            if (!written) break;
            if (!keep_alive) {
                co_await lingering_close(stream);
                co_return;
            }
            continue;
        }
        ReceivedBody received;
        std::optional<std::error_code> storage_failure;
        try {
            received = co_await read_request_body(stream, buffer, std::move(header_parser), route.body_limit, body_time,
                                                  request);
        } catch (std::system_error const& e) {
            storage_failure = e.code();
        }
        // The rest of a body that could not be stored is read and dropped (it is within the
        // route's limit), so that the client, still sending, gets to read the answer.
        if (storage_failure) {
            co_await refuse_and_close(stream, request, not_stored_answer(*storage_failure), version, route.body_limit);
            co_return;
        }
        if (received.error) {
            if (received.error == bhttp::error::body_limit)
                co_await refuse_and_close(stream, request, too_large_answer(), received.version);
            else if (is_storage_failure(received.error))
                co_await refuse_and_close(stream, request, not_stored_answer(received.error), received.version,
                                          route.body_limit);
            else if (received.error != bhttp::error::end_of_stream && received.error != asio::error::eof &&
                     received.error != beast::error::timeout)
                co_await refuse_and_close(stream, request, Answer::detail(400, "Bad Request"), received.version);
            co_return;
        }
        tcp_layer.expires_never();

        // Stage 6: the handler.
        bool const keep_alive = received.keep_alive;
        Answer answer = co_await run_handler(route, request);
        // The body file goes once the handler is done with it, before the answer is sent.
        request.body_file.reset();
        if (is_api_path(request.path)) compress_if_accepted(answer, request.header("Accept-Encoding").value_or(""));
        log_access(peer, request.method, request.path, answer.status, received.version);
        tcp_layer.expires_after(std::chrono::seconds(300));
        bool const written = co_await write_answer(stream, answer, received.version, keep_alive,
                                                   request.method == bhttp::verb::head, is_api_path(request.path));
        if (written && answer.after_sent) answer.after_sent();
        if (!written || !keep_alive) break;
    }
    beast::error_code ignored;
    tcp_layer.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// A plain request on a port that speaks TLS: sent on to the same address over https.
awaitable<void> redirect_to_tls(beast::tcp_stream& stream, beast::flat_buffer& buffer, std::string const& peer)
{
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(header_limit);
    auto [ec, size] = co_await bhttp::async_read_header(stream, buffer, parser, as_result);
    if (ec) co_return;
    auto const& header = parser.get();
    auto const host = std::string(header[bhttp::field::host]);
    if (host.empty() || host.find_first_of("/\\ ") != std::string::npos) co_return;
    Answer answer = Answer::bytes({}, "text/plain; charset=utf-8", 308);
    answer.headers.emplace_back("Location", "https://" + host + std::string(header.target()));
    log_access(peer, header.method(), std::string(header.target().substr(0, header.target().find('?'))), 308,
               header.version());
    co_await write_answer(stream, answer, header.version(), false, false);
    co_await lingering_close(stream);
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
        co_await serve_requests(server, stream, buffer, peer, *slot);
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
    beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
    auto [handshake_error, used] =
        co_await secure.async_handshake(asio::ssl::stream_base::server, buffer.data(), as_result);
    if (handshake_error) {
        tls_failures.note(peer + ": " + handshake_error.message());
        co_return;
    }
    buffer.consume(used);
    co_await serve_requests(server, secure, buffer, peer, *slot);
}

}  // namespace

awaitable<Answer> dispatch_request(Router const& router, Request& request)
{
    auto match = router.match(request.method, request.path, false);
    if (!match.route) {
        co_return match.path_known ? Answer::detail(405, "Method Not Allowed") : Answer::detail(404, "Not Found");
    }
    request.path_params = std::move(match.params);
    if (match.route->guard) {
        try {
            if (auto refusal = match.route->guard(request)) co_return std::move(*refusal);
        } catch (...) {
            co_return answer_for_failure(std::current_exception());
        }
    }
    co_return co_await run_handler(*match.route, request);
}

namespace {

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
        context->use_certificate_chain_file(files.certificate.string());
        context->use_private_key_file(files.key.string(), asio::ssl::context::pem);
        return context;
    } catch (boost::system::system_error const& e) {
        throw std::runtime_error("TLS certificate " + files.certificate.string() + " or key " + files.key.string() +
                                 " cannot be used: " + e.what());
    }
}

}  // namespace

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
