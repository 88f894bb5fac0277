// Static assets against the real binary: caching headers with validators, 304 answers to
// If-None-Match and If-Modified-Since, and the gzip copy beside a file sent only to
// browsers that accept it, and only while it is not older than the file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/text.hpp"
#include "http/static_files.hpp"
#include "programs/program_runner.hpp"
#include "support/service.hpp"

namespace {

using boost::beast::http::verb;
using test_support::Service;
namespace fs = std::filesystem;

// An asset with its gzip copy written by the real gzip, as the front-end build does.
struct CompressedAsset {
    fs::path file;
    std::string plain;
    std::string compressed;
};

CompressedAsset write_compressed_asset(Service const& service)
{
    CompressedAsset asset;
    asset.file = service.install_dir() / "ui" / "assets" / "big.js";
    for (int i = 0; i < 400; ++i) asset.plain += "export const line" + std::to_string(i) + " = 'pelmora';\n";
    std::ofstream(asset.file, std::ios::binary) << asset.plain;
    programs::ProgramCall call;
    call.argv = {"gzip", "-k", "-9", "-n", asset.file.string()};
    EXPECT_TRUE(programs::run_blocking(call).ok());
    asset.compressed = common::read_file(asset.file.string() + ".gz");
    return asset;
}

TEST(StaticFiles, AnswersCarryCachingHeadersAndValidators)
{
    Service service;
    auto const first = service.http(verb::get, "/assets/app.js");
    ASSERT_EQ(first.status, 200u);
    EXPECT_EQ(first.body, "console.log('pelmora');\n");
    EXPECT_EQ(first.header("cache-control"), "no-cache");
    EXPECT_EQ(first.header("content-type"), "text/javascript; charset=utf-8");
    auto const etag = first.header("etag");
    auto const modified = first.header("last-modified");
    ASSERT_NE(etag, "<absent>");
    ASSERT_TRUE(http::parse_http_date(modified).has_value()) << modified;

    auto const older = http::http_date(*http::parse_http_date(modified) - 60);
    struct Row {
        char const* name;
        std::string header;
        std::string value;
        unsigned status;
    } const rows[] = {
        {"same tag", "If-None-Match", etag, 304},
        {"tag in a list, weak", "If-None-Match", "\"other\", W/" + etag, 304},
        {"any tag", "If-None-Match", "*", 304},
        {"other tag", "If-None-Match", "\"0-0\"", 200},
        {"same date", "If-Modified-Since", modified, 304},
        {"older date", "If-Modified-Since", older, 200},
        {"unreadable date", "If-Modified-Since", "yesterday", 200},
    };
    for (auto const& row : rows) {
        auto const answer = service.http(verb::get, "/assets/app.js", {}, {{row.header, row.value}});
        EXPECT_EQ(answer.status, row.status) << row.name;
        if (row.status == 304) {
            EXPECT_EQ(answer.body, "") << row.name;
            EXPECT_EQ(answer.header("etag"), etag) << row.name;
        }
    }
    // The tag decides when both are sent: a stale tag is not rescued by a current date.
    auto const both =
        service.http(verb::get, "/assets/app.js", {}, {{"If-None-Match", "\"0-0\""}, {"If-Modified-Since", modified}});
    EXPECT_EQ(both.status, 200u);

    // A rewritten file has a new tag, so the old one no longer matches.
    std::ofstream(service.install_dir() / "ui" / "assets" / "app.js") << "console.log('changed!');\n";
    auto const changed = service.http(verb::get, "/assets/app.js", {}, {{"If-None-Match", etag}});
    EXPECT_EQ(changed.status, 200u);
    EXPECT_EQ(changed.body, "console.log('changed!');\n");
    EXPECT_NE(changed.header("etag"), etag);
}

TEST(StaticFiles, GzipCopyIsSentOnlyWhenAcceptedAndCurrent)
{
    Service service;
    auto const asset = write_compressed_asset(service);
    ASSERT_LT(asset.compressed.size(), asset.plain.size() / 4);

    struct Row {
        char const* accept_encoding;
        bool gzip;
    } const rows[] = {
        {"gzip, deflate, br", true},
        {"br;q=1.0, GZIP;q=0.5", true},
        {"*", true},
        {"", false},
        {"deflate, br", false},
        {"gzip;q=0", false},
        {"gzip;q=0, *", false},
        {"identity", false},
    };
    for (auto const& row : rows) {
        auto const answer = service.http(verb::get, "/assets/big.js", {}, {{"Accept-Encoding", row.accept_encoding}});
        ASSERT_EQ(answer.status, 200u) << row.accept_encoding;
        EXPECT_EQ(answer.header("vary"), "Accept-Encoding") << row.accept_encoding;
        EXPECT_EQ(answer.header("content-type"), "text/javascript; charset=utf-8") << row.accept_encoding;
        EXPECT_EQ(answer.header("content-encoding"), row.gzip ? "gzip" : "<absent>") << row.accept_encoding;
        EXPECT_EQ(answer.body, row.gzip ? asset.compressed : asset.plain) << row.accept_encoding;
    }

    // The compressed variant has its own tag and is revalidated like the plain one.
    auto const zipped = service.http(verb::get, "/assets/big.js", {}, {{"Accept-Encoding", "gzip"}});
    auto const plain = service.http(verb::get, "/assets/big.js");
    EXPECT_NE(zipped.header("etag"), plain.header("etag"));
    auto const again = service.http(verb::get, "/assets/big.js", {},
                                    {{"Accept-Encoding", "gzip"}, {"If-None-Match", zipped.header("etag")}});
    EXPECT_EQ(again.status, 304u);

    // A file changed after its copy was written is sent plain, never the stale copy.
    auto const now = fs::file_time_type::clock::now();
    fs::last_write_time(asset.file.string() + ".gz", now - std::chrono::hours(1));
    fs::last_write_time(asset.file, now);
    auto const stale = service.http(verb::get, "/assets/big.js", {}, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(stale.header("content-encoding"), "<absent>");
    EXPECT_EQ(stale.body, asset.plain);

    // Without a copy the plain file is sent.
    fs::remove(asset.file.string() + ".gz");
    auto const missing = service.http(verb::get, "/assets/big.js", {}, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(missing.status, 200u);
    EXPECT_EQ(missing.header("content-encoding"), "<absent>");
    EXPECT_EQ(missing.body, asset.plain);
}

// The pages link assets below "v-VERSION/"; such an address is cached for good while its
// version is current, and any change of an asset gives the pages a new version.
TEST(StaticFiles, VersionedAddressesAreImmutableWhileCurrent)
{
    Service service;
    std::ofstream(service.install_dir() / "ui" / "index.html") << "{{assets}}|{{root}}";
    std::ofstream(service.install_dir() / "ui" / "terminal.html") << "{{assets}}|{{root}}";
    auto const page_addresses = [&](char const* page) { return service.http(verb::get, page).body; };
    auto const index = page_addresses("/");
    ASSERT_TRUE(index.starts_with("./assets/v-")) << index;
    auto const version = index.substr(std::string("./assets/v-").size(), 12);
    EXPECT_EQ(index, "./assets/v-" + version + "|./");
    // The terminal page lies one folder down: its addresses lead back up.
    EXPECT_EQ(page_addresses("/terminal/local"), "../assets/v-" + version + "|../");
    EXPECT_EQ(http::asset_version(service.install_dir() / "ui" / "assets"), version);

    auto const current = service.http(verb::get, "/assets/v-" + version + "/app.js");
    ASSERT_EQ(current.status, 200u);
    EXPECT_EQ(current.body, "console.log('pelmora');\n");
    EXPECT_EQ(current.header("cache-control"), "public, max-age=31536000, immutable");
    // An address of another version is answered with today's file, revalidated as usual.
    auto const other = service.http(verb::get, "/assets/v-000000000000/app.js");
    EXPECT_EQ(other.body, current.body);
    EXPECT_EQ(other.header("cache-control"), "no-cache");

    // A changed asset (of the same size) is a new version.
    std::ofstream(service.install_dir() / "ui" / "assets" / "app.js") << "console.log('pelmorb');\n";
    auto const changed = page_addresses("/");
    EXPECT_NE(changed, index);
    EXPECT_EQ(service.http(verb::get, "/assets/v-" + version + "/app.js").header("cache-control"), "no-cache");
    EXPECT_EQ(service.http(verb::get, "/assets/" + changed.substr(std::string("./assets/").size(), 14) + "/app.js")
                  .header("cache-control"),
              "public, max-age=31536000, immutable");
}

TEST(StaticFiles, MissingFilesAndPathsOutsideStayNotFound)
{
    Service service;
    auto const outside = service.install_dir() / "secret.js";
    std::ofstream(outside) << "secret";
    fs::create_symlink(outside, service.install_dir() / "ui" / "assets" / "link.js");
    for (char const* target : {"/assets/nothing.js", "/assets/link.js", "/assets/../secret.js", "/assets/"}) {
        auto const answer = service.http(verb::get, target, {}, {{"Accept-Encoding", "gzip"}});
        EXPECT_EQ(answer.status, 404u) << target;
        EXPECT_EQ(answer.header("cache-control"), "<absent>") << target;
    }
    // A gzip copy that is a link out of the folder is not followed either.
    fs::create_symlink(outside, service.install_dir() / "ui" / "assets" / "app.js.gz");
    auto const answer = service.http(verb::get, "/assets/app.js", {}, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(answer.body, "console.log('pelmora');\n");
}

// HEAD is allowed wherever GET is: the GET's status and headers, Content-Length included,
// and no body (read here until the service closes the connection).
TEST(StaticFiles, HeadAnswersLikeGetWithoutBody)
{
    Service service;
    std::ofstream(service.install_dir() / "ui" / "index.html") << "<p>{{root}}</p>";
    std::ofstream(service.install_dir() / "ui" / "terminal.html") << "<p>{{root}}</p>";
    for (char const* target : {"/assets/app.js", "/", "/terminal/local"}) {
        auto const get = service.http(verb::get, target);
        ASSERT_EQ(get.status, 200u) << target;
        auto const head = test_support::raw_exchange(
            service.port(), std::string("HEAD ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
            "<never>");
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << target << ": " << head;
        auto const header_end = head.find("\r\n\r\n");
        ASSERT_NE(header_end, std::string::npos) << head;
        EXPECT_EQ(head.size(), header_end + 4) << target << ": no body after the header";
        auto const lower = common::to_lower(head);
        EXPECT_NE(lower.find("content-length: " + std::to_string(get.body.size()) + "\r\n"), std::string::npos)
            << target << ": " << head;
        EXPECT_NE(lower.find("content-type: " + common::to_lower(get.header("content-type"))), std::string::npos)
            << head;
        if (get.header("etag") != "<absent>") {
            EXPECT_NE(head.find(get.header("etag")), std::string::npos) << head;
        }
    }
}

}  // namespace
