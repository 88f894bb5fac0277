/*
 * Turns a method and a path into the route or socket to run, and gives refusals and failures the
 * body style that route has chosen. Routes are registered first; each lookup then walks the
 * vectors in order and lets match_pattern fill the decoded parameters. The result points into
 * those vectors, so a later registration can move what it points to. Once a handler has thrown,
 * answer_failure turns the exception into an answer.
 */
#include "http/router.hpp"

#include "common/failure_text.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"

namespace http {

// Pattern and path are consumed in step, one slash and one segment a round, and both must run out
// together. "/a/{id}" on "/a/x%2Fy" gives id = "x/y": decoding comes after the split, so an
// encoded slash opens no new segment. After a false result params may hold captures of the
// segments that did match.
bool match_pattern(std::string_view pattern, std::string_view path, std::map<std::string, std::string>& params)
{
    params.clear();
    if (pattern.ends_with("/*")) {
        auto prefix = pattern.substr(0, pattern.size() - 1);  // keeps the slash
        if (!path.starts_with(prefix) || path.size() == prefix.size()) return false;
        params["path"] = common::percent_decode(path.substr(prefix.size()));
        return true;
    }
    while (!pattern.empty() || !path.empty()) {
        if (pattern.empty() || path.empty() || pattern.front() != '/' || path.front() != '/') return false;
        pattern.remove_prefix(1);
        path.remove_prefix(1);
        auto pattern_end = pattern.find('/');
        auto path_end = path.find('/');
        auto pattern_segment = pattern.substr(0, pattern_end);
        auto path_segment = path.substr(0, path_end);
        if (pattern_segment.starts_with('{') && pattern_segment.ends_with('}')) {
            if (path_segment.empty()) return false;
            auto name = std::string(pattern_segment.substr(1, pattern_segment.size() - 2));
            params[name] = common::percent_decode(path_segment);
        } else if (pattern_segment != path_segment) {
            return false;
        }
        pattern = pattern_end == std::string_view::npos ? std::string_view{} : pattern.substr(pattern_end);
        path = path_end == std::string_view::npos ? std::string_view{} : path.substr(path_end);
    }
    return true;
}

Answer Route::refuse(unsigned status, std::string const& text) const
{
    // The status is kept in both styles here, unlike the 200 of flagged_failure.
    if (failures == FailureStyle::detail) return Answer::detail(status, text);
    return Answer::json(failure(text), status);
}

namespace {

// The failed answer of a `success_flag` route: HTTP 200, as the page expects of it.
Answer flagged_failure(FailureReport const& report, std::string const& text)
{
    auto body = failure(text);
    for (auto const& [name, value] : report.members.items()) body[name] = value;
    return Answer::json(body);
}

}  // namespace

Answer Route::answer_failure(std::exception_ptr const& thrown) const
{
    if (failures == FailureStyle::detail) return answer_for_failure(thrown);
    try {
        std::rethrow_exception(thrown);
    } catch (ApiError const& e) {
        return flagged_failure(report, e.what());
    } catch (std::exception const& e) {
        auto const text = common::failure_text(e);
        auto const kind = common::failure_kind(e);
        auto& log = common::logger(report.logger);
        // The lines are chosen at run time, so the compiler cannot check their placeholders;
        // naming the arguments lets a line use either, both or neither.
        for (auto const* line : report.lines)
            log.error(fmt::runtime(line), fmt::arg("text", text), fmt::arg("kind", kind));
        return flagged_failure(report, report.answer_text ? report.answer_text : text);
    } catch (...) {
        common::logger(report.logger).error("Unhandled request failure of unknown kind");
        return flagged_failure(report, report.answer_text ? report.answer_text : "Internal Server Error");
    }
}

void Router::add(Route route) { routes_.push_back(std::move(route)); }

void Router::add_with_success_flag(Verb method, std::string pattern, Guard guard, Handler handler, FailureReport report)
{
    add({.method = method,
         .pattern = std::move(pattern),
         .guard = std::move(guard),
         .handler = std::move(handler),
         .failures = FailureStyle::success_flag,
         .report = std::move(report)});
}
void Router::add_socket(SocketRoute route) { sockets_.push_back(std::move(route)); }

RouteMatch Router::match(Verb method, std::string_view path, bool is_upgrade) const
{
    RouteMatch result;
    std::map<std::string, std::string> params;
    if (is_upgrade && method == Verb::get) {
        for (auto const& socket : sockets_) {
            if (match_pattern(socket.pattern, path, params)) {
                result.socket = &socket;
                result.params = std::move(params);
                result.path_known = true;
                return result;
            }
        }
    }
    for (auto const& route : routes_) {
        if (!match_pattern(route.pattern, path, params)) continue;
        result.path_known = true;
        // The search goes on past a route of another method, since a later one may have the same
        // path with this method.
        if (route.method == method) {
            result.route = &route;
            result.params = std::move(params);
            return result;
        }
    }
    // A socket's path asked for without a GET upgrade is still a known path, so it ends in 405 and
    // not 404.
    if (!result.path_known) {
        for (auto const& socket : sockets_) {
            if (match_pattern(socket.pattern, path, params)) result.path_known = true;
        }
    }
    return result;
}

}  // namespace http
