#include "http/request_stages.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "http/compression.hpp"
#include "http/server.hpp"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::asio::awaitable;

std::string address_of(boost::asio::ip::tcp::endpoint const& endpoint)
{
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

void fill_request(Request& request, RequestHeader const& header, std::string const& peer)
{
    request.method = header.method();
    auto target = std::string(header.target());
    auto question = target.find('?');
    request.path = target.substr(0, question);
    request.query = question == std::string::npos ? std::string() : target.substr(question + 1);
    request.headers = header;  // copies the fields
    request.peer = peer;
}

void log_access(std::string const& peer, Verb method, std::string const& path, unsigned status, unsigned version)
{
    common::server_log().info("{} - \"{} {} HTTP/{}.{}\" {}", peer, std::string(bhttp::to_string(method)), path,
                              version / 10, version % 10, status);
}

bool is_api_path(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

bool has_sound_framing(RequestHeader const& header)
{
    auto const encodings = header.equal_range(bhttp::field::transfer_encoding);
    if (encodings.first == encodings.second) return true;
    if (header.find(bhttp::field::content_length) != header.end()) return false;
    std::string all;
    for (auto field = encodings.first; field != encodings.second; ++field) {
        if (!all.empty()) all += ',';
        all += std::string(field->value());
    }
    return beast::iequals(common::trim(all), "chunked");
}

bool same_origin_or_none(bhttp::fields const& header)
{
    auto const origin_field = header.find(bhttp::field::origin);
    if (origin_field == header.end()) return true;
    std::string_view origin = origin_field->value();
    for (std::string_view scheme : {"http://", "https://"}) {
        if (origin.size() > scheme.size() && beast::iequals(origin.substr(0, scheme.size()), scheme)) {
            auto authority = origin.substr(scheme.size());
            if (authority.ends_with('/')) authority.remove_suffix(1);
            return beast::iequals(authority, header[bhttp::field::host]);
        }
    }
    return false;
}

namespace {

// The media type of the request without parameters, in lower case.
std::string media_type(bhttp::fields const& headers)
{
    auto type = std::string(headers[bhttp::field::content_type]);
    type = common::trim(type.substr(0, type.find(';')));
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    return type;
}

bool changes_state(Verb method) { return method != Verb::get && method != Verb::head && method != Verb::options; }

// What a page of another site could send without the browser asking first: a request from
// another origin, or a body that does not declare the route's own kind.
std::optional<Answer> cross_site_refusal(Route const& route, Request const& request, bool has_body)
{
    if (!changes_state(request.method)) return std::nullopt;
    if (!same_origin_or_none(request.headers)) return route.refuse(403, "跨站请求被拒绝");
    auto const type = media_type(request.headers);
    if (type.empty() && !has_body) return std::nullopt;
    bool const fits = type == "application/json" ||
        (route.body == BodyKind::multipart && type == "multipart/form-data") ||
        (route.body == BodyKind::raw && type == "application/octet-stream");
    if (fits) return std::nullopt;
    switch (route.body) {
    case BodyKind::multipart:
        return route.refuse(415, "请求类型必须为 multipart/form-data");
    case BodyKind::raw:
        return route.refuse(415, "Content-Type must be application/octet-stream");
    default:
        return route.refuse(415, "请求类型必须为 application/json");
    }
}

}  // namespace

std::optional<Answer> refusal_on_header(RouteMatch const& match, Request const& request, bool has_body)
{
    if (!match.route)
        return match.path_known ? Answer::detail(405, "Method Not Allowed") : Answer::detail(404, "Not Found");
    if (auto refusal = cross_site_refusal(*match.route, request, has_body)) return refusal;
    if (!match.route->guard) return std::nullopt;
    try {
        return match.route->guard(request);
    } catch (...) {
        return answer_for_failure(std::current_exception());
    }
}

Answer too_large_answer(Route const& route)
{
    return route.too_large ? route.too_large() : route.refuse(413, "请求体过大");
}

std::optional<Answer> refusal_of_length(Route const& route, std::optional<std::uint64_t> length)
{
    if (length && *length > route.body_limit) return too_large_answer(route);
    return std::nullopt;
}

Answer not_stored_answer(Route const& route, Request const& request, std::error_code const& reason)
{
    common::logger("pelmora").error("请求体无法保存: {} {}: {}", std::string(bhttp::to_string(request.method)),
                                    request.path, reason.message());
    return route.body_not_stored ? route.body_not_stored(reason.message()) : route.refuse(500, reason.message());
}

awaitable<Answer> run_handler(Route const& route, Request& request)
{
    try {
        co_return co_await route.handler(request);
    } catch (...) {
        co_return route.answer_failure(std::current_exception());
    }
}

awaitable<Answer> answer_request(Route const& route, Request& request)
{
    Answer answer = co_await run_handler(route, request);
    // The body file goes once the handler is done with it, before the answer is sent.
    request.body_file.reset();
    if (is_api_path(request.path)) compress_if_accepted(answer, request.header("Accept-Encoding").value_or(""));
    co_return answer;
}

namespace {

// A whole body handed to a route that reads its body as a stream, piece by piece.
void offer_whole_body(Request& request)
{
    auto left = std::make_shared<std::string_view>(request.body);
    request.body_length = left->size();
    request.read_body = [left](char* out, std::size_t size) -> awaitable<std::size_t> {
        auto const taken = left->copy(out, size);
        left->remove_prefix(taken);
        co_return taken;
    };
}

}  // namespace

awaitable<Answer> dispatch_request(Router const& router, Request& request)
{
    auto match = router.match(request.method, request.path, false);
    request.path_params = std::move(match.params);
    bool const has_body = !request.body.empty();
    if (auto refusal = refusal_on_header(match, request, has_body)) co_return std::move(*refusal);
    auto const& route = *match.route;
    if (auto refusal = refusal_of_length(route, request.body.size())) co_return std::move(*refusal);
    if (route.streams_body) {
        offer_whole_body(request);
        co_return co_await run_handler(route, request);
    }
    co_return co_await answer_request(route, request);
}

}  // namespace http
