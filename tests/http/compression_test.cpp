// API answers against the real binary: gzip when the client accepts it and the answer is
// large enough to gain from it, plain otherwise, and the same JSON either way.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <zlib.h>

#include "common/json_file.hpp"
#include "support/service.hpp"

namespace {

using boost::beast::http::verb;
using test_support::Service;

// Fills a list through the API, reads it once without setting Accept-Encoding, and uses that
// answer as the reference for one request per row of accept values. Compressed answers go through
// gunzip and must match the reference byte for byte. gunzip throws on a stream that ends early, so
// a cut answer fails the test instead of passing as shorter text.
std::string gunzip(std::string const& compressed)
{
    z_stream stream{};
    // 15 is the largest window; adding 16 makes zlib expect a gzip header and trailer, so a bare
    // zlib stream fails here.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string plain;
    char piece[16384];
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(piece);
        stream.avail_out = sizeof piece;
        result = inflate(&stream, Z_NO_FLUSH);
        // avail_out is the room inflate left unused, so the difference is what this round wrote,
        // which is usually less than a full piece in the last one.
        plain.append(piece, sizeof piece - stream.avail_out);
    }
    inflateEnd(&stream);
    // Input that runs out early ends the loop with another result; Z_STREAM_END also means the
    // trailer's checksum matched.
    if (result != Z_STREAM_END) throw std::runtime_error("not a whole gzip stream");
    return plain;
}

TEST(ApiCompression, LargeAnswersAreGzippedOnlyForClientsThatAcceptIt)
{
    Service service;
    auto headers = service.bearer();
    headers.emplace_back("Content-Type", "application/json");
    // A list of some kilobytes, like a long session list.
    for (int i = 0; i < 20; ++i) {
        // Each code is one letter repeated 200 times, so the list compresses far below the quarter
        // asked for later, and 20 of them alone pass 4,000 bytes.
        common::Json command{{"name", "command " + std::to_string(i)},
                             {"code", "echo " + std::string(200, static_cast<char>('a' + i))}};
        ASSERT_EQ(service.http(verb::post, "/api/custom-commands", command.dump(), headers).status, 200u);
    }
    auto const plain = service.http(verb::get, "/api/custom-commands", {}, service.bearer());
    ASSERT_EQ(plain.status, 200u);
    ASSERT_GT(plain.body.size(), 4000u);
    ASSERT_EQ(common::Json::parse(plain.body)["commands"].size(), 20u);

    struct Row {
        char const* accept_encoding;
        bool gzip;
    } const rows[] = {
        {"gzip, deflate, br", true}, {"*", true}, {"", false}, {"br", false}, {"gzip;q=0", false},
    };
    for (auto const& row : rows) {
        auto asked = service.bearer();
        asked.emplace_back("Accept-Encoding", row.accept_encoding);
        auto const answer = service.http(verb::get, "/api/custom-commands", {}, asked);
        ASSERT_EQ(answer.status, 200u) << row.accept_encoding;
        EXPECT_EQ(answer.header("content-type"), "application/json") << row.accept_encoding;
        EXPECT_EQ(answer.header("vary"), "Accept-Encoding") << row.accept_encoding;
        EXPECT_EQ(answer.header("content-encoding"), row.gzip ? "gzip" : "<absent>") << row.accept_encoding;
        if (row.gzip) {
            EXPECT_LT(answer.body.size(), plain.body.size() / 4) << row.accept_encoding;
            EXPECT_EQ(gunzip(answer.body), plain.body) << row.accept_encoding;
        } else {
            EXPECT_EQ(answer.body, plain.body) << row.accept_encoding;
        }
    }

    // A short answer, or one that is not the API's, is sent as it is.
    auto const small = service.http(verb::get, "/api/auth/check", {}, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(small.status, 200u);
    EXPECT_EQ(small.header("content-encoding"), "<absent>");
    EXPECT_TRUE(common::Json::accept(small.body)) << small.body;
    auto const page = service.http(verb::get, "/", {}, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(page.header("content-encoding"), "<absent>");
}

}  // namespace
