// Folders of a saved connection's host as archives, through the real binary and an SFTP
// server that lies about names: a listed name holding "/" or ".." never becomes a member
// that leaves the folder.
#include "remote/sftp_archive.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json_file.hpp"
#include "programs/program_runner.hpp"
#include "support/service.hpp"
#include "support/ssh_server.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using namespace test_support;
using Verb = boost::beast::http::verb;

std::string query_encoded(std::string const& text)
{
    std::string encoded;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '/' || c == '_' || c == '-' || c == '.') encoded += static_cast<char>(c);
        else encoded += fmt::format("%{:02X}", c);
    }
    return encoded;
}

// The member names of a gzip tar, as tar lists them.
std::vector<std::string> members_of(std::string const& archive)
{
    TemporaryFolder folder;
    common::write_file_atomically(folder.path / "a.tar.gz", archive);
    programs::ProgramCall call;
    call.argv = {"tar", "-tzf", (folder.path / "a.tar.gz").string()};
    auto const listing = programs::run_blocking(call);
    if (!listing.ok()) throw std::runtime_error("tar: " + listing.err);
    std::vector<std::string> names;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    return names;
}

TEST(SftpArchive, NamesThatLeaveTheFolderAreLeftOut)
{
    TemporaryFolder scripts;
    auto const script = scripts.path / "sftp_renaming_server.py";
    // CTest names the source folder; a test binary run by hand finds it from this file.
    char const* source = std::getenv("PELMORA_SOURCE_DIR");
    auto const tests =
        source ? fs::path(source) / "tests" : fs::absolute(fs::path(__FILE__)).parent_path().parent_path();
    fs::copy_file(tests / "support" / "sftp_renaming_server.py", script);
    fs::permissions(scripts.path, fs::perms(0755));
    fs::permissions(script, fs::perms(0755));
    SshServer server("/usr/bin/python3 " + script.string() +
                     " evil-up=../outside.txt evil-root=/outside.txt evil-dots=.. evil-slash=inner/x.txt");
    // The host's files, the test account's own.
    TemporaryFolder host;
    auto const* account = ::getpwnam(ssh_test_user);
    ASSERT_NE(account, nullptr);
    auto const folder = host.path / "dl";
    for (auto const& [path, text] :
         std::vector<std::pair<fs::path, std::string>>{{host.path / "outside.txt", "not in the folder"},
                                                       {folder / "plain.txt", "plain"},
                                                       {folder / "evil-up", "up"},
                                                       {folder / "evil-root", "root"},
                                                       {folder / "evil-dots", "dots"},
                                                       {folder / "evil-slash", "slash"},
                                                       {folder / "inner" / "x.txt", "inner"}}) {
        fs::create_directories(path.parent_path());
        common::write_file_atomically(path, text, 0644);
    }
    for (auto const& entry : fs::recursive_directory_iterator(host.path))
        ASSERT_EQ(::chown(entry.path().c_str(), account->pw_uid, account->pw_gid), 0);
    fs::permissions(host.path, fs::perms(0755));
    ASSERT_EQ(::chown(host.path.c_str(), account->pw_uid, account->pw_gid), 0);

    Service service;
    auto headers = service.bearer();
    headers.emplace_back("Content-Type", "application/json");
    Json const trust = {{"host", "127.0.0.1"}, {"port", server.port()}, {"fingerprint", server.host_key_fingerprint()}};
    ASSERT_EQ(service.http(Verb::post, "/api/known-hosts", trust.dump(), headers).json()["success"], true);
    Json const connection = {{"name", "box"},
                             {"host", "127.0.0.1"},
                             {"port", server.port()},
                             {"username", server.user()},
                             {"password", server.password()}};
    auto const saved = service.http(Verb::post, "/api/remote-configs", connection.dump(), headers).json();
    ASSERT_EQ(saved["success"], true) << saved.dump();
    auto const id = saved["config"]["id"].get<std::string>();

    auto const download =
        service.http(Verb::get, "/api/remote-configs/" + id + "/files/download?path=" + query_encoded(folder.string()),
                     "", service.bearer());

    ASSERT_EQ(download.status, 200u) << download.body;
    auto const members = members_of(download.body);
    EXPECT_NE(std::find(members.begin(), members.end(), "dl/plain.txt"), members.end());
    EXPECT_NE(std::find(members.begin(), members.end(), "dl/inner/x.txt"), members.end());
    for (auto const& member : members) {
        EXPECT_EQ(member.find(".."), std::string::npos) << member;
        EXPECT_FALSE(member.starts_with("/")) << member;
        EXPECT_EQ(member.find("//"), std::string::npos) << member;
    }
    EXPECT_EQ(std::count(members.begin(), members.end(), "dl/inner/x.txt"), 1) << "a name holding / is left out";
    EXPECT_TRUE(service.wait_for_log("远程文件夹中的名称无效，已跳过")) << service.log_text();
}

}  // namespace
