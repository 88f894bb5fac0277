// The HTTP/1.1 + WebSocket server: one coroutine per connection on the event loop.
// Requests are routed by the Router; guards run before a body is read or a socket is
// accepted; failures become answers at one boundary (answers.hpp). Bodies of routes whose
// limit exceeds default_body_limit are received into a BodyFile (request.hpp), never whole
// into memory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/router.hpp"

namespace http {

// Match, guard and handler for one complete request (no upgrade). Used by the server
// (which has run the guard on the header already: guard_passed) and by handler-level tests.
boost::asio::awaitable<Answer> dispatch_request(Router const& router, Request& request, bool guard_passed = false);

// Accepts connections on `acceptor` until it is closed; each connection runs on the
// acceptor's executor.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, Router const& router);

}  // namespace http
