// Opening the listening socket: IPv6 dual stack on "::", falling back to IPv4 on
// "0.0.0.0" when the dual-stack socket cannot be had, with the service's log lines.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace app {

// Gives a listening acceptor, or nullptr after the critical line (the caller then ends
// the process with a failure status).
std::unique_ptr<boost::asio::ip::tcp::acceptor> open_listener(boost::asio::io_context& loop, long long port);

}  // namespace app
