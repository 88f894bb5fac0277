#include "programs/tmux_control.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/service.hpp"

using namespace test_support;

namespace {

// A private tmux server for each test.
class TmuxServerStart : public ::testing::Test {
protected:
    TemporaryFolder folder;
    boost::asio::io_context loop;
    programs::TmuxControl tmux{loop.get_executor()};

    void SetUp() override { ::setenv("TMUX_TMPDIR", folder.path.c_str(), 1); }
    void TearDown() override
    {
        tmux.stop();
        std::system("tmux kill-server 2>/dev/null");
        ::unsetenv("TMUX_TMPDIR");
    }

    programs::ProgramResult run(tmux::Command const& command)
    {
        std::optional<programs::ProgramResult> result;
        // The control connection keeps the loop busy: stop it once the command has answered.
        boost::asio::co_spawn(loop, tmux.run(command), [&](std::exception_ptr, programs::ProgramResult value) {
            result = std::move(value);
            loop.stop();
        });
        loop.run();
        return result.value();
    }
};

// The server must start in one place (under systemd: in a scope of its own, outside the
// service's control group), never as a side effect of a terminal's new-session.
TEST_F(TmuxServerStart, ANewSessionFindsTheServerStartedForTheControlConnection)
{
    ASSERT_NE(std::system("tmux has-session 2>/dev/null"), 0) << "a private server was expected not to run yet";

    EXPECT_TRUE(run(tmux::new_bash_session("pelmora_first01", "sleep 600")).ok());

    // The hidden session was the server's first ($0): it started the server.
    std::string const first_session = "tmux display-message -p -t '=pelmora-watch:' '#{session_id}' | grep -qx '[$]0'";
    EXPECT_EQ(std::system(first_session.c_str()), 0);
    EXPECT_EQ(std::system("tmux has-session -t =pelmora_first01"), 0);
}

TEST(TmuxScope, OnlyAnExplicitScopeRunsThroughSystemdRun)
{
    auto const create = tmux::new_watch_session("pelmora-watch");
    EXPECT_TRUE(create.creates_session);
    EXPECT_EQ(create.as_process().argv.front(), "tmux");

    auto const scoped = create.as_process(true).argv;
    ASSERT_GE(scoped.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(scoped.begin(), scoped.begin() + 2),
              (std::vector<std::string>{"systemd-run", "--scope"}));
    // Everything after "--" is the plain tmux call.
    auto const plain = create.as_process().argv;
    auto const separator = std::find(scoped.begin(), scoped.end(), "--");
    ASSERT_NE(separator, scoped.end());
    EXPECT_EQ(std::vector<std::string>(separator + 1, scoped.end()), plain);

    EXPECT_FALSE(tmux::kill_session("pelmora_x").creates_session);
    EXPECT_TRUE(tmux::then(tmux::new_login_session("pelmora_x", "admin"), tmux::set_environment("pelmora_x", "A", "1"))
                    .creates_session);
}

}  // namespace
