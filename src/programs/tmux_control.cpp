#include "programs/tmux_control.hpp"

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/background_task.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "programs/tmux_commands.hpp"
#include "programs/worker_pool.hpp"

namespace programs {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
constexpr auto reconnect_pause = std::chrono::milliseconds(500);
// How long a new control client has to answer its first command before it is used anyway.
constexpr auto first_answer_limit = std::chrono::seconds(5);

spdlog::logger& log() { return common::logger("pelmora.tmux"); }

void reap_later(int pid)
{
    if (pid <= 0) return;
    asio::post(worker_pool(), [pid] { ::waitpid(pid, nullptr, 0); });
}

}  // namespace

std::string control_quote(std::string_view argument)
{
    std::string quoted = "\"";
    for (unsigned char c : argument) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            quoted += static_cast<char>(c);
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            quoted += escape;
        }
    }
    quoted += '"';
    return quoted;
}

TmuxControl::TmuxControl(asio::any_io_executor executor) : executor_(std::move(executor)) { }

TmuxControl::~TmuxControl()
{
    try {
        stop();
    } catch (...) {
        // Only the hand-over of the reaping to the pool can fail; init reaps the client then.
    }
}

void TmuxControl::stop()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        reap_later(pid_);
        pid_ = -1;
    }
    close_pipes();
    connected_ = false;
}

awaitable<bool> TmuxControl::ensure_connected(bool await_next_attempt)
{
    if (connected_ && !connecting_) co_return true;
    if (connecting_) {
        co_await connect_attempt_ended_.wait_until();
        co_return connected_;
    }
    auto const now = std::chrono::steady_clock::now();
    if (now - last_attempt_ < reconnect_pause) {
        if (!await_next_attempt) co_return false;
        // Typed text has no other way to the pane: it waits for the next attempt (bounded
        // by the pause) rather than being dropped while tmux comes back.
        co_await common::pause(std::chrono::ceil<std::chrono::milliseconds>(last_attempt_ + reconnect_pause - now));
        co_return co_await ensure_connected(false);
    }
    last_attempt_ = now;
    connecting_ = true;
    // Whatever ends this attempt (also a cancelled caller), the next caller may try again.
    struct Attempt {
        TmuxControl& control;
        ~Attempt()
        {
            control.connecting_ = false;
            control.connect_attempt_ended_.notify();
        }
    } attempt{*this};

    // The hidden session gives the control client a home that no terminal owns.
    auto exists = co_await programs::run(tmux::has_session(watch_session).as_process());
    if (exists.started && !exists.timed_out && exists.exit_status != 0) co_await start_watch_session();

    std::string error;
    auto child = spawn_with_pipes(tmux::control_client_argv(watch_session), error);
    if (child) {
        pid_ = child->pid;
        input_ = std::make_shared<asio::posix::stream_descriptor>(executor_, child->stdin_fd);
        output_ = std::make_shared<asio::posix::stream_descriptor>(executor_, child->stdout_fd);
        connected_ = true;
        in_block_ = false;
        asio::co_spawn(executor_, read_notifications(output_), asio::detached);
        // Output of panes is never needed here: stop its stream for this client.
        outgoing_ += "refresh-client -f no-output\n";
        auto first = std::make_shared<Pending>(Pending{"refresh-client", std::nullopt, nullptr});
        pending_.push_back(first);
        if (!writing_) asio::co_spawn(executor_, write_queued(), asio::detached);
        // Nothing else goes to tmux until the client has answered: before that the server
        // has not finished setting it up, and tmux 3.3a crashes (taking every shell with it)
        // when it notifies such a client, e.g. of a session created meanwhile.
        asio::steady_timer answered(executor_, first_answer_limit);
        first->waiter = &answered;
        co_await answered.async_wait(as_result);
        first->waiter = nullptr;
        if (connected_ && !first->result) log().warn("tmux 控制连接未及时应答");
        log().debug("tmux 控制连接已建立 (pid {})", pid_);
    } else {
        log().warn("tmux 控制连接启动失败: {}", error);
    }
    if (connected_) asio::co_spawn(executor_, refresh_sessions(), asio::detached);
    co_return connected_;
}

awaitable<void> TmuxControl::start_watch_session()
{
    // This is where the tmux server starts (every command that creates a session comes
    // here first). Under systemd it gets a scope of its own, outside the service's control
    // group, so that stopping or restarting the service leaves every shell running.
    auto const create = tmux::new_watch_session(watch_session);
    if (!tmux::systemd_is_running()) {
        co_await programs::run(create.as_process());
        co_return;
    }
    auto scoped = co_await programs::run(create.as_process(true));
    if (scoped.ok()) co_return;
    log().warn("无法在独立的 systemd scope 中启动 tmux 服务器 (退出码 {}: {})，重启服务会结束所有终端",
               scoped.exit_status, common::trim(scoped.failure_text()));
    co_await programs::run(create.as_process());
}

awaitable<ProgramResult> TmuxControl::run(tmux::Command const& command)
{
    // While the control client is being set up, no command may make tmux notify it (see
    // ensure_connected).
    if (connecting_) co_await connect_attempt_ended_.wait_until();
    // A new session would start a tmux server as a child of this service when none runs:
    // the connection starts it first, in the one place that does.
    if (command.creates_session) co_await ensure_connected(true);
    bool usable = command.route != tmux::Route::process && !command.arguments.empty();
    if (usable) usable = co_await ensure_connected(command.route == tmux::Route::control_only);
    if (!usable && command.route == tmux::Route::control_only) {
        // Typed text never becomes a tmux argument visible in /proc: it is dropped instead.
        log().warn("tmux 控制连接不可用，输入被丢弃 ({} 字节)", command.arguments.back().size());
        ProgramResult dropped;
        dropped.err = "tmux control connection unavailable";
        co_return dropped;
    }
    if (!usable) co_return co_await programs::run(command.as_process());

    // A command that tmux had not begun when the connection ended never ran: it goes once
    // more over the next connection, so that a line typed as the client died is not lost.
    for (int attempt = 1;; ++attempt) {
        auto answer = co_await send_line(command);
        if (answer) co_return std::move(*answer);
        bool const again = attempt == 1 && co_await ensure_connected(true);
        if (!again) {
            ProgramResult lost;
            lost.err = "tmux control connection lost";
            co_return lost;
        }
        log().info("tmux 控制连接已重建，重新发送命令: {}", command.arguments.front());
    }
}

awaitable<std::optional<ProgramResult>> TmuxControl::send_line(tmux::Command const& command)
{
    std::string line;
    for (auto const& argument : command.arguments) {
        if (!line.empty()) line += ' ';
        line += control_quote(argument);
    }
    line += '\n';

    auto pending = std::make_shared<Pending>();
    pending->command = command.arguments.front();
    asio::steady_timer timer(executor_, command.timeout);
    pending->waiter = &timer;
    pending_.push_back(pending);
    outgoing_ += line;
    if (!writing_) asio::co_spawn(executor_, write_queued(), asio::detached);

    co_await timer.async_wait(as_result);
    pending->waiter = nullptr;
    if (pending->result) co_return std::move(*pending->result);
    if (pending->lost && !pending->begun) co_return std::nullopt;
    ProgramResult result;
    if (pending->lost) {
        result.err = "tmux control connection lost";
    } else {
        // The answer may still come; its block is then dropped.
        result.started = true;
        result.timed_out = true;
    }
    co_return result;
}

awaitable<void> TmuxControl::write_queued()
{
    writing_ = true;
    auto input = input_;
    while (!outgoing_.empty() && connected_ && input == input_) {
        std::string chunk;
        chunk.swap(outgoing_);
        auto [ec, size] = co_await asio::async_write(*input, asio::buffer(chunk), as_result);
        if (ec) {
            if (input == input_) connection_lost();
            break;
        }
    }
    writing_ = false;
}

awaitable<void> TmuxControl::read_notifications(std::shared_ptr<asio::posix::stream_descriptor> output)
{
    std::string buffer;
    for (;;) {
        auto [ec, size] = co_await asio::async_read_until(*output, asio::dynamic_buffer(buffer), '\n', as_result);
        if (ec) break;
        std::string line = buffer.substr(0, size - 1);
        buffer.erase(0, size);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (output != output_) co_return;
        handle_line(line);
    }
    if (output == output_) connection_lost();
}

void TmuxControl::handle_line(std::string const& line)
{
    if (!in_block_) {
        if (line.starts_with("%begin ")) {
            // %begin <time> <number> <flags>; flags 1 marks a command this client sent.
            in_block_ = true;
            block_text_.clear();
            unsigned long long time = 0, number = 0;
            unsigned flags = 0;
            std::sscanf(line.c_str(), "%%begin %llu %llu %u", &time, &number, &flags);
            block_is_ours_ = (flags & 1) != 0;
            if (block_is_ours_ && !pending_.empty()) pending_.front()->begun = true;
        } else if (line.starts_with("%sessions-changed")) {
            asio::co_spawn(executor_, refresh_sessions(), asio::detached);
        }
        return;
    }
    bool const ends = line.starts_with("%end ");
    bool const fails = line.starts_with("%error ");
    if (ends || fails) {
        in_block_ = false;
        if (block_is_ours_) finish_front(fails);
        return;
    }
    block_text_ += line;
    block_text_ += '\n';
}

void TmuxControl::finish_front(bool failed)
{
    if (pending_.empty()) return;
    auto pending = pending_.front();
    pending_.pop_front();
    if (!pending->waiter) return;  // the caller gave up waiting
    ProgramResult result;
    result.started = true;
    result.exit_status = failed ? 1 : 0;
    (failed ? result.err : result.out) = std::move(block_text_);
    pending->result = std::move(result);
    pending->waiter->cancel();
}

void TmuxControl::close_pipes()
{
    // Run by the destructor, and before the waiting commands are told: a failed close must
    // not throw.
    boost::system::error_code ignored;
    if (input_) input_->close(ignored);
    if (output_) output_->close(ignored);
}

void TmuxControl::connection_lost()
{
    if (!connected_) return;
    connected_ = false;
    log().debug("tmux 控制连接已断开");
    close_pipes();
    reap_later(pid_);
    pid_ = -1;
    for (auto& pending : pending_) {
        pending->lost = true;
        if (pending->waiter) pending->waiter->cancel();
    }
    pending_.clear();
    outgoing_.clear();
    in_block_ = false;
    // Without a tmux server there are no sessions; a reconnect reads the list anew.
    sessions_.clear();
    sessions_known_ = false;
    sessions_changed_.notify();
}

awaitable<void> TmuxControl::refresh_sessions()
{
    if (refresh_running_) {
        refresh_again_ = true;
        co_return;
    }
    refresh_running_ = true;
    do {
        refresh_again_ = false;
        auto result = co_await run(tmux::list_session_names());
        if (result.ok()) {
            std::set<std::string> names;
            std::size_t start = 0;
            while (start < result.out.size()) {
                auto end = result.out.find('\n', start);
                if (end == std::string::npos) end = result.out.size();
                if (end > start) names.insert(result.out.substr(start, end - start));
                start = end + 1;
            }
            sessions_ = std::move(names);
            sessions_known_ = connected_;
        } else {
            sessions_known_ = false;
        }
        sessions_changed_.notify();
    } while (refresh_again_);
    refresh_running_ = false;
}

awaitable<bool> TmuxControl::session_exists(std::string name)
{
    if (connected_ && sessions_known_ && sessions_.contains(name)) co_return true;
    auto result = co_await run(tmux::has_session(name));
    if (!result.started || result.timed_out) throw std::runtime_error(result.failure_text());
    co_return result.exit_status == 0;
}

}  // namespace programs
