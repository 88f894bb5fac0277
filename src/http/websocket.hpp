// One accepted WebSocket connection as handlers see it. One reader (the handler's receive
// loop) and any number of senders: sends are queued so that two writes never overlap.
// Every send reports whether it reached the socket; a closed socket is a normal outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace http {

struct Frame {
    enum class Kind { text, binary, closed, failed } kind;
    std::string data;                 // payload, or the failure's text for `failed`
    boost::system::error_code error;  // why a `failed` frame failed

    // The connection ended without a close frame in a way that is no fault: the peer went
    // away (end of stream, reset) or the server is stopping.
    bool peer_gone() const
    {
        namespace error_codes = boost::asio::error;
        return error == error_codes::eof || error == error_codes::connection_reset ||
            error == error_codes::operation_aborted || error == error_codes::broken_pipe;
    }
};

class WebSocket {
public:
    virtual ~WebSocket() = default;

    // Unique among the open connections of this process.
    virtual std::uint64_t client_id() const = 0;

    virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
    virtual boost::asio::awaitable<bool> send_binary(std::string bytes) = 0;
    virtual boost::asio::awaitable<Frame> receive() = 0;
    virtual bool is_open() const = 0;
};

// Largest message the server accepts from a browser; a larger one closes with 1009.
inline constexpr std::size_t max_websocket_message = 4 * 1024 * 1024;

}  // namespace http
