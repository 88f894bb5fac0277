// Every row of the tmux command table that takes outside text, fed hostile text against a
// private tmux server: over the control connection and as a tmux process, nothing is
// expanded or run, and the text arrives literally or the command is refused.
#include "programs/tmux_commands.hpp"

#include <cstdlib>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/json_file.hpp"
#include "common/text.hpp"
#include "programs/tmux_control.hpp"
#include "support/service.hpp"

using namespace test_support;
using namespace std::chrono_literals;

namespace {

class TmuxCommandTable : public ::testing::Test {
protected:
    TemporaryFolder folder;
    std::filesystem::path const canary = folder.path / "canary";
    boost::asio::io_context loop;
    programs::TmuxControl tmux{loop.get_executor()};

    void SetUp() override
    {
        ::setenv("TMUX_TMPDIR", folder.path.c_str(), 1);
        ASSERT_TRUE(over_control(tmux::new_bash_session("victim", "sleep 600")).ok());
    }
    void TearDown() override
    {
        tmux.stop();
        std::system("tmux kill-server 2>/dev/null");
        ::unsetenv("TMUX_TMPDIR");
    }

    programs::ProgramResult over_control(tmux::Command const& command)
    {
        std::optional<programs::ProgramResult> result;
        boost::asio::co_spawn(loop, tmux.run(command), [&](std::exception_ptr, programs::ProgramResult value) {
            result = std::move(value);
            loop.stop();
        });
        loop.restart();
        loop.run();
        return result.value();
    }

    static programs::ProgramResult as_process(tmux::Command const& command)
    {
        return programs::run_blocking(command.as_process());
    }

    // Texts that tmux would expand, split or parse if they reached it unguarded; each one
    // runs `touch canary` if tmux ever runs a shell command from it.
    std::vector<std::string> hostile_texts() const
    {
        auto const touch = "touch " + canary.string();
        return {"#(" + touch + ")",
                "#{pane_id}#{session_name}",
                "victim;",
                ";",
                "a\\;",
                "x\ny",
                "'\"$HOME\"'",
                "-la",
                "; run-shell '" + touch + "' ;",
                "#[fg=red]##(" + touch + ")"};
    }

    std::string read_when(std::filesystem::path const& file, std::string const& expected)
    {
        std::string content;
        eventually([&] {
            std::error_code ec;
            if (!std::filesystem::exists(file, ec)) return false;
            content = common::read_file(file);
            return content == expected;
        });
        return content;
    }
};

TEST_F(TmuxCommandTable, TargetsNeverMatchAnotherSessionOrRunAnything)
{
    for (auto const& text : hostile_texts()) {
        for (auto const& command :
             {tmux::has_session(text), tmux::pane_status(text), tmux::pane_pid(text), tmux::capture_screen(text),
              tmux::session_activity(text), tmux::note_death(text, 1), tmux::resize_window(text, 80, 24),
              tmux::set_remain_on_exit(text), tmux::kill_session(text)}) {
            // A target that finds nothing fails, or (display-message) expands its formats to
            // nothing: no pid, state or time of any pane.
            auto const found = [](programs::ProgramResult const& result) {
                return result.ok() &&
                    (result.out.empty() || result.out.find_first_of("0123456789") != std::string::npos);
            };
            EXPECT_FALSE(found(over_control(command))) << tmux::command_text(command);
            EXPECT_FALSE(found(as_process(command))) << tmux::command_text(command);
        }
    }

    EXPECT_TRUE(over_control(tmux::has_session("victim")).ok()) << "no target matched or killed it";
    EXPECT_FALSE(std::filesystem::exists(canary));
}

TEST_F(TmuxCommandTable, TypedTextArrivesLiterally)
{
    auto const out = folder.path / "typed";
    ASSERT_TRUE(
        over_control(tmux::new_bash_session("typing", "stty -echo; cat > " + common::shell_quote(out.string()))).ok());
    std::string expected;
    for (auto const& text : hostile_texts()) {
        over_control(tmux::send_keys_literally("typing", text + "\r"));
        expected += text + "\n";
        // The pane's terminal turns every typed line feed into the end of a line, as Enter.
        EXPECT_EQ(read_when(out, expected), expected) << text;
    }
    EXPECT_FALSE(std::filesystem::exists(canary));
}

TEST_F(TmuxCommandTable, EnvironmentCommandsAndPipeCommandsArriveLiterally)
{
    auto const texts = hostile_texts();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto const& text = texts[i];
        auto const name = "literal" + std::to_string(i);
        auto const out = folder.path / ("out" + std::to_string(i));
        // A new session's command and environment, as the terminals and forwards start them.
        auto const write_both = "printf '%s|%s' " + common::shell_quote(text) + " \"$HOSTILE\" > " +
            common::shell_quote(out.string()) + "; sleep 600";
        auto create = tmux::new_session_in(name, "root", write_both, {{"HOSTILE", text}});
        // pipe-pane's command is a format and a strftime pattern: a path with "#" and "%"
        // in it stays that path.
        // (A file name holds no "/": the command touches a sibling of the folder.)
        auto const piped = folder.path / ("pipe#(touch ${TMUX_TMPDIR}canary)%s#{pane_id}" + std::to_string(i));
        auto const with_pipe = tmux::with_pipe_pane(create, name, "cat > " + common::shell_quote(piped.string()));

        auto const created = i % 2 == 0 ? as_process(with_pipe) : over_control(with_pipe);
        ASSERT_TRUE(created.ok()) << text << ": " << created.err;

        EXPECT_EQ(read_when(out, text + "|" + text), text + "|" + text);
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(piped); })) << text;
        auto const set = tmux::set_environment(name, "LATER", text);
        ASSERT_TRUE((i % 2 == 0 ? as_process(set) : over_control(set)).ok()) << text;
        auto const shown = as_process(
            tmux::Command{{"show-environment", "-t", "=" + name, "LATER"}, 10s, {}, tmux::Route::process, false, {}});
        EXPECT_EQ(shown.out, "LATER=" + text + "\n") << text;
    }
    EXPECT_TRUE(over_control(tmux::has_session("victim")).ok());
    EXPECT_FALSE(std::filesystem::exists(canary));
    EXPECT_FALSE(std::filesystem::exists(folder.path.string() + "canary"));
}

TEST_F(TmuxCommandTable, NewSessionsTakeOnlyNamesTheServiceMakes)
{
    for (auto const& text : hostile_texts()) {
        EXPECT_THROW(tmux::new_bash_session(text, "true"), std::invalid_argument) << text;
        EXPECT_THROW(tmux::new_login_session(text, "root"), std::invalid_argument) << text;
        EXPECT_THROW(tmux::new_watch_session(text), std::invalid_argument) << text;
    }
    for (auto const* name : {"pelmora_0123abcd", "remote_temp_89abcdef", "forward_0123456789abcdef", "pelmora-watch"})
        EXPECT_TRUE(tmux::is_session_name(name)) << name;
    EXPECT_FALSE(tmux::is_session_name(""));
    EXPECT_FALSE(tmux::is_session_name(std::string(129, 'a')));
    EXPECT_FALSE(tmux::is_session_name("-la"));
}

// A resize travels over the control connection (a line, not a tmux process per frame) and
// leaves the window as a resize by a tmux process does: the size asked for, fixed by hand,
// whichever clients are attached; a size tmux refuses is a failure either way.
TEST_F(TmuxCommandTable, ResizeOverTheControlConnectionActsAsAProcessDoes)
{
    auto const window = [](std::string const& session) {
        auto const target = "=" + session + ":";
        tmux::Command size, option;
        size.arguments = {"display-message", "-p", "-t", target, "#{window_width}x#{window_height}"};
        option.arguments = {"show-options", "-wv", "-t", target, "window-size"};
        return as_process(size).out + as_process(option).out;
    };
    ASSERT_TRUE(over_control(tmux::new_bash_session("other", "sleep 600")).ok());
    auto const resize = tmux::resize_window("victim", 120, 40);
    EXPECT_EQ(resize.route, tmux::Route::control);
    auto const answer = over_control(resize);
    EXPECT_TRUE(answer.ok()) << answer.err;
    EXPECT_EQ(answer.out, "");
    EXPECT_EQ(window("victim"), "120x40\nmanual\n");
    ASSERT_TRUE(as_process(tmux::resize_window("other", 120, 40)).ok());
    EXPECT_EQ(window("other"), window("victim"));

    // The control client, attached to a session of its own, leaves the size alone later.
    ASSERT_TRUE(over_control(tmux::resize_window("victim", 44, 20)).ok());
    ASSERT_TRUE(over_control(tmux::list_session_names()).ok());
    EXPECT_EQ(window("victim"), "44x20\nmanual\n");

    auto const refused = over_control(tmux::resize_window("victim", 0, 20));
    EXPECT_FALSE(refused.ok());
    EXPECT_FALSE(as_process(tmux::resize_window("victim", 0, 20)).ok());
    EXPECT_FALSE(over_control(tmux::resize_window("absent", 80, 24)).ok());
}

}  // namespace
