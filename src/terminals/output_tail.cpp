/*
 * Streams growing output files to their readers and restarts the files when they get too large. A
 * reader alternates read_next(), which takes bytes from its own offset, with wait_for_change(),
 * which sleeps on the tail's inotify descriptor. Tails register by path in one table, through
 * which keep_bounded() moves their offsets when it truncates a file. It is reached from
 * read_next() when nothing was read, and from keep_output_files_bounded(), which watches the whole
 * folder. The table and the limit are shared without a lock.
 */
#include "terminals/output_tail.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <set>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/background_task.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"

namespace terminals {

namespace asio = boost::asio;

namespace {

constexpr auto missing_file_poll = std::chrono::milliseconds(100);
// While files change, the outputs folder is looked at this often at most.
constexpr auto keeper_pause = std::chrono::milliseconds(100);
// A file restarted with readers behind is logged at most this often.
constexpr auto skip_log_interval = std::chrono::minutes(1);

std::uint64_t limit_bytes = 32ull * 1024 * 1024;

struct FileReaders {
    std::vector<OutputTail*> tails;
    std::chrono::steady_clock::time_point last_skip_logged{};
};

// The tails of each output file. Loop thread only.
std::unordered_map<std::string, FileReaders>& readers()
{
    static std::unordered_map<std::string, FileReaders> table;
    return table;
}

spdlog::logger& log() { return common::logger("pelmora.tmux"); }

std::optional<std::uint64_t> size_of_file(std::filesystem::path const& file)
{
    struct stat info{};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

// Reads the pending events of an inotify descriptor; a plain function, so that its buffer
// lives on the thread's stack, where alignas holds (GCC 12 does not align coroutine frame
// locals). Calls `on_event` with each event's mask and name.
template <class OnEvent>
void read_inotify_events(int fd, OnEvent&& on_event)
{
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        // The descriptor is non-blocking, so an emptied queue ends the loop with -1 instead of
        // stalling the thread.
        if (n <= 0) break;
        for (char* p = buffer; p < buffer + n;) {
            auto const* event = reinterpret_cast<inotify_event const*>(p);
            on_event(event->mask, event->len ? std::string(event->name) : std::string());
            // Events vary in length: len counts the name with its padding, and is 0 for a watch on
            // a single file.
            p += sizeof(inotify_event) + event->len;
        }
    }
}

}  // namespace

void set_output_file_limit(std::uint64_t bytes) { limit_bytes = std::max<std::uint64_t>(bytes, 4096); }
std::uint64_t output_file_limit() { return limit_bytes; }

OutputTail::OutputTail(asio::any_io_executor executor, std::filesystem::path file, std::uint64_t offset)
    : executor_(std::move(executor)), file_(std::move(file)), offset_(offset)
{
    // The key is the path's exact text: keep_bounded() finds this tail only when given the same
    // spelling.
    readers()[file_.string()].tails.push_back(this);
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ >= 0) {
        events_ = std::make_unique<asio::posix::stream_descriptor>(executor_, inotify_fd_);
        add_watch();
    }
}

OutputTail::~OutputTail()
{
    auto& table = readers();
    if (auto it = table.find(file_.string()); it != table.end()) {
        std::erase(it->second.tails, this);
        if (it->second.tails.empty()) table.erase(it);
    }
    if (events_) events_->close();  // closes inotify_fd_
}

bool OutputTail::add_watch()
{
    if (inotify_fd_ < 0) return false;
    // A live watch is kept, so calling this before every wait costs no system call.
    if (watch_ >= 0) return true;
    watch_ = ::inotify_add_watch(inotify_fd_, file_.c_str(),
                                 IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF);
    return watch_ >= 0;
}

std::optional<std::uint64_t> OutputTail::size() const { return size_of_file(file_); }

void OutputTail::skip_to_end() { offset_ = size().value_or(0); }

void OutputTail::skip_to(std::uint64_t offset) { offset_ = std::min(offset, size().value_or(0)); }

bool OutputTail::take_skipped_ahead() { return std::exchange(skipped_ahead_, false); }

std::string OutputTail::read_next(std::size_t limit)
{
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat info{};
    std::string bytes;
    if (::fstat(fd, &info) == 0) {
        auto const end = static_cast<std::uint64_t>(info.st_size);
        // With a limit of 32 MiB, an offset of 1 MiB and an end of 40 MiB, the gap of 39 MiB is
        // too large: the offset becomes 40 MiB and this call returns nothing.
        if (end < offset_ || end - offset_ > limit_bytes) {
            // Restarted under this reader, or too far behind: what it missed is gone.
            offset_ = end;
            skipped_ahead_ = true;
        }
        auto const wanted = std::min<std::uint64_t>(end - offset_, limit);
        bytes.resize(wanted);
        std::size_t got = 0;
        while (got < wanted) {
            auto n = ::pread(fd, bytes.data() + got, wanted - got, static_cast<off_t>(offset_ + got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // A read may stop early at the end of the file or on an error; the offset advances only by
        // what arrived, so the rest is read next time.
        bytes.resize(got);
        offset_ += got;
    }
    ::close(fd);
    // This may truncate the file and set this tail's own offset back to 0.
    if (bytes.empty()) keep_bounded(file_);
    return bytes;
}

void OutputTail::keep_bounded(std::filesystem::path const& file)
{
    auto const size = size_of_file(file);
    if (!size || *size < limit_bytes / 2) return;
    auto& table = readers();
    auto entry = table.find(file.string());
    std::vector<OutputTail*> tails;
    if (entry != table.end()) tails = entry->second.tails;
    // Without tails this is true, so an unread file restarts at half the limit already.
    bool const caught_up = std::all_of(tails.begin(), tails.end(), [&](auto* t) { return t->offset_ >= *size; });
    // With a limit of 32 MiB, a 20 MiB file restarts if its readers are all at 20 MiB; with one at
    // 12 MiB it stays until it reaches 32 MiB.
    if (!caught_up && *size < limit_bytes) return;
    // The pipe may have appended since the size was read: those bytes would go unread.
    if (size_of_file(file) != size) return;
    // Truncating by path opens no descriptor for writing, so the tails see no IN_CLOSE_WRITE that
    // would pass for the end of the pipe.
    if (::truncate(file.c_str(), 0) != 0) {
        log().warn("重置输出文件失败: {}: {}", file.string(), std::strerror(errno));
        return;
    }
    for (auto* tail : tails) {
        // Compared before the offset is cleared, since afterwards a reader that was behind could
        // not be told from one that had read everything.
        if (tail->offset_ < *size) tail->skipped_ahead_ = true;
        tail->offset_ = 0;
    }
    if (!caught_up) {
        auto const now = std::chrono::steady_clock::now();
        // entry is valid here: only a registered tail can have been behind.
        if (now - entry->second.last_skip_logged >= skip_log_interval) {
            entry->second.last_skip_logged = now;
            log().warn("输出文件 {} 达到上限 {} 字节，落后的读取方跳到当前画面", file.string(), limit_bytes);
        }
    }
}

void OutputTail::drain_events()
{
    read_inotify_events(inotify_fd_, [this](std::uint32_t mask, std::string const&) {
        if (mask & IN_CLOSE_WRITE) writer_closed_ = true;
        // Forgetting the watch makes add_watch() resolve the path again, and so find a new file
        // under the name.
        if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) watch_ = -1;
    });
}

asio::awaitable<void> OutputTail::wait_for_change()
{
    // Without a watch nothing would wake the reader, so it returns after a short pause and lets
    // the caller look again.
    if (!add_watch() || !events_) {
        asio::steady_timer pause(executor_, missing_file_poll);
        co_await pause.async_wait(asio::use_awaitable);
        co_return;
    }
    // Events queued while the caller was reading keep the descriptor readable, so this then
    // completes at once.
    co_await events_->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    // The queue must be emptied here, or the next wait would return immediately for the same
    // events.
    drain_events();
    if (watch_ < 0) {
        // The file was removed or replaced: watch the new one when it appears.
        add_watch();
    }
}

asio::awaitable<void> keep_output_files_bounded()
{
    auto executor = co_await asio::this_coro::executor;
    auto const folder = common::outputs_dir();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        log().error("无法监视输出文件夹: {}", std::strerror(errno));
        co_return;
    }
    // The stream takes ownership of fd before the watch is added, so the early return below closes
    // it too.
    asio::posix::stream_descriptor events(executor, fd);
    if (::inotify_add_watch(fd, folder.c_str(), IN_MODIFY) < 0) {
        log().error("无法监视输出文件夹 {}: {}", folder.string(), std::strerror(errno));
        co_return;
    }
    for (;;) {
        co_await events.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        std::set<std::string> changed;
        read_inotify_events(fd, [&changed](std::uint32_t, std::string const& name) {
            if (name.ends_with(".out")) changed.insert(name);
        });
        for (auto const& name : changed) OutputTail::keep_bounded(folder / name);
        // Events gather in the inotify queue during the pause, and the set then reduces many
        // writes to one file to a single check.
        co_await common::pause(keeper_pause);
    }
}

}  // namespace terminals
