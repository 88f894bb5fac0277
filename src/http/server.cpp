#include "http/server.hpp"

namespace http {

boost::asio::awaitable<Answer> dispatch_request(Router const& router, Request& request)
{
    auto match = router.match(request.method, request.path, false);
    if (!match.route) {
        co_return match.path_known ? Answer::detail(405, "Method Not Allowed")
                                   : Answer::detail(404, "Not Found");
    }
    request.path_params = std::move(match.params);
    if (match.route->guard) {
        if (auto refusal = match.route->guard(request)) co_return std::move(*refusal);
    }
    try {
        co_return co_await match.route->handler(request);
    } catch (...) {
        co_return answer_for_failure(std::current_exception());
    }
}

boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor&, Router const&)
{
    co_return;
}

}  // namespace http
