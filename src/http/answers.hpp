// What a handler gives back, and the one place that knows the failure shapes.
// Handlers of the `success`/`error` style build their JSON themselves and answer 200;
// handlers of the `detail` style throw ApiError, which becomes {"detail": text};
// a body that does not fit a route's model throws BodyMismatch, which becomes 422.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json_file.hpp"

namespace http {

using common::Json;

struct Answer {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body is sent from this file instead of `body`.
    std::optional<std::filesystem::path> file;
    // Runs once after the whole answer has been written to the socket.
    std::function<void()> after_sent;

    static Answer json(Json const& value, unsigned status = 200);
    static Answer html(std::string text, unsigned status = 200);
    static Answer bytes(std::string data, std::string content_type, unsigned status = 200);
    static Answer detail(unsigned status, std::string const& text);   // {"detail": text}
};

// A failure answered with a status and {"detail": text}.
struct ApiError : std::runtime_error {
    unsigned status;
    ApiError(unsigned status, std::string const& detail) : std::runtime_error(detail), status(status) {}
};

// A request body that does not fit the route's model: 422 with {"detail": text}.
struct BodyMismatch : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Turns whatever a handler threw into its answer (and logs what was unexpected).
Answer answer_for_failure(std::exception_ptr failure);

}  // namespace http
