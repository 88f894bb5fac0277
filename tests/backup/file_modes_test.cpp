// Modes of what the service writes, against the real binary: its files are private, a
// restored archive never brings its own modes, and the shells keep the system's usual mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/json_file.hpp"
#include "programs/program_runner.hpp"
#include "support/service.hpp"

namespace {

using boost::beast::http::verb;
using common::Json;
using test_support::Service;
using test_support::TemporaryFolder;
namespace fs = std::filesystem;

// Starts the real service, makes it write files through a terminal socket and HTTP calls, then
// walks its data directory for modes that are too wide or too narrow. The archive it imports is
// packed here with wide modes on purpose, so a restore that kept them would show in the walk.
// Modes are read with lstat, so a link is judged by itself and not by its target; a path that
// cannot be read gives 0, which matches neither expected mode. The walk comes last because it
// judges what is on disk by then.
unsigned mode_of(fs::path const& path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0) return 0;
    // The mask keeps setuid, setgid and sticky along with the permission bits, so 04755 is not
    // mistaken for 0755.
    return info.st_mode & 07777;
}

// Every entry below the data directory whose mode is not 0600 (files) or 0700 (folders).
std::vector<std::string> unexpected_modes(fs::path const& data)
{
    std::vector<std::string> found;
    for (auto const& entry : fs::recursive_directory_iterator(data)) {
        auto const relative = fs::relative(entry.path(), data).string();
        auto const expected = entry.is_directory() ? 0700u : 0600u;
        // Listed as path and mode, such as "backgrounds/wide.png 0666", so a failure names the
        // culprit.
        if (mode_of(entry.path()) != expected) {
            char text[16];
            std::snprintf(text, sizeof text, " %04o", mode_of(entry.path()));
            found.push_back(relative + text);
        }
    }
    return found;
}

std::string archive_with_wide_modes()
{
    TemporaryFolder source;
    std::ofstream(source.path / "customcmd.json") << R"({"commands": []})";
    fs::create_directories(source.path / "backgrounds" / "sub");
    std::ofstream(source.path / "backgrounds" / "wide.png") << "png";
    std::ofstream(source.path / "backgrounds" / "sub" / "setuid.png") << "png";
    // Modes are set after the files exist, because the process umask would have narrowed them at
    // creation.
    fs::permissions(source.path / "customcmd.json", static_cast<fs::perms>(0666));
    fs::permissions(source.path / "backgrounds" / "wide.png", static_cast<fs::perms>(0666));
    fs::permissions(source.path / "backgrounds" / "sub" / "setuid.png", static_cast<fs::perms>(04755));
    fs::permissions(source.path / "backgrounds" / "sub", static_cast<fs::perms>(01777));
    TemporaryFolder out;
    programs::ProgramCall call;
    call.argv = {"tar", "-czf", (out.path / "a.tar.gz").string(), "-C", source.path.string(), "."};
    auto result = programs::run_blocking(call);
    if (!result.ok()) throw std::runtime_error("tar: " + result.err);
    // The bytes are read before the function returns, since both temporary folders go with it.
    return common::read_file(out.path / "a.tar.gz");
}

TEST(FileModes, EveryFileTheServiceWritesIsPrivate)
{
    Service service;
    auto bearer = service.bearer();
    // Skips the seven characters of "Bearer ": the socket address takes the bare token.
    auto const token = bearer[0].second.substr(7);

    auto socket = service.open_socket("/ws/terminal/modes?token=" + token);
    socket->send_text("umask; echo made > \"$HOME/pelmora-mode-probe\"; stat -c mode-%a \"$HOME/pelmora-mode-probe\"; "
                      "rm -f \"$HOME/pelmora-mode-probe\"\r");
    // The echoed command holds "mode-%a", so this matches stat's own output. It also matches a
    // private mode-600, which then fails the check below instead of timing out.
    auto output = socket->wait_for_output("mode-6");
    // The shell keeps the system's usual mask: its files are not made private.
    EXPECT_NE(output.find("0022"), std::string::npos) << output;
    EXPECT_NE(output.find("mode-644"), std::string::npos) << output;

    auto config = service.http(
        verb::post, "/api/remote-configs",
        Json{{"name", "n"}, {"host", "10.0.0.2"}, {"port", 22}, {"username", "u"}, {"password", "p"}}.dump(), bearer);
    EXPECT_EQ(config.json()["success"], true) << config.body;
    auto command = service.http(verb::post, "/api/custom-commands", Json{{"name", "n"}, {"code", "ls"}}.dump(), bearer);
    EXPECT_EQ(command.status, 200u) << command.body;

    std::string const boundary = "modesBoundary";
    // The line break before each boundary belongs to the delimiter, so the archive's bytes arrive
    // unchanged.
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n" +
        Service::password + "\r\n--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"backup_file\"; filename=\"b.tar.gz\"\r\n"
        "Content-Type: application/gzip\r\n\r\n" +
        archive_with_wide_modes() + "\r\n--" + boundary + "--\r\n";
    auto headers = bearer;
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    auto restored = service.http(verb::post, "/api/backup/import", body, headers);
    EXPECT_EQ(restored.json()["success"], true) << restored.body;

    auto const data = service.data_dir();
    // Existence is checked by name first: the walk cannot report a file that was never written.
    for (auto const* name :
         {"pelmora_auth.json", "pelmora_jwt_secret_v2", "pelmora_sessions.json", "pelmora_remote_configs.json",
          ".ssh_encrypt_key", "customcmd.json", "pelmora.log", "pelmora_known_hosts", "pelmora_audit.log",
          "backgrounds/sub/setuid.png", "backgrounds/wide.png"})
        EXPECT_TRUE(fs::exists(data / name)) << name;
    auto const wrong = unexpected_modes(data);
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

}  // namespace
