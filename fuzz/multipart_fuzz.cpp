// multipart/form-data: the first line is the Content-Type value, the rest the body.
// Every part's bytes must lie inside the body; bad input may only throw MultipartError.
#include "fuzz_check.hpp"
#include "http/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto newline = input.find('\n');
    if (newline == std::string_view::npos) return 0;
    auto boundary = http::form_boundary(input.substr(0, newline));
    if (!boundary) return 0;
    std::string const body(input.substr(newline + 1));
    try {
        for (auto const& part : http::parse_multipart(http::BodyBytes(body), *boundary)) {
            fuzz_check(part.offset <= body.size() && part.size <= body.size() - part.offset);
        }
    } catch (http::MultipartError const&) {
    }
    return 0;
}
