// The small view of an HTTP request that guards and handlers see: no socket, no Beast
// stream. Path parameters are percent-decoded once, as the router matched them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "common/file_descriptor.hpp"
#include "common/json_file.hpp"

namespace http {

using Verb = boost::beast::http::verb;

// A request body kept on disk instead of in memory: a private file without a name in the
// data directory (O_TMPFILE, mode 0600), so the space is freed with the last descriptor,
// whichever way the request ends, even when the process is killed. Read with pread.
class BodyFile {
public:
    // Throws std::system_error when the folder takes no file.
    explicit BodyFile(std::filesystem::path const& folder);
    BodyFile(BodyFile const&) = delete;
    BodyFile& operator=(BodyFile const&) = delete;

    int descriptor() const { return file_.get(); }
    std::uint64_t size() const { return size_; }
    void set_size(std::uint64_t size) { size_ = size; }
    // Up to `count` bytes from `offset`; fewer only at the end. Throws std::system_error.
    std::size_t read_at(std::uint64_t offset, char* out, std::size_t count) const;

private:
    common::FileDescriptor file_;
    std::uint64_t size_ = 0;
};

class Request {
public:
    Verb method = Verb::get;
    std::string path;   // as sent, without the query, still percent-encoded
    std::string query;  // raw text after '?', empty when absent
    std::string body;   // empty when the body is in `body_file`
    // Bodies of routes whose limit exceeds what is held in memory (memory_body_limit).
    std::shared_ptr<BodyFile const> body_file;
    // Routes that take their body as a stream (Route::streams_body): reads the next piece
    // into `out` and gives its length, 0 at the end of the body; throws
    // std::system_error when the client's connection fails or times out.
    std::function<boost::asio::awaitable<std::size_t>(char* out, std::size_t size)> read_body;
    // The body's declared length, when the client sent Content-Length.
    std::optional<std::uint64_t> body_length;
    boost::beast::http::fields headers;
    std::map<std::string, std::string> path_params;
    std::string peer;  // "address:port" of the client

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
