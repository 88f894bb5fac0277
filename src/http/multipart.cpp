/*
 * Locates the parts of a form body without loading their content. Form chooses the memory or file
 * source, takes the boundary from the Content-Type header and has the body split into parts that
 * record offsets and sizes. The split alternates between two steps: parse a header block inside
 * one window, then search window by window for the delimiter that ends the content. Content is
 * read again later through the recorded offsets, so the request body must stay unchanged while the
 * form is in use.
 */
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
    // Keeps the case it was sent in; form_boundary lowers it itself before comparing.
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

// Walks the text once, with `pos` at the start of the next parameter. For `form-data; name="a"`
// the semicolon is at 9, so the value is `form-data`, the walk starts at 10, and `name` maps to
// `a`.
std::optional<HeaderValue> parse_header_value(std::string_view text)
{
    HeaderValue result;
    auto first_end = text.find(';');
    result.value = trim_blanks(text.substr(0, first_end));
    std::size_t pos = first_end == std::string_view::npos ? text.size() : first_end + 1;
    while (pos < text.size()) {
        auto key_end = text.find_first_of("=;", pos);
        // With no further `=` or `;`, key_end is npos and the oversized count makes substr take
        // the rest of the text.
        auto key = common::to_lower(trim_blanks(text.substr(pos, key_end - pos)));
        // A parameter without `=` is kept with an empty value; an empty key, as between two
        // semicolons, is dropped.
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
                // The bounds check matters because a backslash may be the last character. `C:\dir`
                // keeps its backslash, while `\"` adds a plain quote without ending the value.
                if (c == '\\' && pos < text.size() && (text[pos] == '"' || text[pos] == '\\')) c = text[pos++];
                value += c;
            }
            if (!closed) return std::nullopt;
            // Text between the closing quote and the next semicolon is skipped. Semicolons inside
            // the quotes were consumed by the loop, so they do not split the value.
            auto next = text.find(';', pos);
            pos = next == std::string_view::npos ? text.size() : next + 1;
        } else {
            auto value_end = text.find(';', pos);
            value = trim_blanks(text.substr(pos, value_end - pos));
            pos = value_end == std::string_view::npos ? text.size() : value_end + 1;
        }
        // A repeated key overwrites the earlier value.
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
        // `body` is one window here, so a header block longer than the window ends in this error
        // too.
        if (line_end == std::string_view::npos) throw MultipartError("truncated part headers");
        auto line = body.substr(pos, line_end - pos);
        pos = line_end + crlf.size();
        if (line.empty()) break;
        // Folded lines, which begin with a blank, are refused. The test for an empty line has to
        // come first because front() needs a character.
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
            // `filename=""` still sets the optional, which keeps a file field with an empty name
            // distinct from a plain field.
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
    // The size limit also keeps the search needle to at most 74 bytes (CRLF, two dashes,
    // boundary), far below form_window, so find_in advances after a full window.
    auto const& boundary = found->second;
    // RFC 2046: 1 to 70 characters, no line breaks.
    if (boundary.empty() || boundary.size() > 70 || boundary.find_first_of("\r\n") != std::string::npos)
        return std::nullopt;
    return boundary;
}

std::uint64_t BodyBytes::size() const { return file_ ? file_->size() : memory_.size(); }

// A memory body yields a view straight into it and leaves `out` alone; a file body yields a view
// of `out`, which is valid only until `out` changes or goes away.
std::string_view BodyBytes::read(std::uint64_t offset, std::size_t count, std::string& out) const
{
    auto const total = size();
    // Returning here also keeps `total - offset` from wrapping around.
    if (offset >= total) return {};
    // With 100 bytes in total, offset 90 and count 64, this gives 10.
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, total - offset));
    if (!file_) return memory_.substr(static_cast<std::size_t>(offset), count);
    out.resize(count);
    out.resize(file_->read_at(offset, out.data(), count));
    return out;
}

namespace {

constexpr std::uint64_t not_found = UINT64_MAX;

// The first occurrence of `needle` at or after `from`, window by window; windows overlap
// by the needle's length less one, so a match across their seam is found.
std::uint64_t find_in(BodyBytes const& body, std::string_view needle, std::uint64_t from)
{
    // Built once, so its skip table serves every window. It refers to the needle's characters,
    // which must stay alive during the search.
    std::boyer_moore_horspool_searcher const searcher(needle.begin(), needle.end());
    std::string scratch;
    auto const total = body.size();
    // The first test protects the unsigned subtraction in the second; fewer bytes than the needle
    // cannot hold a match.
    while (from < total && total - from >= needle.size()) {
        auto const window = body.read(from, form_window, scratch);
        auto const found = std::search(window.begin(), window.end(), searcher);
        if (found != window.end()) return from + static_cast<std::uint64_t>(found - window.begin());
        if (from + window.size() >= total) break;
        // For a needle of 7 bytes and a window of 65536, the next window starts 65530 further on
        // and rereads the last 6 bytes.
        from += window.size() - (needle.size() - 1);
    }
    return not_found;
}

}  // namespace

std::vector<FormPart> parse_multipart(BodyBytes const& body, std::string_view boundary)
{
    std::string const delimiter = "--" + std::string(boundary);
    // The line break before a delimiter belongs to the delimiter, so searching with it keeps those
    // two bytes out of the part's content.
    std::string const next_delimiter = "\r\n" + delimiter;
    std::string scratch;

    // The first delimiter opens the body or ends a preamble line.
    std::uint64_t pos;
    if (body.read(0, delimiter.size(), scratch) == delimiter) {
        pos = delimiter.size();
    } else {
        auto const found = find_in(body, next_delimiter, 0);
        if (found == not_found) throw MultipartError("no boundary delimiter in the body");
        pos = found + next_delimiter.size();
    }

    std::vector<FormPart> parts;
    for (;;) {
        // After a delimiter: "--" closes the body, otherwise optional blanks, CRLF and the
        // part's header block, all within one window.
        auto const window = body.read(pos, form_window, scratch);
        // Whatever follows the closing delimiter is ignored.
        if (window.starts_with("--")) return parts;
        std::size_t at = 0;
        while (at < window.size() && is_blank(window[at])) ++at;
        if (!window.substr(at).starts_with(crlf)) throw MultipartError("truncated body after a delimiter");
        at += crlf.size();

        auto part = parse_part_headers(window, at);
        // `at` counts from the window's start, so adding `pos` makes it a body offset. With
        // boundary `AB`, one 40-byte disposition line and content `hi`, `pos` is 4 and `at` ends
        // at 46: the offset is 50, the next delimiter is found at 52 and the size is 2.
        part.offset = pos + at;
        auto const content_end = find_in(body, next_delimiter, part.offset);
        if (content_end == not_found) throw MultipartError("part without a closing delimiter");
        part.size = content_end - part.offset;
        parts.push_back(std::move(part));
        pos = content_end + next_delimiter.size();
    }
}

FormPart const* find_part(std::vector<FormPart> const& parts, std::string_view name)
{
    // The result points into the vector and is good only while the vector is neither changed nor
    // destroyed.
    auto found = std::find_if(parts.begin(), parts.end(), [&](FormPart const& part) { return part.name == name; });
    return found == parts.end() ? nullptr : &*found;
}

namespace {

BodyBytes body_of(Request const& request)
{
    // A body file takes precedence over the text. Either way the result only refers to the
    // request's data.
    return request.body_file ? BodyBytes(*request.body_file) : BodyBytes(request.body);
}

std::vector<FormPart> parse_request_form(Request const& request)
{
    // A missing header becomes empty text, which has no media type and so ends in the same error
    // as a wrong one.
    auto boundary = form_boundary(request.header("Content-Type").value_or(""));
    if (!boundary) throw MultipartError("not a multipart/form-data body with a boundary");
    return parse_multipart(body_of(request), *boundary);
}

}  // namespace

// Both members describe the same bytes, so offsets found during parsing are valid for body_.
Form::Form(Request const& request) : body_(body_of(request)), parts_(parse_request_form(request)) { }

std::string Form::head(FormPart const& part, std::size_t count) const
{
    std::string scratch;
    // Capping at the part's size stops the read before the delimiter and whatever follows it.
    auto const wanted = static_cast<std::size_t>(std::min<std::uint64_t>(count, part.size));
    return std::string(body_.read(part.offset, wanted, scratch));
}

void Form::for_each_piece(FormPart const& part, std::function<void(std::string_view)> const& take) const
{
    std::string scratch;
    for (std::uint64_t done = 0; done < part.size;) {
        // A part of 150000 bytes arrives as 65536, 65536 and 18928 bytes; an empty part makes no
        // call to `take`.
        auto const count = static_cast<std::size_t>(std::min<std::uint64_t>(form_window, part.size - done));
        auto const piece = body_.read(part.offset + done, count, scratch);
        // An empty piece would leave `done` where it is and the loop would never end.
        if (piece.empty()) throw MultipartError("the body ended inside a part");
        // The view may lie in `scratch`, which the next read overwrites, so `take` must copy what
        // it wants to keep.
        take(piece);
        done += piece.size();
    }
}

}  // namespace http
