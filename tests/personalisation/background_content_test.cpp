// Background images must be images by their content, through the real binary: a text
// file named and declared like a picture is refused on upload and on download, nothing is
// stored, and what was stored before stays.
#include "personalisation/background_images.hpp"

#include <gtest/gtest.h>

#include "common/json_file.hpp"
#include "support/image_server.hpp"
#include "support/service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using Verb = boost::beast::http::verb;

std::string const png = std::string("\x89PNG\r\n\x1a\n", 8) + "pelmora test image";

std::vector<std::string> stored_images(Service const& service)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(service.data_dir() / "backgrounds"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

HttpAnswer upload(Service& service, std::string const& filename, std::string const& bytes)
{
    std::string const boundary = "pelmoraImage";
    auto headers = service.bearer();
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    auto const body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
        "\"\r\nContent-Type: image/png\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
    return service.http(Verb::post, "/api/theme/background/upload", body, headers);
}

TEST(BackgroundContent, TextNamedLikeAPictureIsRefusedOnUploadAndDownload)
{
    Service service;
    ImageServer images;
    auto const kept = upload(service, "kept.png", png);
    ASSERT_EQ(kept.status, 200u) << kept.body;
    auto const before = stored_images(service);

    auto const uploaded = upload(service, "notes.png", "just some text, named like a picture\n");
    auto const downloaded = service.http(Verb::post, "/api/theme/background/download",
                                         common::Json{{"url", images.url("/text.png")}}.dump(), service.bearer());

    for (auto const* answer : {&uploaded, &downloaded}) {
        EXPECT_EQ(answer->status, 400u) << answer->body;
        EXPECT_EQ(answer->json(), (common::Json{{"detail", personalisation::not_an_image_message}}));
    }
    EXPECT_EQ(stored_images(service), before);
}

}  // namespace
