// Tails a terminal's output file from the reader's own offset: every byte appended by the
// pane's pipe is read exactly once and in order, also while the file grows during a read.
// Waiting costs nothing while the pane is quiet: an inotify watch wakes the reader when
// the file changes (with a slow poll as fallback while the file does not exist yet).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace terminals {

class OutputTail {
public:
    OutputTail(boost::asio::any_io_executor executor, std::filesystem::path file);
    ~OutputTail();

    // Size of the file now, or nullopt when it does not exist.
    std::optional<std::uint64_t> size() const;

    // Bytes from `offset` to the end as of now (at most `limit`), or empty.
    std::string read_from(std::uint64_t offset, std::size_t limit = 4 * 1024 * 1024) const;

    // Returns when the file may have changed (or after a poll interval).
    boost::asio::awaitable<void> wait_for_change();

private:
    bool add_watch();
    void drain_events();

    boost::asio::any_io_executor executor_;
    std::filesystem::path file_;
    int inotify_fd_ = -1;
    int watch_ = -1;
    std::unique_ptr<boost::asio::posix::stream_descriptor> events_;
};

}  // namespace terminals
