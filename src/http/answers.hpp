// What a handler gives back, and the failure shapes. A handler that fails throws: on a route
// of the `detail` style ApiError becomes {"detail": text} with its status and BodyMismatch
// 422; on a route of the `success`/`error` style every failure becomes HTTP 200 with
// {"success": false, "error": text} (Route::answer_failure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include <boost/asio/awaitable.hpp>

#include "common/json_file.hpp"

namespace http {

using common::Json;

// A body made piece by piece while it is sent (a file read from a descriptor, a program's
// output), so that its size never matters to memory. `read` fills up to `size` bytes and
// gives how many, 0 at the end; it throws when the source fails, and the connection is
// then cut, so a client never takes a broken body for a whole one.
struct BodyStream {
    std::function<boost::asio::awaitable<std::size_t>(char* out, std::size_t size)> read;
    std::optional<std::uint64_t> length;  // sent as Content-Length; none: chunked
};

struct Answer {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body is sent from this file instead of `body`.
    std::optional<std::filesystem::path> file;
    // When set, the body is sent from this stream instead of `body`.
    std::shared_ptr<BodyStream> stream;
    // Runs once after the whole answer has been written to the socket.
    std::function<void()> after_sent;

    static Answer json(Json const& value, unsigned status = 200);
    static Answer html(std::string text, unsigned status = 200);
    static Answer bytes(std::string data, std::string content_type, unsigned status = 200);
    static Answer detail(unsigned status, std::string const& text);  // {"detail": text}
};

// {"success": false, "error": text}: the failure body of the `success`/`error` routes, to
// which a refusal may add members of its own.
Json failure(std::string const& text);

// A failure answered with a status and {"detail": text}. The stores throw it too, after
// logging, for every change they cannot make: a `detail` route answers it as it is, a
// `success`/`error` route answers its text with `success` false, and a caller that goes on
// without the change catches it.
struct ApiError : std::runtime_error {
    unsigned status;
    ApiError(unsigned status, std::string const& detail) : std::runtime_error(detail), status(status) { }
};

// Runs one store operation: its ApiError refusals pass through; any other failure is logged
// with `log_line` ("{}" takes the text) and thrown as ApiError 500 with that text. `text_of`
// may shorten what a failure says (default: its what()).
template <class Operation>
auto reporting_failures(spdlog::logger& log, char const* log_line, Operation operation,
                        std::string (*text_of)(std::exception const&) = nullptr)
{
    try {
        return operation();
    } catch (ApiError const&) {
        throw;
    } catch (std::exception const& e) {
        auto const text = text_of ? text_of(e) : std::string(e.what());
        log.error(fmt::runtime(log_line), text);
        throw ApiError(500, text);
    }
}

// A request body that does not fit the route's model: 422 with {"detail": text}.
struct BodyMismatch : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Turns whatever was thrown into a {"detail"} answer (and logs what was unexpected).
Answer answer_for_failure(std::exception_ptr const& failure);

}  // namespace http
