// One terminal socket as the browser holds it: connects to /ws/terminal/... (over TLS when
// given a TLS context), keeps every text frame and every output byte with the moment it
// arrived, and lets the benchmark wait for a condition on them. Sends are sequential (one
// caller at a time). It also speaks the socket of ttyd, the peer the benchmark measures
// against: subprotocol "tty", frames whose first byte is the command ('0' input and
// output, '1' resize), opened by a JSON frame with the terminal's size.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

namespace bench {

using Clock = std::chrono::steady_clock;
using TlsContext = std::shared_ptr<boost::asio::ssl::context>;

enum class Protocol { pelmora, ttyd };

// A client TLS context that trusts exactly the server certificate in `certificate_file`
// (the benchmark's own self-signed one).
TlsContext trusting_only(std::string const& certificate_file);

class TerminalClient : public std::enable_shared_from_this<TerminalClient> {
public:
    // Connects and upgrades, over TLS when `tls` is set; `opened_at` is taken before the
    // TCP connect.
    static boost::asio::awaitable<std::shared_ptr<TerminalClient>>
    open(int port, std::string_view target, TlsContext tls = nullptr, Protocol protocol = Protocol::pelmora);

    TerminalClient(boost::asio::any_io_executor executor, TlsContext tls, Protocol protocol = Protocol::pelmora);

    // Typed text (ttyd: an input frame).
    boost::asio::awaitable<void> send_text(std::string_view text);
    boost::asio::awaitable<void> send_resize(int columns, int rows);
    // Sends "close_terminal" and closes the socket.
    boost::asio::awaitable<void> close();
    // Closes the socket only, as a closed browser tab does: the terminal lives on.
    boost::asio::awaitable<void> disconnect();

    // Each wait returns false when `limit` passes first or the socket ends.
    boost::asio::awaitable<bool> wait_for_session_id(std::chrono::milliseconds limit);
    boost::asio::awaitable<bool> wait_for_first_output(std::chrono::milliseconds limit);
    boost::asio::awaitable<bool> wait_for_first_screen(std::chrono::milliseconds limit);
    // Until `output` holds `text`. With `trim`, only a short tail of `output` is kept (floods).
    boost::asio::awaitable<bool> wait_for_output(std::string_view text, std::chrono::milliseconds limit,
                                                 bool trim = false);
    // Waits until no output has arrived for `quiet` (at most `limit` in all).
    boost::asio::awaitable<void> wait_for_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

    std::string output;              // binary bytes received (the benchmark may clear it)
    std::uint64_t output_total = 0;  // every binary byte ever received
    std::vector<std::string> texts;  // text frames received
    Clock::time_point opened_at{};
    std::optional<Clock::time_point> session_id_at;
    std::optional<Clock::time_point> first_output_at;
    // The first frame that draws the screen: output, or the history a resumed socket gets.
    std::optional<Clock::time_point> first_screen_at;
    Clock::time_point last_output_at{};
    bool ended = false;
    std::string session_name;  // from "session_id:"

private:
    enum class Goal { session_id, first_output, first_screen, text, ended };
    // Conditions are named, not passed as closures, and texts travel as views: GCC 12
    // destroys a temporary with a destructor inside a co_await expression twice.
    bool reached(Goal goal, std::string_view text, bool trim);
    boost::asio::awaitable<bool> wait_for(Goal goal, std::string_view text, std::chrono::milliseconds limit, bool trim);
    boost::asio::awaitable<void> read_loop();
    boost::asio::awaitable<void> send_frame(std::string_view frame, bool text);

    using PlainSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
    using SecureSocket = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
    TlsContext tls_;  // outlives the socket that uses it
    Protocol protocol_;
    std::variant<PlainSocket, SecureSocket> socket_;
    boost::asio::steady_timer wake_;
};

// Ends a session for good through the session API (tmux session, output file, record);
// false when the server did not confirm it.
boost::asio::awaitable<bool> delete_session(int port, std::string const& token, std::string const& name,
                                            TlsContext tls = nullptr);

// One API request with a JSON body (none when `body` is null); the answer's JSON.
boost::asio::awaitable<nlohmann::json> call_api(int port, TlsContext tls, boost::beast::http::verb verb,
                                                std::string const& target, std::string const& token,
                                                nlohmann::json const& body);

boost::asio::awaitable<void> pause(std::chrono::milliseconds duration);

}  // namespace bench
