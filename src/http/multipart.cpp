#include "http/multipart.hpp"

#include <algorithm>
#include <functional>
#include <map>

#include "common/text.hpp"

namespace http {

namespace {

constexpr std::string_view crlf = "\r\n";

// A header value split into its leading value and its `key=value` parameters (keys in
// lower case, quoted values unquoted). nullopt when a quoted value is not closed.
struct HeaderValue {
    std::string value;
    std::map<std::string, std::string> params;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<HeaderValue> parse_header_value(std::string_view text)
{
    HeaderValue result;
    auto first_end = text.find(';');
    result.value = trim_blanks(text.substr(0, first_end));
    std::size_t pos = first_end == std::string_view::npos ? text.size() : first_end + 1;
    while (pos < text.size()) {
        auto key_end = text.find_first_of("=;", pos);
        auto key = common::to_lower(trim_blanks(text.substr(pos, key_end - pos)));
        if (key_end == std::string_view::npos || text[key_end] == ';') {
            if (!key.empty()) result.params[key] = "";
            pos = key_end == std::string_view::npos ? text.size() : key_end + 1;
            continue;
        }
        pos = key_end + 1;
        while (pos < text.size() && is_blank(text[pos])) ++pos;
        std::string value;
        if (pos < text.size() && text[pos] == '"') {
            // Browsers send a backslash as it is and a quote as %22; RFC clients escape
            // both with a backslash. Only those two escapes are undone.
            ++pos;
            bool closed = false;
            while (pos < text.size()) {
                char c = text[pos++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && pos < text.size() && (text[pos] == '"' || text[pos] == '\\')) c = text[pos++];
                value += c;
            }
            if (!closed) return std::nullopt;
            auto next = text.find(';', pos);
            pos = next == std::string_view::npos ? text.size() : next + 1;
        } else {
            auto value_end = text.find(';', pos);
            value = trim_blanks(text.substr(pos, value_end - pos));
            pos = value_end == std::string_view::npos ? text.size() : value_end + 1;
        }
        if (!key.empty()) result.params[key] = std::move(value);
    }
    return result;
}

// Reads the header lines of one part starting at `pos`; leaves `pos` at its content.
FormPart parse_part_headers(std::string_view body, std::size_t& pos)
{
    FormPart part;
    bool has_disposition = false;
    for (;;) {
        auto line_end = body.find(crlf, pos);
        if (line_end == std::string_view::npos) throw MultipartError("truncated part headers");
        auto line = body.substr(pos, line_end - pos);
        pos = line_end + crlf.size();
        if (line.empty()) break;
        if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos ||
            is_blank(line.front()))
            throw MultipartError("malformed part header");
        auto colon = line.find(':');
        if (colon == std::string_view::npos) throw MultipartError("malformed part header");
        auto name = common::to_lower(trim_blanks(line.substr(0, colon)));
        auto value = trim_blanks(line.substr(colon + 1));
        if (name == "content-disposition") {
            auto parsed = parse_header_value(value);
            if (!parsed) throw MultipartError("malformed Content-Disposition");
            auto found_name = parsed->params.find("name");
            if (found_name == parsed->params.end()) throw MultipartError("part without a name");
            part.name = found_name->second;
            if (auto found = parsed->params.find("filename"); found != parsed->params.end())
                part.filename = found->second;
            has_disposition = true;
        } else if (name == "content-type") {
            part.content_type = std::string(value);
        }
    }
    if (!has_disposition) throw MultipartError("part without Content-Disposition");
    return part;
}

}  // namespace

std::optional<std::string> form_boundary(std::string_view content_type)
{
    auto parsed = parse_header_value(content_type);
    if (!parsed || common::to_lower(parsed->value) != "multipart/form-data") return std::nullopt;
    auto found = parsed->params.find("boundary");
    if (found == parsed->params.end()) return std::nullopt;
    auto const& boundary = found->second;
    // RFC 2046: 1 to 70 characters, no line breaks.
    if (boundary.empty() || boundary.size() > 70 || boundary.find_first_of("\r\n") != std::string::npos)
        return std::nullopt;
    return boundary;
}

std::vector<FormPart> parse_multipart(std::string const& body_text, std::string_view boundary)
{
    std::string_view body = body_text;
    std::string const delimiter = "--" + std::string(boundary);
    std::string const next_delimiter = "\r\n" + delimiter;
    std::boyer_moore_horspool_searcher const find_next(next_delimiter.begin(), next_delimiter.end());

    // The first delimiter opens the body or ends a preamble line.
    std::size_t pos;
    if (body.starts_with(delimiter)) {
        pos = delimiter.size();
    } else {
        auto found = std::search(body.begin(), body.end(), find_next);
        if (found == body.end()) throw MultipartError("no boundary delimiter in the body");
        pos = static_cast<std::size_t>(found - body.begin()) + next_delimiter.size();
    }

    std::vector<FormPart> parts;
    for (;;) {
        // After a delimiter: "--" closes the body, otherwise optional blanks and CRLF.
        if (body.substr(pos).starts_with("--")) return parts;
        while (pos < body.size() && is_blank(body[pos])) ++pos;
        if (!body.substr(pos).starts_with(crlf)) throw MultipartError("truncated body after a delimiter");
        pos += crlf.size();

        auto part = parse_part_headers(body, pos);
        auto found = std::search(body.begin() + static_cast<std::ptrdiff_t>(pos), body.end(), find_next);
        if (found == body.end()) throw MultipartError("part without a closing delimiter");
        auto content_end = static_cast<std::size_t>(found - body.begin());
        part.bytes = body.substr(pos, content_end - pos);
        parts.push_back(std::move(part));
        pos = content_end + next_delimiter.size();
    }
}

std::vector<FormPart> parse_form(Request const& request)
{
    auto boundary = form_boundary(request.header("Content-Type").value_or(""));
    if (!boundary) throw MultipartError("not a multipart/form-data body with a boundary");
    return parse_multipart(request.body, *boundary);
}

FormPart const* find_part(std::vector<FormPart> const& parts, std::string_view name)
{
    auto found = std::find_if(parts.begin(), parts.end(), [&](FormPart const& part) { return part.name == name; });
    return found == parts.end() ? nullptr : &*found;
}

}  // namespace http
