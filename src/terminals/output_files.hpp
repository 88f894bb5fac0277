// The terminals' output files, which the panes' pipes append to, and the tails that stream
// them to the browsers.
//
// OutputFiles watches the whole outputs folder with one inotify descriptor for the
// service, whatever the number of terminals and sockets, and wakes the tails of a file when
// it changes. A quiet terminal therefore costs no system call at all: its tail keeps the
// file open and sleeps until the watch says the file has grown.
//
// Output files are bounded (limit()) in the room they take on the disk. Nothing reads bytes
// that every reader has passed (a resume shows tmux's history, not the file). While a file
// has readers (every tail is registered), what they have all read becomes a hole once more
// than half the limit is kept: the file keeps its length and the pipe (O_APPEND) goes on
// writing, so no byte it appends meanwhile is lost, as it would be by a truncation. A
// reader more than the limit behind (a slow link, or a file that reached the limit with a
// reader behind) skips ahead: it has missed bytes and must show the pane's current state
// instead (take_skipped_ahead()). A file that no tail reads (a detached terminal) starts
// afresh instead, checked by the watch as it changes. Loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/event.hpp"
#include "common/file_descriptor.hpp"

namespace terminals {

class OutputTail;

class OutputFiles {
public:
    // Watches `folder` (created if missing); a file is bounded to `limit_bytes`.
    OutputFiles(boost::asio::any_io_executor const& executor, std::filesystem::path folder, std::uint64_t limit_bytes);
    OutputFiles(OutputFiles const&) = delete;
    OutputFiles& operator=(OutputFiles const&) = delete;

    std::filesystem::path const& folder() const { return folder_; }
    std::uint64_t limit() const { return limit_bytes_; }

    // Reads the folder's changes until cancelled: wakes the tails of each changed file and
    // keeps the changed files bounded. A file is looked at a few times a second while it
    // changes slowly, and at every change while its pace could carry it past the bound
    // before the next look.
    boost::asio::awaitable<void> watch();

    // What keep_bounded saw: the bytes the file kept on the disk before and after it acted.
    struct Kept {
        std::uint64_t before = 0;
        std::uint64_t after = 0;
    };
    // Past half the limit: a file without readers starts afresh; in a file with readers,
    // what they have all read becomes a hole, and at the limit the readers behind skip
    // ahead first. `known_size`: the file's size as a reader has just seen it. Nullopt when
    // the file is gone.
    std::optional<Kept> keep_bounded(std::filesystem::path const& file,
                                     std::optional<std::uint64_t> known_size = std::nullopt);

private:
    friend class OutputTail;
    struct FileReaders {
        std::vector<OutputTail*> tails;
        std::chrono::steady_clock::time_point last_skip_logged{};
        common::FileDescriptor writer;  // makes the holes; open while there are readers
        std::uint64_t hole_end = 0;     // the bytes before it are a hole
        // Opens `writer` on the file now under the name unless it is open on it already.
        bool writable_at(std::filesystem::path const& file);
    };

    // How fast a changed file grows, from its recent looks.
    struct Growth {
        std::chrono::steady_clock::time_point checked{};
        std::uint64_t kept = 0;  // after the last look
        double bytes_per_second = 0;
        std::chrono::steady_clock::time_point window_start{};
        std::uint64_t window_bytes = 0;
        void note(std::chrono::steady_clock::time_point now, Kept kept_now);
    };
    // Looks at the changed files that are due (see watch()); gives when the next of the
    // others is due.
    std::chrono::steady_clock::time_point check_bounds(std::set<std::string>& unchecked);

    void add(OutputTail* tail);
    void remove(OutputTail* tail);
    // Hands the pending events to the tails they concern; returns the names of the changed
    // output files.
    std::set<std::string> dispatch_events();

    std::filesystem::path folder_;
    std::uint64_t limit_bytes_;
    boost::asio::posix::stream_descriptor events_;          // the inotify instance of the folder
    std::unordered_map<std::string, FileReaders> readers_;  // by file name
    std::unordered_map<std::string, Growth> growth_;        // by file name
    bool watching_ = false;                                 // watch() runs: every change reaches the tails
};

// Reads one output file from the reader's own offset: every byte appended by the pane's
// pipe is read exactly once and in order, also while the file grows during a read.
class OutputTail {
public:
    OutputTail(OutputFiles& files, std::filesystem::path file, std::uint64_t offset = 0);
    ~OutputTail();
    OutputTail(OutputTail const&) = delete;
    OutputTail& operator=(OutputTail const&) = delete;

    // Size of the file now, or nullopt when it does not exist.
    std::optional<std::uint64_t> size();
    std::uint64_t offset() const { return offset_; }
    // Continues from the end of the file as it is now (a new socket that has been shown
    // the history needs nothing older).
    void skip_to_end();
    // Continues from `offset` of the file as it is now (at most its end).
    void skip_to(std::uint64_t offset);

    // The next bytes past the offset (at most `limit`), advancing the offset; empty when
    // the reader has caught up. A caught-up reader may restart the file (see above). While
    // the watch runs, a reader that has read to the end finds more only once the watch has
    // told it of a change (wait_for_change()): that read costs no system call.
    std::string read_next(std::size_t limit = 1024 * 1024);

    // True once after the reader has skipped bytes: the caller shows the pane's state.
    bool take_skipped_ahead() { return std::exchange(skipped_ahead_, false); }

    // Returns once the file may have changed since the last call (at once if it has).
    boost::asio::awaitable<void> wait_for_change();
    // Whether the pane's pipe has closed the file (it does so after its last bytes).
    bool writer_closed() const { return writer_closed_; }
    // Whether a writer closed the file since the last call.
    bool take_writer_closed() { return std::exchange(writer_closed_, false); }

private:
    friend class OutputFiles;
    // The open file, opened again once a new file took the name; -1 while there is none.
    int descriptor();
    void notice_change();  // told by the watch

    OutputFiles& files_;
    std::filesystem::path file_;
    std::string name_;
    std::uint64_t offset_ = 0;
    common::FileDescriptor file_descriptor_;
    bool replaced_ = false;  // a new file took the name: open it on the next read
    bool changed_ = false;   // changed since the last wait
    bool skipped_ahead_ = false;
    bool writer_closed_ = false;
    // The end of the file as the last read found it, and the changes noticed until then.
    struct EndSeen {
        std::uint64_t offset = 0;
        std::uint64_t changes = 0;
    };
    std::optional<EndSeen> end_seen_;
    std::uint64_t changes_ = 0;
    common::Event change_;
};

}  // namespace terminals
