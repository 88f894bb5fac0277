// The audit log on real files: private, never through a planted link, and kept for 90 days
// or the last 10,000 events, whichever keeps more.
#include "common/audit_log.hpp"

#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/json_file.hpp"
#include "common/paths.hpp"
#include "support/service.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using test_support::TemporaryFolder;

// Writes events with audit::record and reads the log back line by line to check content, mode,
// link handling and trimming. The fixture points the data directory at a fresh folder before each
// test, and record finds its log through that setting, so a test that moves the directory must
// read the new place. Prefilled lines have the log's JSON shape and carry a number, which tells
// which of them survived a trim.
std::vector<std::string> lines_of(fs::path const& path)
{
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

std::string event_line(std::string const& time, int number)
{
    // Number 7 gives the detail "#7". The time goes in unescaped, so it must hold no quotes.
    return R"({"time":")" + time + R"(","event":"login_failure","client":"192.0.2.1","detail":"#)" +
        std::to_string(number) + R"("})";
}

// Today's date as the log writes it, for events that are recent.
std::string now_text()
{
    auto const now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

class AuditLog : public ::testing::Test {
protected:
    TemporaryFolder data;
    // Built from data.path, so it must stay declared after data.
    fs::path const path = data.path / "pelmora_audit.log";
    void SetUp() override { common::set_data_dir(data.path); }

    void write_events(std::string const& time, int count, int first = 0)
    {
        // Appends, and closes the stream on return, so the lines are on disk before the next
        // record call.
        std::ofstream file(path, std::ios::app);
        for (int i = first; i < first + count; ++i) file << event_line(time, i) << '\n';
    }
};

TEST_F(AuditLog, RecordsOneJsonLinePerEventInAPrivateFile)
{
    audit::record("login_success", "192.0.2.7", "用户登录成功");
    audit::record("backup_export", "::1", std::string(2000, 'x'));

    auto const lines = lines_of(path);
    ASSERT_EQ(lines.size(), 2u);
    auto const first = Json::parse(lines[0]);
    EXPECT_EQ(first["event"], "login_success");
    EXPECT_EQ(first["client"], "192.0.2.7");
    EXPECT_EQ(first["detail"], "用户登录成功");
    // Compares the first 10 characters, the date alone, as the seconds may have moved on.
    EXPECT_TRUE(lines[0].starts_with(R"({"time":")" + now_text().substr(0, 10))) << lines[0];
    EXPECT_EQ(Json::parse(lines[1])["detail"].get<std::string>().size(), audit::detail_limit);
    struct stat info { };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(audit::client_of("127.0.0.1:5555"), "127.0.0.1");
    // The port is what follows the last colon; cutting at the first would leave nothing of "::1".
    EXPECT_EQ(audit::client_of("::1:5555"), "::1");
}

TEST_F(AuditLog, APlantedLinkIsMovedAsideNeverWrittenThrough)
{
    TemporaryFolder outside;
    auto const target = outside.path / "shadow";
    std::ofstream(target) << "root:x:0:\n";
    // The link sits exactly where the log belongs, so a plain open for appending would write into
    // the target.
    fs::create_symlink(target, path);

    audit::record("login_failure", "192.0.2.9", "密码错误");

    EXPECT_EQ(common::read_file(target), "root:x:0:\n");
    EXPECT_FALSE(fs::is_symlink(path));
    ASSERT_EQ(lines_of(path).size(), 1u);
    EXPECT_EQ(Json::parse(lines_of(path)[0])["event"], "login_failure");
}

TEST_F(AuditLog, KeepsNinetyDaysOrTenThousandEventsWhicheverIsMore)
{
    // Old events beyond the last 10,000 go; the newest 10,000 stay even when old.
    write_events("2001-01-01T00:00:00Z", 30'000);
    audit::record("login_success", "192.0.2.7", "");
    auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), audit::minimum_kept_events);
    // 30,000 old lines plus the new one make 30,001. The last 10,000 are #20001 to #29999, which
    // is 9,999 lines, and the login.
    EXPECT_NE(lines.front().find(R"("detail":"#20001")"), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find("login_success"), std::string::npos);

    // A flood of recent events: all of the last 90 days stay.
    fs::remove(path);
    common::set_data_dir(data.path / "other");
    // The folder must exist before the stream below opens, as ofstream creates no folders.
    fs::create_directories(data.path / "other");
    auto const recent = data.path / "other" / "pelmora_audit.log";
    {
        // The block closes the stream, so no line is still buffered when record reads the file.
        std::ofstream file(recent);
        for (int i = 0; i < 5'000; ++i) file << event_line("2001-01-01T00:00:00Z", i) << '\n';
        for (int i = 0; i < 25'000; ++i) file << event_line(now_text(), i) << '\n';
    }
    audit::record("login_success", "192.0.2.7", "");
    lines = lines_of(recent);
    // The 25,000 recent lines and the new one stay although they exceed 10,000; the 5,000 old ones
    // fall outside both limits.
    EXPECT_EQ(lines.size(), 25'001u);
    EXPECT_NE(lines.front().find(now_text().substr(0, 10)), std::string::npos) << lines.front();
}

}  // namespace
