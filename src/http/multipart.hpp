// multipart/form-data bodies (RFC 7578): the boundary from the Content-Type header and
// the parts between the delimiters, each with its name, file name, declared content type
// and the place of its bytes in the body. The body is read in windows of `form_window`
// bytes, whether it is in memory or in a body file, so a 500 MiB upload is never held
// whole; parts hand their content on in pieces of that size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace http {

// The most bytes the parser reads at once: the bound of its memory, and of a part's
// header block.
inline constexpr std::size_t form_window = 64 * 1024;

// The bytes of a request body: text in memory or a body file. The body must outlive it.
class BodyBytes {
public:
    explicit BodyBytes(std::string_view memory) : memory_(memory) { }
    explicit BodyBytes(BodyFile const& file) : file_(&file) { }

    std::uint64_t size() const;
    // Up to `count` bytes from `offset` into `out` (fewer only at the end of the body).
    std::string_view read(std::uint64_t offset, std::size_t count, std::string& out) const;

private:
    std::string_view memory_;
    BodyFile const* file_ = nullptr;
};

struct FormPart {
    std::string name;                         // `name` of Content-Disposition
    std::optional<std::string> filename;      // `filename`, present for file parts
    std::optional<std::string> content_type;  // the part's Content-Type value as sent, trimmed
    std::uint64_t offset = 0;                 // where its content starts in the body
    std::uint64_t size = 0;                   // content bytes
};

// A body that is not a well-formed multipart/form-data message.
struct MultipartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The boundary of a "multipart/form-data; boundary=..." header value (quoted or not);
// nullopt for another media type or a missing or unusable boundary.
std::optional<std::string> form_boundary(std::string_view content_type);

// Splits `body` at the delimiters of `boundary`. Throws MultipartError for a missing
// first delimiter, a truncated part or closing delimiter, or a malformed or overlong
// (beyond `form_window`) part header block.
std::vector<FormPart> parse_multipart(BodyBytes const& body, std::string_view boundary);

// The first part of that name, or nullptr.
FormPart const* find_part(std::vector<FormPart> const& parts, std::string_view name);

// A request's form: boundary from its Content-Type header, parts from its body (in memory
// or in its body file). The request must outlive the form.
class Form {
public:
    explicit Form(Request const& request);  // throws MultipartError

    std::vector<FormPart> const& parts() const { return parts_; }
    FormPart const* find(std::string_view name) const { return find_part(parts_, name); }

    // The first `count` bytes of the part's content, or all of it when shorter.
    std::string head(FormPart const& part, std::size_t count) const;
    // Hands the content on in order, in pieces of at most `form_window` bytes.
    void for_each_piece(FormPart const& part, std::function<void(std::string_view)> const& take) const;

private:
    BodyBytes body_;
    std::vector<FormPart> parts_;
};

}  // namespace http
