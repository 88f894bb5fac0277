#include "http/compression.hpp"

#include <stdexcept>

#include <zlib.h>

#include "common/text.hpp"
#include "http/static_files.hpp"

namespace http {

namespace {

constexpr std::size_t smallest_compressed_body = 1024;
// zlib's window bits plus 16: a gzip header and trailer instead of zlib's own.
constexpr int gzip_window_bits = 15 + 16;

bool is_compressible(Answer const& answer)
{
    if (answer.file || answer.stream || answer.body.size() < smallest_compressed_body) return false;
    for (auto const& [name, value] : answer.headers) {
        if (common::to_lower(name) == "content-encoding") return false;
    }
    auto const& type = answer.content_type;
    return type.starts_with("application/json") || type.starts_with("text/");
}

}  // namespace

std::string gzip(std::string_view data)
{
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, gzip_window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // The bound leaves room for the whole stream, so one call finishes it.
    int const result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return out;
}

void compress_if_accepted(Answer& answer, std::string_view accept_encoding)
{
    if (!is_compressible(answer)) return;
    // Caches must keep the two forms apart, whichever this client gets.
    answer.headers.emplace_back("Vary", "Accept-Encoding");
    if (!accepts_gzip(accept_encoding)) return;
    answer.body = gzip(answer.body);
    answer.headers.emplace_back("Content-Encoding", "gzip");
}

}  // namespace http
