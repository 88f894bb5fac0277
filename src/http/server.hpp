// The HTTP/1.1 + WebSocket server: one coroutine per connection on the event loop. A
// connection goes through its stages in order: read the header, match the route once,
// refuse what the protocol or the route forbids (guards run here, before a body is read
// or a socket is accepted), read the body, run the handler; failures become answers at
// one boundary (answers.hpp). Bodies of routes whose limit exceeds memory_body_limit are
// received into a BodyFile (request.hpp), never whole into memory.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connection_table.hpp"
#include "http/router.hpp"

namespace http {

// The stages of a connection for one request whose body is already whole (no upgrade):
// the refusals on the header and of the body's length, the guard, the handler and the
// compression of its answer. For handler-level tests.
boost::asio::awaitable<Answer> dispatch_request(Router const& router, Request& request);

// The PEM files of a port that speaks TLS: the certificate chain and its private key.
struct TlsFiles {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

class Server {
public:
    // With `tls`, the port serves HTTPS and WSS, and answers plain HTTP with a redirect to
    // https; throws std::runtime_error when the files cannot be used.
    explicit Server(Router const& router, std::optional<TlsFiles> tls = std::nullopt, ConnectionLimits limits = {});
    ~Server();
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;

    // Accepts connections on `acceptor` until it is closed; each connection runs on the
    // acceptor's executor.
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor);

    // Closes with a close frame every open WebSocket whose route's guard now refuses the
    // request it was opened with: its token was revoked (one sign-in ended) or no token
    // holds any more (a password change). Their pages ask for the password and resume.
    void end_sockets_no_longer_allowed();

    // Loads the certificate and key again (a renewal); connections already open keep the
    // ones they began with. Throws std::runtime_error and keeps the old ones on failure.
    void reload_certificate();
    bool speaks_tls() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace http
