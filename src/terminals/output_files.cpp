#include "terminals/output_files.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/background_task.hpp"
#include "common/logging.hpp"

namespace terminals {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// While files change, the changed ones are checked against the bound this often at most.
constexpr auto bound_check_pause = std::chrono::milliseconds(100);
// A file restarted with readers behind is logged at most this often.
constexpr auto skip_log_interval = std::chrono::minutes(1);
constexpr std::uint64_t smallest_limit = 4096;
// Holes are made in whole blocks of the file system (4 KiB on the usual ones).
constexpr std::uint64_t hole_alignment = 4096;

spdlog::logger& log() { return common::logger("pelmora.tmux"); }

std::optional<std::uint64_t> size_of_file(std::filesystem::path const& file)
{
    struct stat info { };
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

int watch_folder(std::filesystem::path const& folder)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        log().error("无法监视输出文件夹: {}", std::strerror(errno));
        return -1;
    }
    if (::inotify_add_watch(fd, folder.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0)
        log().error("无法监视输出文件夹 {}: {}", folder.string(), std::strerror(errno));
    return fd;
}

// Reads the pending events of an inotify descriptor; a plain function, so that its buffer
// lives on the thread's stack, where alignas holds (GCC 12 does not align coroutine frame
// locals). Calls `on_event` with each event's mask and name.
template <class OnEvent> void read_inotify_events(int fd, OnEvent&& on_event)
{
    alignas(inotify_event) char buffer[4096];
    // A read gives every queued event that fits: one that leaves room for the largest event
    // has emptied the queue, and another read would only fail with EAGAIN.
    constexpr auto room_for_another = sizeof buffer - (sizeof(inotify_event) + NAME_MAX + 1);
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (char* p = buffer; p < buffer + n;) {
            auto const* event = reinterpret_cast<inotify_event const*>(p);
            on_event(event->mask, event->len ? std::string(event->name) : std::string());
            p += sizeof(inotify_event) + event->len;
        }
        if (static_cast<std::size_t>(n) <= room_for_another) break;
    }
}

}  // namespace

OutputFiles::OutputFiles(asio::any_io_executor const& executor, std::filesystem::path folder, std::uint64_t limit_bytes)
    : folder_(std::move(folder)), limit_bytes_(std::max(limit_bytes, smallest_limit)), events_(executor)
{
    if (int const inotify_fd = watch_folder(folder_); inotify_fd >= 0) events_.assign(inotify_fd);
}

void OutputFiles::add(OutputTail* tail)
{
    // Events still queued from before this tail (the creation of its file, a pipe of an
    // earlier session under the name) are not this tail's.
    dispatch_events();
    readers_[tail->name_].tails.push_back(tail);
}

void OutputFiles::remove(OutputTail* tail)
{
    auto it = readers_.find(tail->name_);
    if (it == readers_.end()) return;
    std::erase(it->second.tails, tail);
    if (it->second.tails.empty()) readers_.erase(it);
}

std::set<std::string> OutputFiles::dispatch_events()
{
    std::set<std::string> changed;
    if (!events_.is_open()) return changed;
    read_inotify_events(events_.native_handle(), [&](std::uint32_t mask, std::string const& name) {
        if (mask & IN_Q_OVERFLOW) {
            // Events were lost: any file may have changed.
            for (auto& [file, readers] : readers_)
                for (auto* tail : readers.tails) tail->notice_change();
            return;
        }
        if (name.empty()) return;
        if (name.ends_with(".out")) changed.insert(name);
        auto it = readers_.find(name);
        if (it == readers_.end()) return;
        for (auto* tail : it->second.tails) {
            if (mask & IN_CLOSE_WRITE) tail->writer_closed_ = true;
            if (mask & (IN_CREATE | IN_MOVED_TO)) tail->replaced_ = true;
            tail->notice_change();
        }
    });
    return changed;
}

asio::awaitable<void> OutputFiles::watch()
{
    if (!events_.is_open()) co_return;
    struct Watching {
        bool& flag;
        explicit Watching(bool& flag) : flag(flag) { flag = true; }
        ~Watching() { flag = false; }
    } watching{watching_};
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer bound_check(executor);
    std::set<std::string> unchecked;
    auto next_check = Clock::time_point::max();
    for (;;) {
        // A closed descriptor (the files are gone) or a cancellation ends the watch.
        bound_check.expires_at(next_check);
        auto const woken = co_await (events_.async_wait(asio::posix::stream_descriptor::wait_read, as_result) ||
                                     bound_check.async_wait(as_result));
        if (woken.index() == 0 && std::get<0>(std::get<0>(woken))) co_return;
        bool const stop = co_await common::cancelled();
        if (stop) co_return;
        unchecked.merge(dispatch_events());
        next_check = check_bounds(unchecked);
    }
}

void OutputFiles::Growth::note(Clock::time_point now, Kept kept_now)
{
    // The pace over a window of some milliseconds: the pipe writes in bursts, and looks a
    // few microseconds apart say nothing about it.
    constexpr auto window = std::chrono::milliseconds(20);
    if (kept_now.before > kept) window_bytes += kept_now.before - kept;
    kept = kept_now.after;
    checked = now;
    std::chrono::duration<double> const length = now - window_start;
    if (now - window_start < window) return;
    bytes_per_second = length.count() < 1.0 ? static_cast<double>(window_bytes) / length.count() : 0;
    window_start = now;
    window_bytes = 0;
}

Clock::time_point OutputFiles::check_bounds(std::set<std::string>& unchecked)
{
    auto const now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto it = unchecked.begin(); it != unchecked.end();) {
        auto& growth = growth_[*it];
        // At its recent pace the file may pass half the limit before the next look, or it
        // grows fast (a flood writes megabytes between looks, and it is just as fast again
        // right after a restart): look at every change, whatever the clock says.
        std::chrono::duration<double> const pause = bound_check_pause;
        auto const before_next_look = growth.bytes_per_second * pause.count();
        bool const near_bound = static_cast<double>(growth.kept) + before_next_look >= limit_bytes_ / 2.0 ||
            before_next_look >= limit_bytes_ / 8.0;
        if (!near_bound && now - growth.checked < bound_check_pause) {
            next = std::min(next, growth.checked + bound_check_pause);
            ++it;
            continue;
        }
        if (auto const kept = keep_bounded(folder_ / *it)) {
            growth.note(now, *kept);
        } else {
            growth_.erase(*it);
        }
        it = unchecked.erase(it);
    }
    return next;
}

std::optional<OutputFiles::Kept> OutputFiles::keep_bounded(std::filesystem::path const& file,
                                                           std::optional<std::uint64_t> known_size)
{
    auto const size = known_size ? known_size : size_of_file(file);
    if (!size) return std::nullopt;
    auto entry = readers_.find(file.filename().string());
    if (entry == readers_.end()) {
        // Nobody reads it: a resume shows tmux's history, not the file, so the file may
        // start afresh (bytes the pipe appends meanwhile are nobody's loss).
        if (*size < limit_bytes_ / 2) return Kept{*size, *size};
        if (::truncate(file.c_str(), 0) == 0) return Kept{*size, 0};
        log().warn("重置输出文件失败: {}: {}", file.string(), std::strerror(errno));
        return Kept{*size, *size};
    }
    auto& readers = entry->second;
    if (readers.hole_end > *size) readers.hole_end = 0;  // another file under the name
    auto const kept = *size - readers.hole_end;
    if (kept < limit_bytes_ / 2 || !readers.writable_at(file)) return Kept{kept, kept};
    // At the limit, the readers behind skip ahead: they are shown the pane as it is.
    bool skipped = false;
    if (kept >= limit_bytes_) {
        for (auto* tail : readers.tails) {
            if (tail->offset_ >= *size) continue;
            tail->offset_ = *size;
            tail->skipped_ahead_ = true;
            skipped = true;
        }
    }
    // What every reader has read goes back to the disk as a hole. The file keeps its length
    // and the readers their offsets, so that nothing the pipe appends meanwhile is lost.
    std::uint64_t slowest = *size;
    for (auto* tail : readers.tails) slowest = std::min(slowest, tail->offset_);
    auto const hole_end = slowest / hole_alignment * hole_alignment;
    if (hole_end > readers.hole_end) {
        auto const length = static_cast<off_t>(hole_end - readers.hole_end);
        if (::fallocate(readers.writer.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                        static_cast<off_t>(readers.hole_end), length) == 0) {
            readers.hole_end = hole_end;
        } else {
            // A file system without holes: the file starts afresh, and as bytes appended
            // meanwhile may be lost, every reader is shown the pane as it is.
            log().warn("输出文件无法释放已读部分，改为重新开始: {}: {}", file.string(), std::strerror(errno));
            if (::ftruncate(readers.writer.get(), 0) != 0) return Kept{kept, kept};
            readers.hole_end = 0;
            for (auto* tail : readers.tails) {
                tail->offset_ = 0;
                tail->skipped_ahead_ = true;
            }
            skipped = true;
        }
    }
    Kept const result{kept, *size - readers.hole_end};
    if (!skipped) return result;
    auto const now = Clock::now();
    if (now - readers.last_skip_logged >= skip_log_interval) {
        readers.last_skip_logged = now;
        log().warn("输出文件 {} 达到上限 {} 字节，落后的读取方跳到当前画面", file.string(), limit_bytes_);
    }
    return result;
}

bool OutputFiles::FileReaders::writable_at(std::filesystem::path const& file)
{
    // Holes are made through a descriptor open for writing. It is kept while the file has
    // readers: its close would look like the pipe's (IN_CLOSE_WRITE).
    struct stat named {
    }, held{};
    if (::stat(file.c_str(), &named) != 0) return false;
    if (writer && ::fstat(writer.get(), &held) == 0 && held.st_ino == named.st_ino && held.st_dev == named.st_dev)
        return true;
    writer.reset(::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    hole_end = 0;
    return static_cast<bool>(writer);
}

OutputTail::OutputTail(OutputFiles& files, std::filesystem::path file, std::uint64_t offset)
    : files_(files), file_(std::move(file)), name_(file_.filename().string()), offset_(offset)
{
    files_.add(this);
}

OutputTail::~OutputTail() { files_.remove(this); }

int OutputTail::descriptor()
{
    if (std::exchange(replaced_, false)) file_descriptor_.reset();
    if (!file_descriptor_) file_descriptor_.reset(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    return file_descriptor_.get();
}

std::optional<std::uint64_t> OutputTail::size()
{
    struct stat info { };
    int fd = descriptor();
    if (fd < 0 || ::fstat(fd, &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

void OutputTail::skip_to_end() { offset_ = size().value_or(0); }

void OutputTail::skip_to(std::uint64_t offset) { offset_ = std::min(offset, size().value_or(0)); }

void OutputTail::notice_change()
{
    ++changes_;
    changed_ = true;
    change_.notify();
}

std::string OutputTail::read_next(std::size_t limit)
{
    // A keystroke's echo costs one read: a read that stopped short of what it asked for
    // found the end, and while the watch runs, no change since means nothing new is there.
    if (end_seen_ && end_seen_->offset == offset_ && end_seen_->changes == changes_ && files_.watching_) {
        files_.keep_bounded(file_, offset_);
        return {};
    }
    end_seen_.reset();
    int const fd = descriptor();
    if (fd < 0) return {};
    constexpr std::size_t first_read = 16 * 1024;
    std::string bytes(std::min(limit, first_read), '\0');
    auto const n = bytes.empty() ? 0 : ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset_));
    auto got = n > 0 ? static_cast<std::size_t>(n) : std::size_t{0};
    if (got > 0 && got < bytes.size()) {
        bytes.resize(got);
        offset_ += got;
        end_seen_ = EndSeen{offset_, changes_};
        return bytes;
    }
    // Nothing there, or more may be: the file's size tells whether the reader has caught
    // up, was restarted under, or is too far behind.
    auto const end = size();
    if (!end) return {};
    if (*end < offset_ || *end - offset_ > files_.limit()) {
        // Restarted under this reader, or too far behind: what it missed is gone.
        offset_ = *end;
        skipped_ahead_ = true;
        files_.keep_bounded(file_, *end);
        return {};
    }
    auto const wanted = got == 0 ? 0 : std::max<std::uint64_t>(got, std::min<std::uint64_t>(*end - offset_, limit));
    bytes.resize(wanted);
    while (got < wanted) {
        auto more = ::pread(fd, bytes.data() + got, wanted - got, static_cast<off_t>(offset_ + got));
        if (more <= 0) break;
        got += static_cast<std::size_t>(more);
    }
    bytes.resize(got);
    offset_ += got;
    if (bytes.empty()) {
        if (*end == offset_) end_seen_ = EndSeen{offset_, changes_};
        files_.keep_bounded(file_, *end);
    }
    return bytes;
}

asio::awaitable<void> OutputTail::wait_for_change()
{
    // A change noticed while the reader was busy is not waited for again.
    if (!changed_) co_await change_.wait_until();
    changed_ = false;
}

}  // namespace terminals
