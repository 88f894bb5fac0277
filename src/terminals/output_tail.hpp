// Tails a terminal's output file from the reader's own offset: every byte appended by the
// pane's pipe is read exactly once and in order, also while the file grows during a read.
// Waiting costs nothing while the pane is quiet: an inotify watch wakes the reader when
// the file changes (with a slow poll as fallback while the file does not exist yet).
//
// Output files are bounded (output_file_limit()). Nothing reads bytes that every reader
// has passed (a resume shows tmux's history, not the file), so the file starts afresh
// once the readers have caught up past half the limit; the pipe appends (O_APPEND) and
// carries on at the start. Every tail of a file is registered, so that such a restart
// moves each offset with it. A reader more than the limit behind (a slow link, or a file
// that reached the limit with a reader behind) skips ahead: it has missed bytes and must
// show the pane's current state instead (skipped_ahead()).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace terminals {

void set_output_file_limit(std::uint64_t bytes);
std::uint64_t output_file_limit();

class OutputTail {
public:
    OutputTail(boost::asio::any_io_executor executor, std::filesystem::path file, std::uint64_t offset = 0);
    ~OutputTail();
    OutputTail(OutputTail const&) = delete;
    OutputTail& operator=(OutputTail const&) = delete;

    // Size of the file now, or nullopt when it does not exist.
    std::optional<std::uint64_t> size() const;
    std::uint64_t offset() const { return offset_; }
    // Continues from the end of the file as it is now (a new socket that has been shown
    // the history needs nothing older).
    void skip_to_end();
    // Continues from `offset` of the file as it is now (at most its end).
    void skip_to(std::uint64_t offset);

    // The next bytes past the offset (at most `limit`), advancing the offset; empty when
    // the reader has caught up. A caught-up reader may restart the file (see above).
    std::string read_next(std::size_t limit = 1024 * 1024);

    // True once after the reader has skipped bytes: the caller shows the pane's state.
    bool take_skipped_ahead();

    // Returns when the file may have changed (or after a poll interval).
    boost::asio::awaitable<void> wait_for_change();
    // Whether the pane's pipe has closed the file (it does so after its last bytes).
    bool writer_closed() const { return writer_closed_; }
    // Whether a writer closed the file since the last call.
    bool take_writer_closed() { return std::exchange(writer_closed_, false); }

    // Restarts the file when it has grown past half the limit and every registered reader
    // has read it all, or unconditionally once it has reached the limit (readers that were
    // behind then skip ahead). Also used for files that no reader tails.
    static void keep_bounded(std::filesystem::path const& file);

private:
    bool add_watch();
    void drain_events();

    boost::asio::any_io_executor executor_;
    std::filesystem::path file_;
    std::uint64_t offset_ = 0;
    bool skipped_ahead_ = false;
    bool writer_closed_ = false;
    int inotify_fd_ = -1;
    int watch_ = -1;
    std::unique_ptr<boost::asio::posix::stream_descriptor> events_;
};

// Keeps the output files of sessions that no browser reads (detached ones) bounded as
// well: one inotify watch on the outputs folder, looked at a few times a second at most
// while files change. Runs until cancelled.
boost::asio::awaitable<void> keep_output_files_bounded();

}  // namespace terminals
