#include "http/request.hpp"

#include <boost/url/parse_query.hpp>

#include "http/answers.hpp"

namespace http {

std::string const& Request::path_param(std::string const& name) const
{
    static std::string const empty;
    auto found = path_params.find(name);
    return found == path_params.end() ? empty : found->second;
}

std::optional<std::string> Request::query_param(std::string_view name) const
{
    auto params = boost::urls::parse_query(query);
    if (!params) return std::nullopt;
    for (auto const& param : *params) {
        if (param.key == name) return std::string(param.value);
    }
    return std::nullopt;
}

std::optional<std::string> Request::header(std::string_view name) const
{
    auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return std::string(found->value());
}

common::Json Request::json_body() const
{
    try {
        return common::Json::parse(body);
    } catch (common::Json::parse_error const& e) {
        throw BodyMismatch(std::string("JSON decode error: ") + e.what());
    }
}

}  // namespace http
