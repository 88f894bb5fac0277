// A full data directory (a small tmpfs) against the real binary: saving a store answers an
// error, the previous file stays as it was and the service goes on answering.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/json_file.hpp"
#include "support/service.hpp"

namespace {

using boost::beast::http::verb;
using common::Json;
using test_support::Service;
namespace fs = std::filesystem;

TEST(DiskFull, SavingAStoreAnswersAnErrorAndKeepsThePreviousFile)
{
    test_support::SmallDisk data("2m");
    // Mounting needs rights that not every test environment has, so the test is skipped there
    // rather than failed.
    if (!data.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    test_support::ServiceOptions options;
    options.data_dir = data.folder.path;
    Service service(options);
    auto const bearer = service.bearer();
    // Saved while there is still room, to have a previous version that the failed save could
    // damage.
    auto first = service.http(verb::post, "/api/custom-commands", Json{{"name", "one"}, {"code", "ls"}}.dump(), bearer);
    ASSERT_EQ(first.status, 200u) << first.body;
    auto const before = common::read_file(data.folder.path / "customcmd.json");

    data.fill();
    auto second =
        service.http(verb::post, "/api/custom-commands", Json{{"name", "two"}, {"code", "pwd"}}.dump(), bearer);
    // A second store, this time without a previous file. Here the failure is read from "success"
    // in the body, and no file may appear.
    auto config = service.http(
        verb::post, "/api/remote-configs",
        Json{{"name", "n"}, {"host", "h"}, {"port", 22}, {"username", "u"}, {"password", "p"}}.dump(), bearer);

    EXPECT_EQ(second.status, 500u) << second.body;
    EXPECT_EQ(second.json()["detail"], "保存失败");
    EXPECT_EQ(config.json()["success"], false) << config.body;
    EXPECT_EQ(common::read_file(data.folder.path / "customcmd.json"), before);
    EXPECT_FALSE(fs::exists(data.folder.path / "pelmora_remote_configs.json"));
    // A failed save must also clear away its temporary file, which would otherwise keep occupying
    // the full disk.
    for (auto const& entry : fs::directory_iterator(data.folder.path))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    EXPECT_EQ(service.http(verb::get, "/api/auth/check").status, 200u);
    EXPECT_TRUE(service.running());

    // Once space is free the same running service saves again, so the earlier failure left no
    // lasting state behind.
    data.make_room();
    auto third =
        service.http(verb::post, "/api/custom-commands", Json{{"name", "three"}, {"code", "id"}}.dump(), bearer);
    EXPECT_EQ(third.status, 200u) << third.body;
}

}  // namespace
