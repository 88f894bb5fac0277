#include "personalisation/background_routes.hpp"

#include "common/random_ids.hpp"
#include "personalisation_fixture.hpp"

namespace {

using namespace personalisation_test;
using http::Verb;

std::string const boundary = "----PelmoraFormBoundary7MA4YWxkTrZu0gW";
std::string const form_type = "multipart/form-data; boundary=" + boundary;

// A form with one part; no filename or type header when the argument is nullopt.
std::string one_part_form(std::string const& name, std::optional<std::string> filename,
                          std::optional<std::string> content_type, std::string_view bytes)
{
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (filename) body += "; filename=\"" + *filename + "\"";
    body += "\r\n";
    if (content_type) body += "Content-Type: " + *content_type + "\r\n";
    body += "\r\n";
    body.append(bytes);
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

class BackgroundRoutes : public DataDirTest {
protected:
    void SetUp() override
    {
        DataDirTest::SetUp();
        personalisation::add_background_routes(router_, stand_in_guard());
    }

    http::Answer upload(std::string const& filename, std::string const& type, std::string_view bytes)
    {
        return call(Verb::post, "/api/theme/background/upload", one_part_form("file", filename, type, bytes),
                    form_type);
    }
};

TEST_F(BackgroundRoutes, UploadStoresTheBytesUnderTheirDigestName)
{
    std::string const bytes("\x89PNG\r\n\x1a\n\0\r\n--", 13);
    auto const name = "bg_" + common::md5_hex(bytes) + ".PNG";

    auto answer = upload("photo.PNG", "image/png", bytes);

    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(json_of(answer),
              (Json{{"success", true},
                    {"message", "图片上传成功"},
                    {"data", {{"url", "/api/theme/background/" + name}, {"filename", name}, {"size", 13}}}}));
    EXPECT_EQ(read(backgrounds_ / name), bytes);
}

TEST_F(BackgroundRoutes, UploadRefusesDeclaredTypesOtherThanTheFiveExactly)
{
    struct Row {
        std::optional<std::string> declared;
        std::string shown;
    } const rows[] = {
        {"image/PNG", "image/PNG"},
        {"image/svg+xml", "image/svg+xml"},
        {"image/png; charset=binary", "image/png; charset=binary"},
        {std::nullopt, ""},
    };
    for (auto const& row : rows) {
        auto answer = call(Verb::post, "/api/theme/background/upload",
                           one_part_form("file", "a.png", row.declared, "img"), form_type);

        EXPECT_EQ(answer.status, 400u) << row.shown;
        EXPECT_EQ(json_of(answer)["detail"], "不支持的文件类型: " + row.shown + "，仅支持 JPG、PNG、GIF、WEBP");
    }
    EXPECT_TRUE(fs::is_empty(backgrounds_));
}

TEST_F(BackgroundRoutes, UploadWithoutAReadableFilePartAnswers422)
{
    auto const good = one_part_form("file", "a.png", "image/png", "img");
    struct Row {
        char const* what;
        std::string body;
        std::string content_type;
    } const rows[] = {
        {"JSON body", R"({"file": "a.png"})", "application/json"},
        {"no boundary", good, "multipart/form-data"},
        {"truncated part", good.substr(0, good.size() - 20), form_type},
        {"part of another name", one_part_form("image", "a.png", "image/png", "img"), form_type},
        {"file field without file name", one_part_form("file", std::nullopt, "image/png", "img"), form_type},
    };
    for (auto const& row : rows) {
        auto answer = call(Verb::post, "/api/theme/background/upload", row.body, row.content_type);

        EXPECT_EQ(answer.status, 422u) << row.what;
    }
    EXPECT_TRUE(fs::is_empty(backgrounds_));
}

TEST_F(BackgroundRoutes, UploadTakesExactlyTheSizeLimitAndRefusesOneByteMore)
{
    std::string image(personalisation::image_size_limit + 1, 'x');
    image.replace(0, 8, "\x89PNG\r\n\x1a\n");
    auto const over = one_part_form("file", "big.png", "image/png", image);
    auto const at_limit = one_part_form("file", "big.png", "image/png",
                                        std::string_view(image).substr(0, personalisation::image_size_limit));

    auto refused = call(Verb::post, "/api/theme/background/upload", over, form_type);
    auto stored = call(Verb::post, "/api/theme/background/upload", at_limit, form_type);

    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(json_of(refused)["detail"], "文件大小超过限制：100.00MB，最大允许 100MB");
    EXPECT_EQ(stored.status, 200u);
    EXPECT_EQ(json_of(stored)["data"]["size"], personalisation::image_size_limit);
    EXPECT_EQ(fs::file_size(backgrounds_ / json_of(stored)["data"]["filename"].get<std::string>()),
              personalisation::image_size_limit);
    // The server reads the whole over-limit form, so the route's body limit sits above it.
    auto route = router_.match(Verb::post, "/api/theme/background/upload", false).route;
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->body_limit, personalisation::upload_body_limit);
    EXPECT_GT(route->body_limit, over.size());
}

TEST_F(BackgroundRoutes, ServesStoredBytesWithTheTypeOfTheirExtensionWithoutToken)
{
    write(backgrounds_ / "bg_a.PNG", "png bytes");
    write(backgrounds_ / "url_b", "other bytes");

    auto png = call(Verb::get, "/api/theme/background/bg_a.PNG", "", "", false);
    auto bare = call(Verb::get, "/api/theme/background/url_b", "", "", false);

    EXPECT_EQ(png.status, 200u);
    EXPECT_EQ(png.content_type, "image/png");
    EXPECT_EQ(png.body, "png bytes");
    EXPECT_EQ(bare.content_type, "image/jpeg");
    EXPECT_EQ(bare.body, "other bytes");
}

TEST_F(BackgroundRoutes, ServeAndDeleteRefuseNamesThatLeadOutsideOrToNothing)
{
    write(data_ / "secret.txt", "secret");
    fs::create_symlink(data_ / "secret.txt", backgrounds_ / "bg_out.png");
    fs::create_symlink(backgrounds_ / "gone.png", backgrounds_ / "bg_dangling.png");
    struct Row {
        char const* name;
        unsigned status;
        char const* detail;
    } const rows[] = {
        {".", 403, "访问被拒绝"},
        {"..", 403, "访问被拒绝"},
        {"%2E%2E", 403, "访问被拒绝"},
        {"bg_out.png", 403, "访问被拒绝"},
        {"..%2Fsecret.txt", 403, "访问被拒绝"},
        {"..%2Fnothing-there", 403, "访问被拒绝"},
        {"bg_a.png%00.jpg", 403, "访问被拒绝"},
        {"nothing.png", 404, "图片不存在"},
        {"bg_dangling.png", 404, "图片不存在"},
    };
    for (auto method : {Verb::get, Verb::delete_}) {
        for (auto const& row : rows) {
            auto answer = call(method, std::string("/api/theme/background/") + row.name);

            EXPECT_EQ(answer.status, row.status) << row.name << " " << method;
            EXPECT_EQ(answer.body, Json({{"detail", row.detail}}).dump()) << row.name << " " << method;
        }
    }
    EXPECT_EQ(read(data_ / "secret.txt"), "secret");
    EXPECT_TRUE(fs::is_symlink(backgrounds_ / "bg_out.png"));
    EXPECT_TRUE(fs::is_symlink(backgrounds_ / "bg_dangling.png"));
}

TEST_F(BackgroundRoutes, DeleteRemovesTheEntryItselfAndNeverADirectory)
{
    write(backgrounds_ / "bg_a.png", "a");
    fs::create_symlink(backgrounds_ / "bg_a.png", backgrounds_ / "bg_link.png");
    fs::create_directory(backgrounds_ / "bg_folder");

    auto link = call(Verb::delete_, "/api/theme/background/bg_link.png");
    auto folder = call(Verb::delete_, "/api/theme/background/bg_folder");
    auto served_folder = call(Verb::get, "/api/theme/background/bg_folder");

    EXPECT_EQ(link.body, R"({"success":true,"message":"图片删除成功"})");
    EXPECT_FALSE(fs::exists(fs::symlink_status(backgrounds_ / "bg_link.png")));
    EXPECT_EQ(read(backgrounds_ / "bg_a.png"), "a");
    EXPECT_EQ(folder.status, 500u);
    EXPECT_TRUE(json_of(folder)["detail"].get<std::string>().starts_with("删除失败: ")) << folder.body;
    EXPECT_TRUE(fs::is_directory(backgrounds_ / "bg_folder"));
    EXPECT_EQ(served_folder.status, 500u);
    EXPECT_TRUE(json_of(served_folder)["detail"].get<std::string>().starts_with("获取图片失败: "));
}

}  // namespace
