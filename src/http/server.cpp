#include "http/server.hpp"

#include <chrono>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/logging.hpp"
#include "common/paths.hpp"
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
// Each connection costs a descriptor and a coroutine; beyond this, new ones are closed at once.
constexpr std::size_t connection_limit = 256;
// After EMFILE/ENFILE the listener waits instead of retrying at once (the error repeats
// until a descriptor is freed).
constexpr auto accept_pause = std::chrono::milliseconds(100);

std::size_t open_connections = 0;   // loop thread only

// One warning per kind per interval, with the number of times it happened meanwhile.
class RateLimitedWarning {
public:
    explicit RateLimitedWarning(char const* text) : text_(text) {}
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
RateLimitedWarning idle_closures("closed connection that sent no request in time");
RateLimitedWarning refused_connections("connection limit reached, connection closed");

// A WebSocket whose sends take turns: Beast allows one write in flight, and output of a
// read task, start frames of a handler and the final close may all want to write.
class BeastWebSocket final : public WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
public:
    BeastWebSocket(websocket::stream<beast::tcp_stream> stream, std::uint64_t id)
        : stream_(std::move(stream)), id_(id)
    {
    }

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
    awaitable<void> close()
    {
        co_await take_turn();
        if (open_) {
            open_ = false;
            co_await stream_.async_close(websocket::close_code::normal, as_result);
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

    websocket::stream<beast::tcp_stream> stream_;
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

void log_access(std::string const& peer, bhttp::verb method, std::string const& path, unsigned status,
                unsigned version)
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
        response.set("Content-Security-Policy", "frame-ancestors 'none'");
    }
    if (api) response.set(bhttp::field::cache_control, "no-store");
    for (auto const& [name, value] : answer.headers) response.set(name, value);
    response.keep_alive(keep_alive);
}

bool is_api_path(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

awaitable<bool> write_answer(beast::tcp_stream& stream, Answer& answer, unsigned version, bool keep_alive,
                             bool head_only, bool api = false)
{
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

awaitable<void> serve_socket(beast::tcp_stream stream, bhttp::request<bhttp::empty_body> upgrade,
                             SocketRoute const& route, Request request)
{
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(max_websocket_message);
    auto [ec] = co_await ws.async_accept(upgrade, as_result);
    log_access(request.peer, request.method, request.path, ec ? 400 : 101, upgrade.version());
    if (ec) co_return;
    auto socket = std::make_shared<BeastWebSocket>(std::move(ws), next_client_id());
    try {
        co_await route.handler(socket, request);
    } catch (std::exception const& e) {
        common::logger("pelmora").error("WebSocket handler failed: {}", e.what());
    }
    co_await socket->close();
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
awaitable<void> lingering_close(beast::tcp_stream& stream)
{
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(std::chrono::seconds(2));
    static constexpr std::size_t drain_limit = 1024 * 1024;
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
    return error == std::errc::no_space_on_device || error == std::errc::file_too_large ||
           error == std::errc::io_error;
}

template <class Body>
awaitable<ReceivedBody> receive_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                     bhttp::request_parser<Body>& parser)
{
    if (auto expect = parser.get()[bhttp::field::expect]; beast::iequals(expect, "100-continue")) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(go_on), as_result);
    }
    stream.expires_after(std::chrono::seconds(300));
    auto [error, size] = co_await bhttp::async_read(stream, buffer, parser, as_result);
    co_return ReceivedBody{error, parser.get().keep_alive(), parser.get().version()};
}

// Reads the body after its header into `request`: in memory up to default_body_limit,
// above it into a BodyFile in the data directory, written piece by piece as it arrives, so
// a request costs the parser's buffers whatever its length. `limit` ends it with
// http::error::body_limit. Throws std::system_error when no body file can be made.
awaitable<ReceivedBody> read_request_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                          HeaderParser header_parser, std::size_t limit, Request& request)
{
    if (limit <= default_body_limit) {
        bhttp::request_parser<bhttp::string_body> parser(std::move(*header_parser));
        parser.body_limit(limit);
        auto received = co_await receive_body(stream, buffer, parser);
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
    auto received = co_await receive_body(stream, buffer, parser);
    if (!received.error) {
        struct stat info {};
        if (::fstat(file->descriptor(), &info) != 0)
            throw std::system_error(errno, std::generic_category(), "request body file");
        file->set_size(static_cast<std::uint64_t>(info.st_size));
        request.body_file = std::move(file);
    }
    co_return received;
}

// Marks a descriptor close-on-exec: Asio accepts without SOCK_CLOEXEC.
void keep_from_children(int fd)
{
    int const flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

awaitable<void> serve_connection(tcp::socket socket, Router const& router)
{
    ++open_connections;
    struct Counted {
        ~Counted() { --open_connections; }
    } counted;

    std::string peer;
    {
        boost::system::error_code ec;
        auto endpoint = socket.remote_endpoint(ec);
        if (!ec) {
            auto address = endpoint.address();
            if (address.is_v6() && address.to_v6().is_v4_mapped())
                address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
            peer = address.to_string() + ":" + std::to_string(endpoint.port());
        }
    }
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;

    for (bool first = true;; first = false) {
        // Read the header first: the route decides the body limit, and guards answer
        // before any body is read.
        stream.expires_after(first ? first_header_timeout : idle_connection_timeout);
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
            header_error == beast::error::timeout || header_error == asio::error::connection_reset)
            co_return;
        if (header_error) {
            auto answer = Answer::detail(400, "Bad Request");
            co_await write_answer(stream, answer, 11, false, false);
            common::server_log().info("{} - malformed request: {}", peer, header_error.message());
            co_return;
        }

        auto const& header = header_parser->get();
        Request request;
        fill_request(request, header, peer);
        bool const upgrade = websocket::is_upgrade(header);
        auto match = router.match(header.method(), request.path, upgrade);

        if (match.socket) {
            request.path_params = match.params;
            if (!same_origin_or_none(header)) {
                auto refusal = Answer::detail(403, "Forbidden");
                log_access(peer, request.method, request.path, refusal.status, header.version());
                common::server_log().warn("{} - WebSocket from another origin refused: {}", peer,
                                          std::string(header[bhttp::field::origin]));
                co_await write_answer(stream, refusal, header.version(), false, false);
                co_return;
            }
            if (match.socket->guard) {
                if (auto refusal = match.socket->guard(request)) {
                    log_access(peer, request.method, request.path, refusal->status, header.version());
                    co_await write_answer(stream, *refusal, header.version(), false, false);
                    co_return;
                }
            }
            co_await serve_socket(std::move(stream), header_parser->release(), *match.socket, std::move(request));
            co_return;
        }

        if (match.route && match.route->guard) {
            request.path_params = match.params;
            std::optional<Answer> refusal;
            try {
                refusal = match.route->guard(request);
            } catch (...) {
                refusal = answer_for_failure(std::current_exception());
            }
            if (refusal) {
                // Answered on the header alone: the body is never read, so the connection ends.
                log_access(peer, request.method, request.path, refusal->status, header.version());
                co_await write_answer(stream, *refusal, header.version(), false, false, is_api_path(request.path));
                co_await lingering_close(stream);
                co_return;
            }
        }

        std::size_t const limit = match.route ? match.route->body_limit : default_body_limit;
        auto too_large_answer = [&] {
            return match.route && match.route->too_large ? match.route->too_large() : Answer::detail(413, "请求体过大");
        };
        if (auto const content_length = header_parser->content_length(); content_length && *content_length > limit) {
            auto answer = too_large_answer();
            log_access(peer, request.method, request.path, answer.status, header.version());
            co_await write_answer(stream, answer, header.version(), false, false);
            co_return;
        }
        ReceivedBody received;
        std::exception_ptr storage_failure;
        try {
            received = co_await read_request_body(stream, buffer, std::move(header_parser), limit, request);
        } catch (std::system_error const&) {
            storage_failure = std::current_exception();
        }
        if (storage_failure) {
            auto answer = answer_for_failure(storage_failure);
            log_access(peer, request.method, request.path, answer.status, received.version);
            co_await write_answer(stream, answer, received.version, false, false);
            co_return;
        }
        if (received.error) {
            std::optional<Answer> answer;
            if (received.error == bhttp::error::body_limit)
                answer = too_large_answer();
            else if (is_storage_failure(received.error))
                answer = answer_for_failure(std::make_exception_ptr(std::system_error(received.error, "request body")));
            else if (received.error != bhttp::error::end_of_stream && received.error != asio::error::eof)
                answer = Answer::detail(400, "Bad Request");
            if (answer) {
                log_access(peer, request.method, request.path, answer->status, received.version);
                co_await write_answer(stream, *answer, received.version, false, false);
            }
            co_return;
        }
        stream.expires_never();

        bool const keep_alive = received.keep_alive;
        Answer answer;
        try {
            answer = co_await dispatch_request(router, request, true);
        } catch (...) {
            answer = answer_for_failure(std::current_exception());
        }
        // The body file goes once the handler is done with it, before the answer is sent.
        request.body_file.reset();
        log_access(peer, request.method, request.path, answer.status, received.version);
        stream.expires_after(std::chrono::seconds(300));
        bool const written = co_await write_answer(stream, answer, received.version, keep_alive,
                                                   request.method == bhttp::verb::head, is_api_path(request.path));
        if (written && answer.after_sent) answer.after_sent();
        if (!written || !keep_alive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

awaitable<Answer> dispatch_request(Router const& router, Request& request, bool guard_passed)
{
    auto match = router.match(request.method, request.path, false);
    if (!match.route) {
        co_return match.path_known ? Answer::detail(405, "Method Not Allowed")
                                   : Answer::detail(404, "Not Found");
    }
    request.path_params = std::move(match.params);
    try {
        if (match.route->guard && !guard_passed) {
            if (auto refusal = match.route->guard(request)) co_return std::move(*refusal);
        }
        co_return co_await match.route->handler(request);
    } catch (...) {
        co_return answer_for_failure(std::current_exception());
    }
}

awaitable<void> serve(tcp::acceptor& acceptor, Router const& router)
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
        if (open_connections >= connection_limit) {
            refused_connections.note(std::to_string(open_connections) + " open");
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        asio::co_spawn(executor, serve_connection(std::move(socket), router), [](std::exception_ptr failure) {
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
