// One accepted WebSocket connection as handlers see it. One reader (the handler's receive
// loop) and any number of senders: sends are queued so that two writes never overlap.
// Every send reports whether it reached the socket; a closed socket is a normal outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace http {

struct Frame {
    enum class Kind { text, binary, closed, failed } kind;
    std::string data;             // payload, or the failure's text for `failed`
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
