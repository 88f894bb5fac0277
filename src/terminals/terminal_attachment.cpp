#include "terminals/terminal_attachment.hpp"

#include <sys/statvfs.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "terminals/output_files.hpp"
#include "terminals/terminal_message.hpp"

namespace terminals {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// How long the pane's pipe may take to write its last bytes after the pane has ended.
constexpr auto pipe_close_limit = std::chrono::seconds(5);
constexpr auto retry_pause = std::chrono::milliseconds(100);
// A backlog that an interrupt skips when the stream is not held: more than the page
// renders at once.
constexpr std::uint64_t interrupt_skip_backlog = 256 * 1024;
// Output on its way to a confirming socket: enough to keep a page busy between two
// confirmations, little enough that an interrupt finds the rest still in the file.
constexpr std::uint64_t unconfirmed_window = 512 * 1024;
// Largest frame of output.
constexpr std::size_t largest_frame = 1024 * 1024;

}  // namespace

TerminalAttachment::TerminalAttachment(TerminalPane& pane, OutputFiles& outputs, PaneWatch* watch)
    : pane_(pane), outputs_(outputs), watch_(watch)
{
}

void TerminalAttachment::start(asio::any_io_executor executor, std::shared_ptr<http::WebSocket> socket,
                               std::uint64_t offset, std::shared_ptr<void> owner)
{
    executor_ = std::move(executor);
    socket_ = std::move(socket);
    start_offset_ = offset;
    // The task keeps the function, and with it the owner, until the loop has ended.
    read_task_.start(
        executor_, [this, owner = std::move(owner)]() { return read_loop(); }, "read task " + pane_.tmux_name());
}

void TerminalAttachment::adopt(std::shared_ptr<http::WebSocket> socket)
{
    socket_ = std::move(socket);
    output_sent_ = 0;
    output_confirmed_.reset();
    hold(socket_.get(), false);
    if (tail_) tail_->skip_to_end();
}

void TerminalAttachment::release(std::shared_ptr<http::WebSocket> const& socket)
{
    if (socket_ != socket) return;
    socket_.reset();
    held_ = false;
    interrupted_ = false;
    interrupt_typing_ = false;
    output_sent_ = 0;
    output_confirmed_.reset();
    woken_.notify();
}

void TerminalAttachment::hold(http::WebSocket const* socket, bool held)
{
    if (socket != socket_.get() || held == held_) return;
    held_ = held;
    if (!held) woken_.notify();
}

void TerminalAttachment::interrupting(http::WebSocket const* socket)
{
    if (socket == socket_.get()) interrupt_typing_ = true;
}

void TerminalAttachment::interrupt(http::WebSocket const* socket)
{
    if (socket != socket_.get()) return;
    interrupt_typing_ = false;
    interrupted_ = true;
    woken_.notify();
}

void TerminalAttachment::acknowledge(http::WebSocket const* socket, std::uint64_t bytes)
{
    if (socket != socket_.get()) return;
    // A count beyond what was sent is not believed: the window never opens further.
    output_confirmed_ = std::min(bytes, output_sent_);
    woken_.notify();
}

std::uint64_t TerminalAttachment::unconfirmed() const
{
    return output_confirmed_ ? output_sent_ - *output_confirmed_ : 0;
}

std::uint64_t TerminalAttachment::send_allowance() const
{
    if (!output_confirmed_) return largest_frame;
    auto const on_its_way = unconfirmed();
    return on_its_way >= unconfirmed_window ? 0
                                            : std::min<std::uint64_t>(unconfirmed_window - on_its_way, largest_frame);
}

awaitable<bool> TerminalAttachment::skip_after_interrupt(OutputTail& tail)
{
    interrupted_ = false;
    auto const end = tail.size().value_or(tail.offset());
    // What the page has not seen yet: the file beyond the reader and what is on its way.
    auto const unseen = end - std::min(end, tail.offset()) + unconfirmed();
    if (!socket_ || (!held_ && unseen <= interrupt_skip_backlog)) co_return true;
    pane_.log().info("输出积压过多，跳到当前位置并重新发送画面: {}", pane_.tmux_name());
    co_return co_await show_current_screen(tail);
}

awaitable<bool> TerminalAttachment::show_current_screen(OutputTail& tail)
{
    if (!socket_) {
        tail.skip_to_end();
        co_return true;
    }
    // The stream goes on after what the screen shows. The program may still be printing
    // (after an interrupt, its last output and the shell's prompt) while the pane is
    // captured: a capture during which the file did not grow is exact, so a few are tried;
    // after that the capture's last full line is looked for in what grew.
    constexpr int capture_attempts = 4;
    std::optional<std::string> frame;
    std::uint64_t offset = 0;
    for (int attempt = 0; attempt < capture_attempts; ++attempt) {
        auto const before = tail.size().value_or(0);
        std::string captured;
        frame = co_await pane_.history_frame(&captured);
        bool const grew = tail.size().value_or(0) != before;
        offset = grew ? pane_.offset_after_history(captured, before) : before;
        if (!grew) break;
    }
    tail.skip_to(offset);
    // This frame shows the current screen: a skip noticed meanwhile needs no second one.
    tail.take_skipped_ahead();
    if (!frame) co_return true;
    bool const sent = co_await send_text(std::move(*frame));
    co_return sent;
}

awaitable<bool> TerminalAttachment::notice_paused_output(OutputTail& tail, bool got_output)
{
    if (paused_for_disk_ && got_output) {
        // What the pane showed meanwhile never reached the file: the page gets the screen.
        paused_for_disk_ = false;
        tail.take_writer_closed();  // the cats that failed meanwhile
        pane_.log().info("磁盘空间已恢复，终端输出继续: {}", pane_.tmux_name());
        co_return co_await show_current_screen(tail);
    }
    // A writer that closed the file is the pipe's cat: at the pane's end (the flag stays for
    // the finish), or for want of room (the pipe starts another).
    if (!tail.writer_closed() || paused_for_disk_) co_return true;
    struct statvfs disk { };
    constexpr unsigned long long room_for_output = 64 * 1024;
    if (::statvfs(pane_.output_file().parent_path().c_str(), &disk) != 0 ||
        static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize >= room_for_output)
        co_return true;
    tail.take_writer_closed();
    paused_for_disk_ = true;
    pane_.log().warn("磁盘已满，终端输出暂停: {}", pane_.tmux_name());
    auto socket = socket_;
    if (!socket) co_return true;
    bool const sent = co_await socket->send_binary(std::string(terminal_message::disk_full_notice));
    if (!sent) socket_failed(socket);
    else if (socket == socket_) output_sent_ += terminal_message::disk_full_notice.size();
    co_return sent;
}

awaitable<void> TerminalAttachment::stop()
{
    co_await read_task_.cancel_and_wait();
    socket_.reset();
}

awaitable<bool> TerminalAttachment::send_text(std::string text)
{
    auto socket = socket_;
    if (!socket) co_return false;
    bool const sent = co_await socket->send_text(std::move(text));
    if (!sent) socket_failed(socket);
    co_return sent;
}

void TerminalAttachment::socket_failed(std::shared_ptr<http::WebSocket> const& socket)
{
    pane_.log().error("发送数据到 WebSocket 失败: {}", "WebSocket closed");
    release(socket);
}

awaitable<TerminalAttachment::Sent> TerminalAttachment::send_new_output(OutputTail& tail, bool finishing)
{
    Sent result;
    for (;;) {
        // A hold takes effect at once, also in a flood; an interrupt goes before the rest
        // of a backlog.
        if (!finishing && (paused() || interrupted_)) co_return result;
        auto bytes = tail.read_next(finishing ? largest_frame : send_allowance());
        if (tail.take_skipped_ahead()) {
            // The bytes this reader missed are gone: the page is shown the pane as it is.
            pane_.log().warn("读取落后过多，跳到当前位置并重新发送画面: {}", pane_.tmux_name());
            bool const shown = co_await show_current_screen(tail);
            if (!shown) {
                result.delivered = false;
                co_return result;
            }
            continue;
        }
        if (bytes.empty()) co_return result;
        result.any = true;
        auto socket = socket_;
        if (!socket) continue;
        auto const size = bytes.size();
        bool const sent = co_await socket->send_binary(std::move(bytes));
        if (!sent) {
            socket_failed(socket);
            result.delivered = false;
            co_return result;
        }
        if (socket == socket_) output_sent_ += size;
    }
}

awaitable<void> TerminalAttachment::wait_for_activity(OutputTail& tail, std::uint64_t sessions_seen)
{
    auto& sessions_changed = pane_.tmux().sessions_changed();
    if (sessions_changed.generation() != sessions_seen || interrupted_) co_return;
    // Nothing but these events wakes a quiet terminal: it costs no system call while idle.
    auto wake_at = Clock::time_point::max();
    if (watch_) {
        if (auto due = watch_->next_check()) wake_at = *due;
    }
    // A paused stream does not care for the file until the hold ends or the page confirms.
    if (paused()) co_await (woken_.wait_until(wake_at) || sessions_changed.wait_until(wake_at));
    else co_await (tail.wait_for_change() || woken_.wait_until(wake_at) || sessions_changed.wait_until(wake_at));
}

awaitable<void> TerminalAttachment::let_pipe_settle(OutputTail& tail)
{
    // The pipe drains what the pane wrote after the session has gone, and closes the file
    // when it is done; on a busy machine that takes a while. A pipe that never closes the
    // file (there was none) ends the wait at the limit.
    auto const deadline = Clock::now() + pipe_close_limit;
    while (!tail.writer_closed() && Clock::now() < deadline) {
        asio::steady_timer step(executor_, std::chrono::milliseconds(100));
        co_await (tail.wait_for_change() || step.async_wait(as_result));
    }
}

awaitable<void> TerminalAttachment::finish(OutputTail& tail)
{
    co_await let_pipe_settle(tail);
    auto const sent = co_await send_new_output(tail, true);
    if (!sent.delivered) co_return;
    pane_.log().info("Tmux 会话 {} 已不存在，通知前端关闭", pane_.tmux_name());
    if (!socket_) co_return;
    bool const notified = co_await send_text(std::string(terminal_message::session_exited));
    if (notified) pane_.log().info("已发送会话退出通知到前端");
}

awaitable<void> TerminalAttachment::read_loop()
{
    auto& log = pane_.log();
    log.info("开始读取 Tmux 输出: {}", pane_.output_file().string());
    OutputTail tail(outputs_, pane_.output_file(), start_offset_);
    struct LoopEnd {
        TerminalAttachment& attachment;
        ~LoopEnd()
        {
            attachment.tail_ = nullptr;
            if (attachment.watch_) attachment.watch_->loop_ended();
        }
    } loop_end{*this};
    tail_ = &tail;

    for (;;) {
        bool failed = false;
        try {
            if (!socket_ && !watch_) {
                log.info("WebSocket 已断开，停止读取");
                break;
            }
            auto const sessions_seen = pane_.tmux().sessions_changed().generation();
            bool const exists = co_await pane_.exists();
            if (!exists && !held_) {
                co_await finish(tail);
                break;
            }
            if (interrupted_) {
                bool const skipped = co_await skip_after_interrupt(tail);
                if (!skipped && !watch_) break;
            }
            Sent sent;
            if (!paused()) sent = co_await send_new_output(tail);
            if (!sent.delivered && !watch_) break;
            bool const noticed = co_await notice_paused_output(tail, sent.any);
            if (!noticed && !watch_) break;
            if (watch_) {
                bool const goes_on = co_await watch_->after_pass(sent.any);
                if (!goes_on) break;
            }
            co_await wait_for_activity(tail, sessions_seen);
        } catch (std::exception const& e) {
            if (common::is_cancellation(e)) break;
            log.error("读取输出时出错: {}", e.what());
            failed = true;
        }
        bool const was_cancelled = co_await common::cancelled();
        if (was_cancelled) break;
        if (failed) {
            auto [ec] = co_await asio::steady_timer(executor_, retry_pause).async_wait(as_result);
            if (ec) break;
        }
    }
    log.info("Tmux 输出读取结束: {}", pane_.tmux_name());
}

}  // namespace terminals
