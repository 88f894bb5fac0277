#include "programs/tmux_control.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>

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

// A control client that dies while a line is on its way: a stand-in `tmux` first in PATH
// whose first control client answers every command but the typed one, and ends on that
// one (after answering %begin for it in the second row). Later clients answer everything
// and log the typed lines they were given.
TEST(TmuxControlLoss, ALineTmuxHadNotBegunGoesAgainOnceAndABegunOneDoesNot)
{
    // Writing to the ended client's pipe fails with EPIPE, as in the service, which ignores
    // SIGPIPE too.
    std::signal(SIGPIPE, SIG_IGN);
    struct Row {
        std::string dies_with;  // what the first client writes before it ends
        bool answered;
        int typed_lines;  // typed lines that reached a living client
    } const rows[] = {
        {"", true, 1},
        {"%begin 1 9 1", false, 0},
    };
    for (auto const& row : rows) {
        TemporaryFolder folder;
        auto const fake = folder.path / "tmux";
        {
            std::ofstream script(fake);
            script << "#!/bin/bash\n"
                      "[[ \" $* \" == *' -C '* ]] || exit 0\n"
                      "first=0; mkdir "
                   << (folder.path / "started").string()
                   << " 2>/dev/null && first=1\n"
                      "while IFS= read -r line; do\n"
                      "  if [[ $line == *typed* ]]; then\n"
                      "    if (( first )); then echo '"
                   << row.dies_with
                   << "'; exit 0; fi\n"
                      "    echo \"$line\" >> "
                   << (folder.path / "typed.log").string()
                   << "\n"
                      "  fi\n"
                      "  printf '%%begin 1 1 1\\n%%end 1 1 1\\n'\n"
                      "done\n";
        }
        std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
        std::string const path = ::getenv("PATH");
        ::setenv("PATH", (folder.path.string() + ":" + path).c_str(), 1);

        boost::asio::io_context loop;
        programs::TmuxControl tmux{loop.get_executor()};
        auto const type = tmux::send_keys_literally("pelmora_typed01", "typed-once\r");
        std::optional<programs::ProgramResult> result;
        boost::asio::co_spawn(loop, tmux.run(type), [&](std::exception_ptr, programs::ProgramResult value) {
            result = std::move(value);
            tmux.stop();
            loop.stop();
        });
        loop.run_for(std::chrono::seconds(10));
        ::setenv("PATH", path.c_str(), 1);

        ASSERT_TRUE(result) << row.dies_with;
        EXPECT_EQ(result->ok(), row.answered) << row.dies_with << ": " << result->err;
        std::ifstream log(folder.path / "typed.log");
        int lines = 0;
        for (std::string line; std::getline(log, line);) lines += line.find("typed") != std::string::npos;
        EXPECT_EQ(lines, row.typed_lines) << row.dies_with;
    }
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
