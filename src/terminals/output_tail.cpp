#include "terminals/output_tail.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace terminals {

namespace asio = boost::asio;

namespace {
constexpr auto missing_file_poll = std::chrono::milliseconds(100);
}

OutputTail::OutputTail(asio::any_io_executor executor, std::filesystem::path file)
    : executor_(std::move(executor)), file_(std::move(file))
{
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ >= 0) {
        events_ = std::make_unique<asio::posix::stream_descriptor>(executor_, inotify_fd_);
        add_watch();
    }
}

OutputTail::~OutputTail()
{
    if (events_) events_->close();  // closes inotify_fd_
}

bool OutputTail::add_watch()
{
    if (inotify_fd_ < 0) return false;
    if (watch_ >= 0) return true;
    watch_ = ::inotify_add_watch(inotify_fd_, file_.c_str(), IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
    return watch_ >= 0;
}

std::optional<std::uint64_t> OutputTail::size() const
{
    struct stat info{};
    if (::stat(file_.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

std::string OutputTail::read_from(std::uint64_t offset, std::size_t limit) const
{
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat info{};
    std::string bytes;
    if (::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) > offset) {
        auto wanted = std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size) - offset, limit);
        bytes.resize(wanted);
        std::size_t got = 0;
        while (got < wanted) {
            auto n = ::pread(fd, bytes.data() + got, wanted - got, static_cast<off_t>(offset + got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
    }
    ::close(fd);
    return bytes;
}

// A plain function, not part of the coroutine: its buffer lives on the thread's stack,
// where alignas holds (GCC 12 does not align coroutine frame locals).
void OutputTail::drain_events()
{
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        auto n = ::read(inotify_fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (char* p = buffer; p < buffer + n;) {
            auto const* event = reinterpret_cast<inotify_event const*>(p);
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) watch_ = -1;
            p += sizeof(inotify_event) + event->len;
        }
    }
}

asio::awaitable<void> OutputTail::wait_for_change()
{
    if (!add_watch() || !events_) {
        asio::steady_timer pause(executor_, missing_file_poll);
        co_await pause.async_wait(asio::use_awaitable);
        co_return;
    }
    co_await events_->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    drain_events();
    if (watch_ < 0) {
        // The file was removed or replaced: watch the new one when it appears.
        add_watch();
    }
}

}  // namespace terminals
