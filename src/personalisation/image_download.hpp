// Fetching a background image from an http/https URL with libcurl. `fetch_image` blocks
// and belongs on the worker pool; it touches no loop-owned state and reports every outcome
// as a value, leaving the judgement (status, type, size) to the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace personalisation {

struct ImageUrl {
    std::string scheme;                 // lowercased; empty when the text names none
    std::optional<std::string> target;  // the URL to request; nullopt when it does not parse
    std::string path;                   // its path, still percent-encoded
    std::string error;                  // why it does not parse
};

// Reads a URL as typed by a person: bytes that may not stand in a URL (blanks, non-ASCII,
// `"<>\^`{|}`) are percent-encoded first, as browsers do, then it is parsed.
ImageUrl read_image_url(std::string_view text);

// The URL text for log lines: a password in its user information shows as "***".
std::string url_for_log(std::string_view text);

struct FetchedImage {
    enum class Outcome { answered, timed_out, network_error } outcome = Outcome::network_error;
    std::string error;         // the client's text when not answered
    long status = 0;           // of the final answer, after redirects
    std::string content_type;  // as sent; empty when absent
    std::string body;          // content encodings undone; empty when cut
    std::size_t size = 0;      // body bytes; when cut, at least `body_limit` + 1
    bool body_cut = false;     // the body ran past `body_limit` and was not read further
};

// One GET following at most 10 redirects, http and https only, certificates verified,
// gzip and deflate undone. `wait_limit` bounds the connection set-up, and the transfer
// ends as timed out when less than one byte per second moved during a whole `wait_limit`,
// or in any case after `download_time_limit` (a slow trickle must not hold a worker).
inline constexpr std::chrono::seconds download_time_limit{120};
FetchedImage fetch_image(std::string const& url, std::chrono::seconds wait_limit, std::size_t body_limit);

}  // namespace personalisation
