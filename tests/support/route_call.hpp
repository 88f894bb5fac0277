// Calls a route of a Router in-process through the server's request stages (match, the
// refusals on the header, guard, handler, failure boundary), on a private event loop. For
// handler-level tests that need no socket; integration tests go through the real binary
// instead.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "http/answers.hpp"
#include "http/router.hpp"

namespace test_support {

struct RouteCall {
    http::Verb method = http::Verb::get;
    std::string target;  // path with optional ?query
    std::string body;    // sent as JSON unless `headers` name another Content-Type, as the page does
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Authorization", "Bearer x"}
};

// 404/405 like the server when nothing matches.
http::Answer call_route(http::Router const& router, RouteCall const& call);

// The answer's body parsed as JSON (throws when it is not JSON).
common::Json answer_json(http::Answer const& answer);

}  // namespace test_support
