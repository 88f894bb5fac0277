// The parts of a file download's answer that HTTP defines: the Range a request asks for,
// the validators and Content-Range of the answer, and Content-Disposition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/answers.hpp"
#include "http/request.hpp"

namespace http {

// The answer to a Range header for a body of `size` bytes (one range; several are answered
// with the whole body, as HTTP allows).
struct RangeChoice {
    enum Kind { whole, part, unsatisfiable } kind = whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};
RangeChoice choose_range(std::optional<std::string> const& range_header, std::uint64_t size);

// Content-Disposition for a download named `name`: an ASCII fallback and the UTF-8 name.
std::string attachment_header(std::string_view name);

// The head of a file download of `size` bytes named `name`: its validators, and the
// request's Range (dropped when If-Range names another version) chosen. An unsatisfiable
// range leaves a complete 416 answer (`refused`); else the caller adds the body from
// `first`, `length` bytes.
struct DownloadHead {
    Answer answer;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    bool partial = false;
    bool refused = false;
};
DownloadHead download_head(Request const& request, std::uint64_t size, std::string const& tag,
                           std::string const& modified, std::string_view name);

}  // namespace http
