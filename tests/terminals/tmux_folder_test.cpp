// The folder of the tmux server's socket: an account that makes "tmux-0" in /tmp before the
// service cannot keep terminals from opening, a folder others can write is warned about, and
// the shells of a tmux server from before an upgrade are still reached.
#include "app/tmux_folder.hpp"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test_support;

constexpr uid_t account_uid = 1000;

// Runs a shell command line; gives its exit status.
int shell(std::string const& command) { return WEXITSTATUS(std::system(command.c_str())); }

// The terminal opens and its shell answers.
void expect_a_terminal_opens(Service& service)
{
    auto socket = service.open_socket("/ws/terminal/folder?token=" + service.token());
    auto const id = socket->wait_for_text([](auto const& t) { return t.starts_with("session_id:"); }, 20s);
    socket->send_text("echo ready-$((6*7))\r");
    EXPECT_NO_THROW(socket->wait_for_output("ready-42", 20s)) << service.log_text();
}

TEST(TmuxFolder, AnAccountsTmux0InTmpNoLongerKeepsTerminalsFromOpening)
{
    // As the installed service starts: TMUX_TMPDIR unset. In a mount namespace of its own,
    // with a /run of its own and the account's folder in the place of /tmp/tmux-0, so that
    // the machine's own tmux is untouched.
    if (!fs::exists("/tmp/tmux-0")) {
        ASSERT_EQ(::mkdir("/tmp/tmux-0", 0700), 0);
    }
    std::string const setup =
        "mount -t tmpfs -o mode=0755 tmpfs /run && mount -t tmpfs -o uid=" + std::to_string(account_uid) +
        ",gid=" + std::to_string(account_uid) + ",mode=0700 tmpfs /tmp/tmux-0 && exec \"$0\"";
    ServiceOptions options;
    options.environment["TMUX_TMPDIR"] = "";
    options.launcher = {"unshare", "-m", "--propagation", "private", "sh", "-c", setup};
    Service service(options);
    // Ends the namespace's tmux server while the service still runs (the namespace is its).
    struct EndTmux {
        int pid;
        ~EndTmux()
        {
            shell("nsenter -t " + std::to_string(pid) +
                  " -m tmux -S /run/pelmora/tmux-0/default kill-server 2>/dev/null");
        }
    } const end_tmux{service.pid()};

    expect_a_terminal_opens(service);
    auto const in_namespace = "nsenter -t " + std::to_string(service.pid()) + " -m ";
    EXPECT_EQ(shell(in_namespace + "test -S /run/pelmora/tmux-0/default"), 0);
    EXPECT_EQ(shell(in_namespace + "stat -c %a:%u /run/pelmora | grep -qx 700:0"), 0);
}

TEST(TmuxFolder, ASetFolderThatOthersCanWriteIsWarnedAbout)
{
    TemporaryFolder shared;
    fs::permissions(shared.path, fs::perms(01777));
    ServiceOptions options;
    options.environment["TMUX_TMPDIR"] = shared.path.string();
    Service service(options);
    EXPECT_TRUE(service.wait_for_log("⚠️ TMUX_TMPDIR " + shared.path.string() + " 可被其他用户写入"));
    expect_a_terminal_opens(service);
    service.stop();
    shell("TMUX_TMPDIR='" + shared.path.string() + "' tmux kill-server 2>/dev/null");

    Service private_folder;  // the tests' own folder, 0755
    EXPECT_FALSE(private_folder.wait_for_log("可被其他用户写入", 0ms));
}

TEST(TmuxFolder, RefusesAFolderNotRootsOwnAndReachesTheServerOfAnEarlierPlace)
{
    ::unsetenv("TMUX_TMPDIR");
    TemporaryFolder place;
    auto const planted = place.path / "planted";
    fs::create_directory(planted);
    ASSERT_EQ(::chown(planted.c_str(), account_uid, account_uid), 0);
    EXPECT_THROW(app::prepare_tmux_folder(planted, place.path / "none"), std::runtime_error);
    fs::create_directory_symlink(place.path, place.path / "link");
    EXPECT_THROW(app::prepare_tmux_folder(place.path / "link", place.path / "none"), std::runtime_error);

    // A tmux server started where tmux used to put it, with a shell in it.
    auto const earlier = place.path / "earlier";
    fs::create_directory(earlier);
    ASSERT_EQ(shell("TMUX_TMPDIR='" + earlier.string() + "' tmux new-session -d -s kept sleep 600"), 0);
    auto const folder = place.path / "run";
    auto const chosen = app::prepare_tmux_folder(folder, earlier);
    EXPECT_TRUE(chosen.earlier_server);
    EXPECT_EQ(std::getenv("TMUX_TMPDIR"), folder.string());
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_EQ(shell("tmux has-session -t =kept"), 0) << "the earlier server is reached through the new folder";
    // Once it has ended, tmux starts a server of its own there.
    EXPECT_EQ(shell("tmux kill-server"), 0);
    EXPECT_EQ(shell("tmux new-session -d -s fresh sleep 600 && tmux has-session -t =fresh"), 0);
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(folder / "tmux-0" / "default")));
    shell("tmux kill-server");
    EXPECT_FALSE(app::prepare_tmux_folder(folder, earlier).earlier_server);
}

}  // namespace
