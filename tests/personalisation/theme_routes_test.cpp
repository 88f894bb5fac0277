/*
 * Exercises loading, saving and resetting the theme settings, together with the image files in the
 * backgrounds folder that those settings refer to. A save first writes the settings file and then
 * removes stored images that the settings no longer name, so many tests place files in the folder,
 * save, and compare the names that remain. Loading answers defaults when the file is absent or
 * unusable, and reset returns to that state.
 */
#include "personalisation/theme_routes.hpp"

#include <set>

#include "personalisation_fixture.hpp"

namespace {

using namespace personalisation_test;
using http::Verb;

// Written in the order in which the routes emit the keys, because several tests compare it with
// the raw answer body.
std::string const defaults_json = R"({"theme":"onedark","fontSize":14,"backgroundOpacity":0,)"
                                  R"("backgroundImage":"","backgroundImageType":"none",)"
                                  R"("savedUrlImage":"","savedUploadImage":""})";

class ThemeRoutes : public DataDirTest {
protected:
    void SetUp() override
    {
        DataDirTest::SetUp();
        personalisation::add_theme_routes(router_, stand_in_guard());
    }

    fs::path settings_file() const { return data_ / "pelmora_theme_settings.json"; }

    // Lists the top level only, with directories and symbolic links included, so tests can see
    // that a folder was kept or a link removed.
    std::set<std::string> background_names() const
    {
        std::set<std::string> names;
        for (auto const& entry : fs::directory_iterator(backgrounds_)) names.insert(entry.path().filename().string());
        return names;
    }

    http::Answer save(Json const& settings) { return call(Verb::post, "/api/theme/save", settings.dump()); }
};

TEST_F(ThemeRoutes, LoadWithoutFileAnswersDefaults)
{
    // The empty content type and the false make call() leave out both headers: loading has to work
    // before anyone has logged in.
    auto answer = call(Verb::get, "/api/theme/load", "", "", false);

    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"success":true,"message":"使用默认主题","data":)" + defaults_json + "}");
}

TEST_F(ThemeRoutes, SaveWritesTheFileThatLoadReadsBack)
{
    // Keys out of order, an unknown key, a negative size and an opacity above 100: the numbers are
    // stored unclamped, the unknown key is dropped and the rest is written in fixed order.
    Json settings = {
        {"savedUploadImage", ""}, {"theme", "暗色"}, {"fontSize", -3}, {"backgroundOpacity", 250}, {"extra", 1}};

    auto saved = save(settings);
    auto loaded = call(Verb::get, "/api/theme/load", "", "", false);

    EXPECT_EQ(saved.status, 200u);
    EXPECT_EQ(json_of(saved)["message"], "主题保存成功");
    // Pins the file byte for byte: two-space indentation, unescaped UTF-8 and no newline at the
    // end.
    EXPECT_EQ(read(settings_file()),
              "{\n"
              "  \"theme\": \"暗色\",\n"
              "  \"fontSize\": -3,\n"
              "  \"backgroundOpacity\": 250,\n"
              "  \"backgroundImage\": \"\",\n"
              "  \"backgroundImageType\": \"none\",\n"
              "  \"savedUrlImage\": \"\",\n"
              "  \"savedUploadImage\": \"\"\n"
              "}");
    EXPECT_EQ(json_of(loaded)["message"], "主题加载成功");
    EXPECT_EQ(json_of(loaded)["data"], json_of(saved)["data"]);
}

TEST_F(ThemeRoutes, LoadKeepsStoredValuesFillsMissingOnesAndDropsExtraKeys)
{
    write(settings_file(), R"({"fontSize": 20, "unknown": true, "backgroundImageType": "url"})");

    auto data = json_of(call(Verb::get, "/api/theme/load"))["data"];

    // Starts from the defaults and changes only the two stored values, so the comparison covers
    // filled, kept and dropped keys at once.
    auto expected = Json::parse(defaults_json);
    expected["fontSize"] = 20;
    expected["backgroundImageType"] = "url";
    EXPECT_EQ(data, expected);
}

TEST_F(ThemeRoutes, LoadOfUnusableFileAnswersDefaultsAndLeavesTheFile)
{
    // One field of the wrong type makes the whole file unusable, and 14.5 is not rounded to 14.
    // The message differs from that of a missing file.
    for (std::string const stored : {"not json", R"({"fontSize": "big"})", R"({"fontSize": 14.5})", "[1, 2]"}) {
        write(settings_file(), stored);

        auto answer = call(Verb::get, "/api/theme/load");

        EXPECT_EQ(answer.status, 200u) << stored;
        EXPECT_EQ(answer.body, R"({"success":true,"message":"加载失败，使用默认主题","data":)" + defaults_json + "}")
            << stored;
        // Loading must not repair or replace the file, so the user can still correct it.
        EXPECT_EQ(read(settings_file()), stored);
    }
}

TEST_F(ThemeRoutes, SaveRefusesBodiesThatDoNotFitWith422)
{
    // An absent field is filled with its default, but an explicit null is refused.
    // 18446744073709551615 is 2^64 - 1, which is valid JSON and an integer but does not fit a
    // signed 64-bit type.
    for (std::string const body :
         {R"({"fontSize": "big"})", R"({"fontSize": 14.5})", R"({"fontSize": true})", R"({"backgroundOpacity": null})",
          R"({"theme": 5})", R"({"fontSize": 18446744073709551615})", "[]", "not json"}) {
        auto answer = call(Verb::post, "/api/theme/save", body);

        EXPECT_EQ(answer.status, 422u) << body;
        EXPECT_TRUE(json_of(answer).contains("detail")) << body;
    }
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(ThemeRoutes, SaveDeletesStoredImagesTheSettingsNoLongerName)
{
    // bg_a.png is named by the settings and stays; bg_b.png and url_c.jpg are not and go.
    // other.png survives for another reason: it has neither the bg_ nor the url_ prefix, so the
    // clean-up passes over it.
    for (auto name : {"bg_a.png", "bg_b.png", "url_c.jpg", "other.png"}) write(backgrounds_ / name, "x");

    auto answer = save({{"backgroundImage", "/api/theme/background/bg_a.png"}});

    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(background_names(), (std::set<std::string>{"bg_a.png", "other.png"}));
}

TEST_F(ThemeRoutes, SaveProtectsEachImageFieldByItsExactFilePart)
{
    // The folder and the link both carry the bg_ prefix. The folder must be left alone, while the
    // unnamed link is removed like a file.
    fs::create_directory(backgrounds_ / "bg_folder");
    write(data_ / "outside.png", "x");
    fs::create_symlink(data_ / "outside.png", backgrounds_ / "bg_link.png");
    // "bg_a.png?v=2" is a literal file name here. The query part is not cut off when names are
    // compared, so that file is protected and plain bg_a.png is deleted.
    for (auto name : {"bg_a.png", "bg_a.png?v=2", "url_saved.png", "bg_up.gif", "bg_x.png"})
        write(backgrounds_ / name, "x");

    save({{"backgroundImage", "/api/theme/background/bg_a.png?v=2"},
          {"savedUrlImage", "http://host/a/background/url_saved.png"},
          {"savedUploadImage", "/api/theme/background/bg_up.gif"}});

    EXPECT_EQ(background_names(), (std::set<std::string>{"bg_a.png?v=2", "url_saved.png", "bg_up.gif", "bg_folder"}));
    EXPECT_TRUE(fs::exists(data_ / "outside.png"));  // the link went, not its target
}

TEST_F(ThemeRoutes, SaveThatProtectsNothingDeletesNothing)
{
    // Neither row yields a file name: the first has no images, and in the second one URL has no
    // background part and the other ends right after the slash. With nothing to protect, the
    // clean-up is skipped instead of emptying the folder.
    Json const rows[] = {
        Json::object(),
        {{"backgroundImage", "https://example.com/pic.png"}, {"savedUrlImage", "/api/theme/background/"}},
    };
    for (auto name : {"bg_a.png", "url_c.jpg"}) write(backgrounds_ / name, "x");

    for (auto const& settings : rows) {
        auto answer = save(settings);

        EXPECT_EQ(answer.status, 200u) << settings;
        EXPECT_EQ(background_names(), (std::set<std::string>{"bg_a.png", "url_c.jpg"})) << settings;
    }
}

TEST_F(ThemeRoutes, SaveThatCannotWriteAnswers500AndDeletesNothing)
{
    fs::create_directory(settings_file());  // rename over a directory fails
    // The settings below do not name this file, so it would be deleted if the clean-up ran despite
    // the failed write.
    write(backgrounds_ / "bg_b.png", "x");

    auto answer = save({{"backgroundImage", "/api/theme/background/bg_a.png"}});

    EXPECT_EQ(answer.status, 500u);
    EXPECT_FALSE(json_of(answer)["detail"].get<std::string>().empty());
    EXPECT_TRUE(fs::exists(backgrounds_ / "bg_b.png"));
}

TEST_F(ThemeRoutes, ResetRemovesSettingsAndEveryFileButNotSubdirectories)
{
    save({{"theme", "light"}});
    write(data_ / "outside.png", "x");
    fs::create_symlink(data_ / "outside.png", backgrounds_ / "link.png");
    fs::create_directories(backgrounds_ / "sub");
    write(backgrounds_ / "sub" / "bg_inner.png", "x");
    // Unlike a save, reset ignores prefixes, so other.png goes as well.
    for (auto name : {"bg_a.png", "other.png"}) write(backgrounds_ / name, "x");

    auto answer = call(Verb::delete_, "/api/theme/reset");

    EXPECT_EQ(answer.body, R"({"success":true,"message":"主题重置成功","data":)" + defaults_json + "}");
    EXPECT_FALSE(fs::exists(settings_file()));
    // Only the top level is cleared. The link is gone too, but its target outside the folder is
    // checked separately below.
    EXPECT_EQ(background_names(), std::set<std::string>{"sub"});
    EXPECT_TRUE(fs::exists(backgrounds_ / "sub" / "bg_inner.png"));
    EXPECT_TRUE(fs::exists(data_ / "outside.png"));
}

TEST_F(ThemeRoutes, ResetOfTheDefaultStateSucceeds)
{
    // With no settings file saved either, reset finds nothing to remove and must still report
    // success.
    fs::remove(backgrounds_);

    auto answer = call(Verb::delete_, "/api/theme/reset");

    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(json_of(answer)["message"], "主题重置成功");
}

TEST_F(ThemeRoutes, OnlyLoadAndServingNeedNoToken)
{
    // The file has to exist for the public serving route to answer 200 rather than an error.
    write(backgrounds_ / "bg_a.png", "image");
    struct Row {
        Verb method;
        char const* target;
        unsigned status_without_token;
    } const rows[] = {
        {Verb::get, "/api/theme/load", 200},
        {Verb::get, "/api/theme/background/bg_a.png", 200},
        {Verb::post, "/api/theme/save", 401},
        {Verb::delete_, "/api/theme/reset", 401},
        {Verb::post, "/api/theme/background/upload", 401},
        {Verb::post, "/api/theme/background/download", 401},
        {Verb::delete_, "/api/theme/background/bg_a.png", 401},
    };
    for (auto const& row : rows) {
        // The same body goes to each route. Its URL matters only to the download route, where the
        // guard must refuse before any fetch is tried.
        auto answer = call(row.method, row.target, R"({"url": "http://127.0.0.1:1/x.png"})", "application/json", false);

        EXPECT_EQ(answer.status, row.status_without_token) << row.target;
    }
    // The refused delete and reset left the image in place, and the refused save wrote no
    // settings.
    EXPECT_TRUE(fs::exists(backgrounds_ / "bg_a.png"));
    EXPECT_FALSE(fs::exists(settings_file()));
}

}  // namespace
