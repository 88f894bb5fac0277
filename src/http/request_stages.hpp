// The stages of a request that need no connection: what the header alone decides (the
// route, the refusals of the protocol, of other sites and of the route's guard, a body
// above the route's limit) and the handler's answer. The connection (http_connection.hpp)
// runs them between its reads and writes; dispatch_request runs them on a request that is
// already whole, so handler tests meet the same refusals as browsers do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>

#include "http/router.hpp"

namespace http {

using RequestHeader = boost::beast::http::request_header<>;

// The client's address without its port, as connections are counted and logins throttled.
std::string address_of(boost::asio::ip::tcp::endpoint const& endpoint);

// The request as guards and handlers see it: method, path and query split, the fields copied.
void fill_request(Request& request, RequestHeader const& header, std::string const& peer);

// One line per answered request; never the query string (terminal sockets carry the token there).
void log_access(std::string const& peer, Verb method, std::string const& path, unsigned status, unsigned version);

bool is_api_path(std::string_view path);

// RFC 9112 6.3: a request whose framing is not plain Content-Length or chunked alone
// cannot be read safely (the rest could be taken for a second request).
bool has_sound_framing(RequestHeader const& header);

// Whether an upgrade's Origin (when sent) names the host the request was sent to, so that
// a page of another site cannot open a terminal with a token it has come by.
bool same_origin_or_none(boost::beast::http::fields const& header);

// The refusal of a request on its header alone, or nothing when its route may run: no
// route (404/405), a state-changing request another site could have sent, the route's
// guard. `has_body`: the request declares a body.
std::optional<Answer> refusal_on_header(RouteMatch const& match, Request const& request, bool has_body);

// The route's answer to a body above its limit.
Answer too_large_answer(Route const& route);
// The refusal of a body whose declared length is above the route's limit.
std::optional<Answer> refusal_of_length(Route const& route, std::optional<std::uint64_t> length);
// The route's answer to a body that could not be stored on its way in (logged here).
Answer not_stored_answer(Route const& route, Request const& request, std::error_code const& reason);

// The route's answer to a request whose body is in: the handler's, or its failure's;
// API answers are compressed when the client accepts it.
boost::asio::awaitable<Answer> answer_request(Route const& route, Request& request);

// The route's handler alone; whatever it throws becomes its answer.
boost::asio::awaitable<Answer> run_handler(Route const& route, Request& request);

}  // namespace http
