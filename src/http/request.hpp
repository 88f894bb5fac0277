// The small view of an HTTP request that guards and handlers see: no socket, no Beast
// stream. Path parameters are percent-decoded once, as the router matched them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "common/json_file.hpp"

namespace http {

using Verb = boost::beast::http::verb;

class Request {
public:
    Verb method = Verb::get;
    std::string path;          // as sent, without the query, still percent-encoded
    std::string query;         // raw text after '?', empty when absent
    std::string body;
    boost::beast::http::fields headers;
    std::map<std::string, std::string> path_params;
    std::string peer;          // "address:port" of the client

    // The decoded path parameter; empty text when the route has none of that name.
    std::string const& path_param(std::string const& name) const;
    // The decoded query parameter, or nullopt when absent.
    std::optional<std::string> query_param(std::string_view name) const;
    // The header's value (name in any case), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    // Parses the body as JSON; throws BodyMismatch when it is not JSON.
    common::Json json_body() const;
};

}  // namespace http
