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

#include "programs/program_runner.hpp"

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

    // Runs a tmux call (its argv starting with "tmux") over the connection; falls back to
    // a tmux process when the connection cannot be had.
    boost::asio::awaitable<ProgramResult> run(ProgramCall const& call);

    // Whether the session exists: answered from the latest session list when it is
    // there, confirmed by a has-session round trip when it is not.
    boost::asio::awaitable<bool> session_exists(std::string name);

    // A timer that this object cancels whenever the set of sessions changes or the
    // connection ends. Register it for as long as the owner waits on it.
    void add_listener(boost::asio::steady_timer* timer);
    void remove_listener(boost::asio::steady_timer* timer);
    // Counts the changes announced to listeners, so that a waiter can tell whether it
    // missed one between its last look and its next wait.
    std::uint64_t generation() const { return generation_; }

    // Ends the client (at shutdown).
    void stop();

private:
    struct Pending {
        std::string command;
        std::optional<ProgramResult> result;
        boost::asio::steady_timer* waiter = nullptr;  // null once the caller gave up
    };

    boost::asio::awaitable<bool> ensure_connected();
    boost::asio::awaitable<void> read_notifications(std::shared_ptr<boost::asio::posix::stream_descriptor> output);
    boost::asio::awaitable<void> write_queued();
    void handle_line(std::string const& line);
    void finish_front(bool failed);
    void connection_lost();
    void notify_listeners();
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
    std::vector<boost::asio::steady_timer*> listeners_;
    std::uint64_t generation_ = 0;
    std::vector<boost::asio::steady_timer*> connect_waiters_;
};

}  // namespace programs
