// The tmux control connection: one `tmux -C` client, attached to a hidden session of its
// own, with one job: send a command, await its %begin/%end block, and publish the
// %sessions-changed notifications. Frequent commands (typing, liveness questions) cost a
// line on a pipe here instead of a tmux process each. It starts on first use and again
// after tmux has gone away. Loop thread only.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/event.hpp"
#include "programs/program_runner.hpp"
#include "programs/tmux_commands.hpp"

namespace programs {

// Quotes one argument for a control line: double quotes with every byte other than a
// letter or digit written as an octal escape, so typed text is never parsed as a tmux
// command, option, variable or format.
std::string control_quote(std::string_view argument);

class TmuxControl {
public:
    static constexpr std::string_view watch_session = "pelmora-watch";

    explicit TmuxControl(boost::asio::any_io_executor executor);
    ~TmuxControl();
    TmuxControl(TmuxControl const&) = delete;
    TmuxControl& operator=(TmuxControl const&) = delete;

    // Runs a tmux command by its route: over the connection, or as a tmux process (also
    // when the connection cannot be had, unless the command must not appear on a command
    // line).
    boost::asio::awaitable<ProgramResult> run(tmux::Command const& command);

    // Whether the session exists: answered from the latest session list when it is
    // there, confirmed by a has-session round trip when it is not.
    boost::asio::awaitable<bool> session_exists(std::string name);

    // Notified whenever the set of sessions may have changed or the connection ends.
    common::Event& sessions_changed() { return sessions_changed_; }

    // Ends the client (at shutdown).
    void stop();

private:
    struct Pending {
        std::string command;
        std::optional<ProgramResult> result;
        boost::asio::steady_timer* waiter = nullptr;  // null once the caller gave up
        bool begun = false;                           // tmux has answered %begin for it
        bool lost = false;                            // the connection ended before its answer
    };

    // Sends the command over the connection and awaits its answer; nullopt when the
    // connection ended before tmux began it, so that it never ran.
    boost::asio::awaitable<std::optional<ProgramResult>> send_line(tmux::Command const& command);

    // Connects when there is no connection. An attempt follows a failed one only after a
    // pause; with `await_next_attempt` the caller waits for it instead of giving up.
    boost::asio::awaitable<bool> ensure_connected(bool await_next_attempt);
    boost::asio::awaitable<void> start_watch_session();
    boost::asio::awaitable<void> read_notifications(std::shared_ptr<boost::asio::posix::stream_descriptor> output);
    boost::asio::awaitable<void> write_queued();
    void handle_line(std::string const& line);
    void finish_front(bool failed);
    void close_pipes();
    void connection_lost();
    boost::asio::awaitable<void> refresh_sessions();

    boost::asio::any_io_executor executor_;
    std::shared_ptr<boost::asio::posix::stream_descriptor> input_;
    std::shared_ptr<boost::asio::posix::stream_descriptor> output_;
    int pid_ = -1;
    bool connected_ = false;
    bool connecting_ = false;
    std::chrono::steady_clock::time_point last_attempt_{};
    std::string outgoing_;
    bool writing_ = false;
    std::deque<std::shared_ptr<Pending>> pending_;
    bool in_block_ = false;
    bool block_is_ours_ = false;
    std::string block_text_;
    std::set<std::string> sessions_;
    bool sessions_known_ = false;
    bool refresh_running_ = false;
    bool refresh_again_ = false;
    common::Event sessions_changed_;
    common::Event connect_attempt_ended_;
};

}  // namespace programs
