// multipart/form-data bodies (RFC 7578): the boundary from the Content-Type header and
// the parts between the delimiters, each with its name, file name, declared content type
// and bytes. The bytes are views into the request body, so a 100 MiB upload is never
// copied; the body must outlive the parts.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace http {

struct FormPart {
    std::string name;                          // `name` of Content-Disposition
    std::optional<std::string> filename;       // `filename`, present for file parts
    std::optional<std::string> content_type;   // the part's Content-Type value as sent, trimmed
    std::string_view bytes;                    // view into the parsed body
};

// A body that is not a well-formed multipart/form-data message.
struct MultipartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The boundary of a "multipart/form-data; boundary=..." header value (quoted or not);
// nullopt for another media type or a missing or unusable boundary.
std::optional<std::string> form_boundary(std::string_view content_type);

// Splits `body` at the delimiters of `boundary`. Throws MultipartError for a missing
// first delimiter, a truncated part or closing delimiter, or a malformed part header.
std::vector<FormPart> parse_multipart(std::string const& body, std::string_view boundary);
std::vector<FormPart> parse_multipart(std::string&& body, std::string_view boundary) = delete;

// The request's form: boundary from its Content-Type header, parts from its body.
std::vector<FormPart> parse_form(Request const& request);

// The first part of that name, or nullptr.
FormPart const* find_part(std::vector<FormPart> const& parts, std::string_view name);

}  // namespace http
