#include "personalisation/background_routes.hpp"

#include <chrono>
#include <memory>

#include "common/random_ids.hpp"
#include "personalisation_fixture.hpp"
#include "support/image_server.hpp"

namespace {

using namespace personalisation_test;
using http::Verb;

// The bytes image_server.py answers for its images.
std::string const png = std::string("\x89PNG\r\n\x1a\n", 8) + "pelmora test image";
std::string const png_md5 = common::md5_hex(png);

class BackgroundDownload : public DataDirTest {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<test_support::ImageServer>(); }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override
    {
        DataDirTest::SetUp();
        personalisation::add_background_routes(router_, stand_in_guard());
    }

    http::Answer download(std::string const& url)
    {
        return call(Verb::post, "/api/theme/background/download", Json{{"url", url}}.dump());
    }

    std::string detail_of(http::Answer const& answer) { return json_of(answer)["detail"].get<std::string>(); }

    static std::unique_ptr<test_support::ImageServer> server_;
};

std::unique_ptr<test_support::ImageServer> BackgroundDownload::server_;

TEST_F(BackgroundDownload, StoresTheImageThenAnswersTheCachedCopy)
{
    auto const url = server_->url("/image.png");
    auto const name = "url_" + png_md5 + ".png";

    auto fresh = download("  " + url + "\n");
    auto const written = fs::last_write_time(backgrounds_ / name);
    auto cached = download(url);

    EXPECT_EQ(fresh.body,
              Json({{"success", true},
                    {"message", "图片下载成功"},
                    {"data",
                     {{"url", "/api/theme/background/" + name},
                      {"filename", name},
                      {"size", png.size()},
                      {"cached", false},
                      {"originalUrl", url}}}})
                  .dump());
    EXPECT_EQ(read(backgrounds_ / name), png);
    EXPECT_EQ(
        cached.body,
        Json({{"success", true},
              {"message", "图片已存在（使用缓存）"},
              {"data",
               {{"url", "/api/theme/background/" + name}, {"filename", name}, {"size", png.size()}, {"cached", true}}}})
            .dump());
    EXPECT_EQ(fs::last_write_time(backgrounds_ / name), written);
}

TEST_F(BackgroundDownload, NamesTheImageByTheRequestedPathOrTheAnswersType)
{
    struct Row {
        std::string url;
        char const* extension;
    } const rows[] = {
        {server_->url("/img/b.PNG?x=1"), ".png"},
        {server_->url("/files.old/pic"), ".jpg"},
        {server_->url("/pic"), ".webp"},  // image/webp; q=1
        {server_->url("/jpg-type"), ".jpg"},
        {server_->url("/odd-type"), ".png"},           // IMAGE/PNG; name=pic
        {server_->url("/gzip"), ".png"},               // gzip undone before the digest
        {server_->url("/redirect/to.jpeg"), ".jpeg"},  // the requested path, not the target's
        {"HTTP" + server_->url("/image.png").substr(4), ".png"},
    };
    for (auto const& row : rows) {
        auto answer = download(row.url);

        auto const name = "url_" + png_md5 + row.extension;
        EXPECT_EQ(answer.status, 200u) << row.url << ": " << answer.body;
        EXPECT_EQ(json_of(answer)["data"]["filename"], name) << row.url;
        EXPECT_EQ(read(backgrounds_ / name), png) << row.url;
        fs::remove(backgrounds_ / name);
    }
}

TEST_F(BackgroundDownload, RefusesAnswersThatAreNotAnAllowedImage)
{
    struct Row {
        std::string url;
        std::string detail;
    } const rows[] = {
        {server_->url("/missing.png"), "下载失败: HTTP 404"},
        {server_->url("/no-type"), "不支持的文件类型: ，仅支持 JPG、PNG、GIF、WEBP"},
        {server_->url("/page.html"), "不支持的文件类型: text/html，仅支持 JPG、PNG、GIF、WEBP"},
        {server_->url("/big"), "文件大小超过限制：100.00MB，最大允许 100MB"},
        {server_->url("/text.png"), personalisation::not_an_image_message},
    };
    for (auto const& row : rows) {
        auto answer = download(row.url);

        EXPECT_EQ(answer.status, 400u) << row.url;
        EXPECT_EQ(detail_of(answer), row.detail) << row.url;
    }
    EXPECT_TRUE(fs::is_empty(backgrounds_));
}

TEST_F(BackgroundDownload, NetworkFailuresAnswer400WithTheClientsText)
{
    std::string const rows[] = {
        server_->url("/loop"),    // too many redirects
        server_->url("/to-ftp"),  // redirect to a scheme other than http/https
        "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/a.png",
        "http://[::1/a.png",
    };
    for (auto const& url : rows) {
        auto answer = download(url);

        EXPECT_EQ(answer.status, 400u) << url;
        EXPECT_TRUE(detail_of(answer).starts_with("网络错误: ")) << url << ": " << answer.body;
        EXPECT_GT(detail_of(answer).size(), std::string("网络错误: ").size()) << url;
    }
}

TEST_F(BackgroundDownload, RefusesEmptyUrlsAndOtherSchemesBeforeAnyRequest)
{
    struct Row {
        char const* url;
        char const* detail;
    } const rows[] = {
        {"", "URL 不能为空"},
        {" \t\n", "URL 不能为空"},
        {"ftp://127.0.0.1/pic.png", "仅支持 HTTP 或 HTTPS 协议"},
        {"file:///etc/passwd", "仅支持 HTTP 或 HTTPS 协议"},
        {"/api/theme/background/x.png", "仅支持 HTTP 或 HTTPS 协议"},
    };
    for (auto const& row : rows) {
        auto answer = download(row.url);

        EXPECT_EQ(answer.status, 400u) << row.url;
        EXPECT_EQ(detail_of(answer), row.detail) << row.url;
    }
}

TEST_F(BackgroundDownload, BodyWithoutATextUrlAnswers422)
{
    for (std::string const body : {"{}", R"({"url": 5})", R"({"url": null})", "[]", "not json"}) {
        auto answer = call(Verb::post, "/api/theme/background/download", body);

        EXPECT_EQ(answer.status, 422u) << body;
    }
}

// Slow: waits out the real 30 s time-out.
TEST_F(BackgroundDownload, SilentServerTimesOutWith408)
{
    auto const started = std::chrono::steady_clock::now();

    auto answer = download(server_->url("/silent"));

    auto const waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(answer.status, 408u);
    EXPECT_EQ(detail_of(answer), "下载超时，请检查网络连接或图片大小");
    EXPECT_GE(waited, std::chrono::seconds(29));
    EXPECT_LT(waited, std::chrono::seconds(45));
}

}  // namespace
