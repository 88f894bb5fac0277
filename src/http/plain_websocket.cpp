#include "http/websocket_session.hpp"

namespace http::stages {

template awaitable<void> serve_socket(Server::State&, beast::tcp_stream, bhttp::request<bhttp::empty_body>,
                                      SocketRoute const&, Request);

}  // namespace http::stages
