// A service killed while it rewrote a store leaves the temporary copy beside it; the next
// start removes such copies of its own and nothing else.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/service.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Service;
using test_support::ServiceOptions;
using test_support::TemporaryFolder;

TEST(LeftoverTemporaries, StartRemovesTheTemporaryCopiesOfKilledWritesOnly)
{
    TemporaryFolder data;
    fs::create_directories(data.path / "backgrounds");
    auto const leftovers = {data.path / ".pelmora_theme_settings.json.0123abcd.tmp",
                            data.path / ".customcmd.json.89abcdef.tmp",
                            data.path / "backgrounds" / ".bg_1.png.00ff00ff.tmp"};
    // Not names of the service's temporary copies: a user's file, a folder, other digits.
    auto const others = {data.path / "notes.0123abcd.tmp", data.path / ".notes.tmp", data.path / ".notes.0123ABCD.tmp",
                         data.path / ".x.0123abc.tmp"};
    for (auto const& path : leftovers) std::ofstream(path) << "{\"half\": ";
    for (auto const& path : others) std::ofstream(path) << "kept";
    fs::create_directory(data.path / ".folder.0123abcd.tmp");

    ServiceOptions options;
    options.data_dir = data.path;
    Service service(options);

    for (auto const& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
    for (auto const& path : others) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::is_directory(data.path / ".folder.0123abcd.tmp"));
    EXPECT_TRUE(service.wait_for_log("已删除残留的临时文件: " + (data.path / ".customcmd.json.89abcdef.tmp").string()));
}

}  // namespace
