/*
 * Builds an http::Request by hand from a RouteCall and runs the server's dispatch coroutine to its
 * end on an event loop local to the call, so the caller simply blocks until the answer is there.
 */
#include "support/route_call.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/server.hpp"

namespace test_support {

http::Answer call_route(http::Router const& router, RouteCall const& call)
{
    http::Request request;
    request.method = call.method;
    auto question = call.target.find('?');
    request.path = call.target.substr(0, question);
    if (question != std::string::npos) request.query = call.target.substr(question + 1);
    request.body = call.body;
    for (auto const& [name, value] : call.headers) request.headers.insert(name, value);
    // Comes after the caller's headers are copied, so a Content-Type given there wins over the
    // JSON default.
    if (!call.body.empty() && request.headers.find(boost::beast::http::field::content_type) == request.headers.end())
        request.headers.set(boost::beast::http::field::content_type, "application/json");
    request.peer = "127.0.0.1:0";

    boost::asio::io_context loop;
    http::Answer answer;
    // Capturing `answer` by reference works because loop.run() below returns after this handler
    // has stored the result.
    boost::asio::co_spawn(loop, http::dispatch_request(router, request),
                          [&](std::exception_ptr failure, http::Answer result) {
                              answer = failure ? http::answer_for_failure(failure) : std::move(result);
                          });
    loop.run();
    return answer;
}

common::Json answer_json(http::Answer const& answer) { return common::Json::parse(answer.body); }

}  // namespace test_support
