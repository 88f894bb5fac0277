#include "personalisation/background_images.hpp"

#include <gtest/gtest.h>

#include "personalisation/image_download.hpp"

namespace {

using namespace personalisation;

std::string const abc_md5 = "900150983cd24fb0d6963f7d28e17f72";

TEST(BackgroundImages, UploadNameKeepsTheClientExtensionOrUsesJpg)
{
    struct Row {
        char const* client_name;
        char const* extension;
    } const rows[] = {
        {"photo", ".jpg"},       {"photo.PNG", ".PNG"},  {"archive.tar.gz", ".gz"},
        {".png", ".jpg"},        {"..png", ".jpg"},      {"my pic.png", ".png"},
        {"图片", ".jpg"},        {"图片.WebP", ".WebP"}, {"dir.d/photo", ".jpg"},
        {"../../x.gif", ".gif"}, {"a..b", ".b"},         {"", ".jpg"},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(upload_image_name(abc_md5, row.client_name), "bg_" + abc_md5 + row.extension)
            << "client name: " << row.client_name;
    }
}

TEST(BackgroundImages, ContentIsAnImageByItsSignatureOrAnSvgRoot)
{
    auto bytes = [](std::initializer_list<int> values) {
        std::string text;
        for (int value : values) text += static_cast<char>(value);
        return text;
    };
    auto bmp = [&](int header_size) {
        return "BM" + std::string(12, '\0') + bytes({header_size, 0, 0, 0}) + std::string(40, '\0');
    };
    std::string const long_comment = "<!--" + std::string(image_sniff_limit, '-') + " -->";
    struct Row {
        std::string content;
        bool is_image;
    } const rows[] = {
        {bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}) + "IHDR", true},
        {bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a}), false},
        {bytes({0xFF, 0xD8, 0xFF, 0xE0}) + "JFIF", true},
        {bytes({0xFF, 0xD8}), false},
        {"GIF87a....", true},
        {"GIF89a....", true},
        {"GIF90a....", false},
        {"RIFF\x10\x20\x30\x40WEBPVP8 ", true},
        {"RIFF\x10\x20\x30\x40WAVEfmt ", false},
        {bmp(40), true},
        {bmp(124), true},
        {bmp(41), false},
        {"BM, just a text that starts like a bitmap", false},
        {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", true},
        {"<svg>", true},
        {"\xEF\xBB\xBF  \n<?xml version=\"1.0\"?>\n<!-- drawn by hand -->\n<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG "
         "1.1//EN\" "
         "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n<?xml-stylesheet href=\"a.css\"?><svg\nwidth=\"1\">",
         true},
        {"<!DOCTYPE svg [ <!ENTITY a \"<b>\"> ]><svg/>", true},
        {"<svgfoo/>", false},
        {"<html><svg/></html>", false},
        {"<?xml version=\"1.0\"?><note>svg</note>", false},
        {"<!-- an unclosed comment <svg/>", false},
        {long_comment + "<svg/>", false},
        {"just some text, named like a picture\n", false},
        {"", false},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(is_image_content(rows[i].content), rows[i].is_image)
            << "row " << i << ": " << rows[i].content.substr(0, 60);
    }
}

TEST(BackgroundImages, ServesTheContentTypeOfTheLowercasedExtension)
{
    struct Row {
        char const* name;
        char const* content_type;
    } const rows[] = {
        {"bg_a.PNG", "image/png"},   {"bg_a.jpeg", "image/jpeg"}, {"bg_a.JPG", "image/jpeg"}, {"bg_a.gif", "image/gif"},
        {"bg_a.webp", "image/webp"}, {"bg_a.bmp", "image/jpeg"},  {"bg_a", "image/jpeg"},     {".png", "image/jpeg"},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(serving_content_type(row.name), row.content_type) << "name: " << row.name;
    }
}

TEST(BackgroundImages, DownloadExtensionComesFromThePathOrElseTheMediaType)
{
    struct Row {
        char const* path;
        char const* content_type;  // lowercased, as the route passes it
        char const* extension;
    } const rows[] = {
        {"/img/b.PNG", "image/gif", ".png"},
        {"/a.JPEG", "image/png", ".jpeg"},
        {"/a.bmp", "image/png", ".jpg"},
        {"/files.old/pic", "image/webp", ".jpg"},  // a dot anywhere decides for the path
        {"/a.d/.png", "image/png", ".jpg"},
        {"/pic", "image/webp; q=1", ".webp"},
        {"/pic", "image/png; name=pic", ".png"},
        {"/pic", "image/gif", ".gif"},
        {"/pic", "image/jpeg", ".jpg"},
        {"/pic", "image/jpg", ".jpg"},
        {"", "image/png", ".png"},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(download_extension(row.path, row.content_type), row.extension)
            << "path: " << row.path << ", type: " << row.content_type;
    }
}

TEST(BackgroundImages, TypeChecksAreExactForUploadsAndSubstringsForDownloads)
{
    EXPECT_TRUE(is_allowed_upload_type("image/jpg"));
    EXPECT_FALSE(is_allowed_upload_type("image/PNG"));
    EXPECT_FALSE(is_allowed_upload_type("image/png; charset=binary"));
    EXPECT_FALSE(is_allowed_upload_type("image/svg+xml"));
    EXPECT_TRUE(names_allowed_image_type("image/png; name=pic"));
    EXPECT_FALSE(names_allowed_image_type("image/svg+xml"));
    EXPECT_FALSE(names_allowed_image_type(""));
}

TEST(BackgroundImages, SizeMessageShowsMegabytesWithTwoDecimals)
{
    EXPECT_EQ(size_limit_message(104857601), "文件大小超过限制：100.00MB，最大允许 100MB");
    EXPECT_EQ(size_limit_message(157286400), "文件大小超过限制：150.00MB，最大允许 100MB");
}

TEST(ImageUrl, EncodesStrayBytesAndReadsSchemeAndPath)
{
    auto url = read_image_url("HTTPS://Example.com/a b/图.png?x=1#top");

    EXPECT_EQ(url.scheme, "https");
    ASSERT_TRUE(url.target);
    EXPECT_EQ(*url.target, "HTTPS://Example.com/a%20b/%E5%9B%BE.png?x=1#top");
    EXPECT_EQ(url.path, "/a%20b/%E5%9B%BE.png");
}

TEST(ImageUrl, LogFormHidesOnlyThePassword)
{
    EXPECT_EQ(url_for_log("https://me:s3cret@host/a.png"), "https://me:***@host/a.png");
    EXPECT_EQ(url_for_log("https://me@host/a b.png"), "https://me@host/a b.png");
}

TEST(ImageUrl, TextThatDoesNotParseKeepsItsSpelledScheme)
{
    struct Row {
        char const* text;
        char const* scheme;
    } const rows[] = {{"http://[::1/x.png", "http"}, {"no url at all", ""}, {"Ftp://[x", "ftp"}};
    for (auto const& row : rows) {
        auto url = read_image_url(row.text);

        EXPECT_FALSE(url.target) << row.text;
        EXPECT_EQ(url.scheme, row.scheme) << row.text;
        EXPECT_FALSE(url.error.empty()) << row.text;
    }
}

}  // namespace
