// Copies and replacements of data-directory entries, on real files.
#include "backup/backup_files.hpp"

#include <csignal>
#include <fstream>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "common/json_file.hpp"
#include "support/service.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::TemporaryFolder;

void write(fs::path const& path, std::string const& bytes)
{
    fs::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the bytes are in
    // the file when the function returns.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(fs::path const& path) { return common::read_file(path); }

// Files larger than `bytes` cannot be written while it lives (root included).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        // The default action of SIGXFSZ ends the process. Ignored, it lets the oversized write
        // fail with EFBIG, which the copy can report as an error.
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        // Lowers the soft limit alone; the hard limit stays as it was, so the destructor can raise
        // the soft one again without privileges.
        rlimit lowered{bytes, previous_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Restores the limit before the signal action, so no write can meet the low limit with the
    // fatal default in force.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }

private:
    rlimit previous_{};
    void (*previous_handler_)(int) = nullptr;
};

std::vector<std::string> names_in(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReplaceEntry, KeepsTheOldDirectoryWhenTheCopyFailsPartWay)
{
    TemporaryFolder folder;
    auto const target = folder.path / "data" / "backgrounds";
    write(target / "old.png", "old image");
    auto const source = folder.path / "extracted" / "backgrounds";
    write(source / "a.png", "small");
    // 256 KiB against the 64 KiB limit below: a.png fits, this file does not, and the copy breaks
    // off inside the folder.
    write(source / "b.png", std::string(256 * 1024, 'x'));

    {
        // The limit applies to the whole process, so it is confined to this block and lifted
        // before the results are read.
        FileSizeLimit limit(64 * 1024);
        EXPECT_THROW(backup::replace_entry(source, target), fs::filesystem_error);
    }

    EXPECT_EQ(read(target / "old.png"), "old image");
    EXPECT_EQ(names_in(target), std::vector<std::string>{"old.png"});
    EXPECT_EQ(names_in(folder.path / "data"), std::vector<std::string>{"backgrounds"}) << "no half copy is left";
}

TEST(ReplaceEntry, PutsTheSourceInPlaceOfWhateverStandsThereWithoutFollowingLinks)
{
    struct Case {
        char const* what;
        // Lays down what stands at target before the call; the link rows point into outside, whose
        // content must survive.
        std::function<void(fs::path const& target, fs::path const& outside)> old_entry;
        bool source_is_directory;
    };
    std::vector<Case> const cases = {
        {"file over file", [](auto& target, auto&) { write(target, "old"); }, false},
        {"directory over file", [](auto& target, auto&) { write(target, "old"); }, true},
        {"file over directory", [](auto& target, auto&) { write(target / "old.png", "old"); }, false},
        {"directory over directory", [](auto& target, auto&) { write(target / "old.png", "old"); }, true},
        {"directory over link to a directory",
         [](auto& target, auto& outside) { fs::create_directory_symlink(outside, target); }, true},
        {"file over link to a file",
         [](auto& target, auto& outside) { fs::create_symlink(outside / "keep.txt", target); }, false},
        {"file where nothing is", [](auto&, auto&) {}, false},
    };
    for (auto const& row : cases) {
        TemporaryFolder folder;
        auto const outside = folder.path / "outside";
        write(outside / "keep.txt", "outside");
        auto const target = folder.path / "data" / "item";
        // write makes missing parents itself, but the rows that create links need the folder to
        // exist.
        fs::create_directories(target.parent_path());
        row.old_entry(target, outside);
        auto const source = folder.path / "extracted" / "item";
        if (row.source_is_directory) {
            write(source / "new.png", "new");
            // A link inside the source must not reach the target: the expected names below hold
            // new.png alone.
            fs::create_symlink(outside / "keep.txt", source / "link.png");
        } else {
            write(source, "new");
        }

        backup::replace_entry(source, target);

        // symlink_status looks at the entry itself. status would follow a link left standing and
        // report the directory or file behind it.
        auto const status = fs::symlink_status(target);
        if (row.source_is_directory) {
            ASSERT_TRUE(fs::is_directory(status)) << row.what;
            EXPECT_EQ(names_in(target), std::vector<std::string>{"new.png"}) << row.what;
            EXPECT_EQ(read(target / "new.png"), "new") << row.what;
        } else {
            ASSERT_TRUE(fs::is_regular_file(status)) << row.what;
            EXPECT_EQ(read(target), "new") << row.what;
        }
        EXPECT_EQ(names_in(outside), std::vector<std::string>{"keep.txt"}) << row.what;
        EXPECT_EQ(read(outside / "keep.txt"), "outside") << row.what;
        // Nothing else may stay beside the item, such as a temporary copy or the old entry under
        // another name.
        EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"item"}) << row.what;
    }
}

TEST(CopyOwnEntry, GivesPrivateModesAndKeepsTimes)
{
    TemporaryFolder folder;
    auto const source = folder.path / "source";
    write(source / "sub" / "image.png", "image");
    // The set-user-ID bit here and the sticky bit on the folder must not carry over: the copy ends
    // with 0600 and 0700.
    fs::permissions(source / "sub" / "image.png", static_cast<fs::perms>(04755));
    fs::permissions(source / "sub", static_cast<fs::perms>(01777));
    auto const past = fs::file_time_type::clock::now() - std::chrono::hours(24 * 300);
    fs::last_write_time(source / "sub" / "image.png", past);
    fs::last_write_time(source / "sub", past);

    ASSERT_TRUE(backup::copy_own_entry(source, folder.path / "copy"));

    auto const copy = folder.path / "copy" / "sub";
    EXPECT_EQ(read(copy / "image.png"), "image");
    EXPECT_EQ(fs::status(copy / "image.png").permissions(), static_cast<fs::perms>(0600));
    EXPECT_EQ(fs::status(copy).permissions(), static_cast<fs::perms>(0700));
    EXPECT_EQ(fs::last_write_time(copy / "image.png"), past);
    // Creating image.png in the copy changes the folder's own time, so the copy has to set that
    // time after the contents.
    EXPECT_EQ(fs::last_write_time(copy), past);
}

}  // namespace
