// Routes: method + path pattern + guard + handler. A `{param}` matches exactly one
// non-empty segment; routes are tried in the order they were added. An unknown path
// answers 404, a known path with another method 405. Guards are data in the route
// entry: a guard returns an Answer to refuse, or nothing to let the handler run.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/answers.hpp"
#include "http/request.hpp"

namespace http {

class WebSocket;

using Guard = std::function<std::optional<Answer>(Request const&)>;
using Handler = std::function<boost::asio::awaitable<Answer>(Request&)>;
using SocketHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocket>, Request&)>;

// The body limit of a route unless it names its own: enough for every JSON document the
// service takes, small enough that many clients holding bodies cost little.
inline constexpr std::size_t default_body_limit = 64 * 1024;
// Bodies up to this size are received in memory; larger limits receive into a BodyFile.
inline constexpr std::size_t memory_body_limit = 1024 * 1024;

// What a route's body is: a state-changing request must say so in its Content-Type, which
// a page of another site cannot do for JSON without the browser asking first.
// `raw` bodies are bytes as they are (application/octet-stream), which a page of another
// site cannot send without the browser asking first either.
enum class BodyKind { json, multipart, raw };

// How a route answers its failures: {"detail": text} with an error status, or (the
// authentication, session, remote-configuration and import APIs) {"success": false,
// "error": text}.
enum class FailureStyle { detail, success_flag };

// What the failure boundary writes and answers when the handler of a `success_flag` route
// throws. Each line goes to `logger`; "{text}" is the failure's text (common::failure_text),
// "{kind}" its kind. An ApiError is a refusal, logged where it was thrown (a store's): it is
// answered with its own text and writes no line.
struct FailureReport {
    char const* logger = "pelmora";
    std::vector<char const*> lines = {"Unhandled request failure: {text}"};
    // The error text of an unexpected failure instead of its own (null: its own).
    char const* answer_text = nullptr;
    // Members the failed answer carries beside `success` and `error` ({"configs": []}).
    Json members = Json::object();
};

struct Route {
    Verb method;
    std::string pattern;  // "/api/sessions/{session_id}"; "/assets/*" matches below a prefix
    Guard guard;          // empty: no guard
    Handler handler;
    std::size_t body_limit = default_body_limit;
    // The answer to a body above the limit; empty: refuse(413, "请求体过大").
    std::function<Answer()> too_large = {};
    BodyKind body = BodyKind::json;
    // The handler reads the body itself through Request::read_body while it arrives (up to
    // `body_limit`), instead of receiving it whole: for bodies of any size that go straight
    // to their destination. A body left unread ends the connection after the answer.
    bool streams_body = false;
    FailureStyle failures = FailureStyle::detail;
    FailureReport report = {};  // for `success_flag` failures
    // The answer when a body cannot be stored on its way in (the disk is full), given the
    // system's reason; empty: refuse(500, reason).
    std::function<Answer(std::string const& reason)> body_not_stored = {};

    // A refusal of the server (before the handler runs) in the route's own style.
    Answer refuse(unsigned status, std::string const& text) const;
    // The failure boundary: what the handler threw, logged and answered in the route's style.
    Answer answer_failure(std::exception_ptr const& failure) const;
};

struct SocketRoute {
    std::string pattern;
    Guard guard;  // its refusal is sent as the answer to the upgrade request
    SocketHandler handler;
};

struct RouteMatch {
    Route const* route = nullptr;
    SocketRoute const* socket = nullptr;
    std::map<std::string, std::string> params;
    bool path_known = false;  // some route has this path (for 405)
};

class Router {
public:
    void add(Route route);
    // A route whose failures, also those the server finds before the handler, answer
    // {"success": false, "error": ...}; those of its handler are logged as `report` says.
    void add_with_success_flag(Verb method, std::string pattern, Guard guard, Handler handler, FailureReport report);
    void add_socket(SocketRoute route);

    RouteMatch match(Verb method, std::string_view path, bool is_upgrade) const;

    // The routes in the order they are matched (sockets not among them).
    std::vector<Route> const& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
    std::vector<SocketRoute> sockets_;
};

// Matches `path` against `pattern`; fills decoded params. Exposed for tests.
bool match_pattern(std::string_view pattern, std::string_view path, std::map<std::string, std::string>& params);

}  // namespace http
