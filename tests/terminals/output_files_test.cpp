// The output files: the one watch that wakes their readers, and the bound on them (when a
// file starts afresh, and what its readers see then).
#include "terminals/output_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/service.hpp"

namespace {

class OutputFileBound : public ::testing::Test {
protected:
    test_support::TemporaryFolder folder;
    boost::asio::io_context loop;
    std::filesystem::path file = folder.path / "x.out";
    terminals::OutputFiles files{loop.get_executor(), folder.path, 8192};

    void append(std::size_t count) { std::ofstream(file, std::ios::app) << std::string(count, 'a'); }
    // The room the file takes on the disk.
    std::uint64_t on_disk() const
    {
        struct stat info { };
        return ::stat(file.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_blocks) * 512 : 0;
    }
};

TEST_F(OutputFileBound, WhatEveryReaderHasReadIsGivenBackAndAtTheLimitReadersBehindSkipAhead)
{
    append(5000);
    auto const full = on_disk();
    terminals::OutputTail ahead(files, file), behind(files, file);

    // Past half the limit, but one reader has not read it all: the file stays.
    EXPECT_EQ(ahead.read_next().size(), 5000u);
    files.keep_bounded(file);
    EXPECT_EQ(on_disk(), full);

    // Everyone has read it: the first block is given back, and nobody missed anything.
    EXPECT_EQ(behind.read_next().size(), 5000u);
    files.keep_bounded(file);
    EXPECT_LT(on_disk(), full);
    EXPECT_FALSE(ahead.take_skipped_ahead() || behind.take_skipped_ahead());
    append(10);
    EXPECT_EQ(behind.read_next(), std::string(10, 'a'));
    EXPECT_EQ(ahead.read_next(), std::string(10, 'a'));

    // At the limit the reader behind skips ahead and is told so; the other reads on.
    append(8190);
    EXPECT_EQ(ahead.read_next().size(), 8190u);
    EXPECT_EQ(behind.read_next(100).size(), 100u);
    files.keep_bounded(file);
    EXPECT_LE(on_disk(), 4096u);
    EXPECT_FALSE(ahead.take_skipped_ahead());
    EXPECT_TRUE(behind.take_skipped_ahead());
    append(3);
    EXPECT_EQ(behind.read_next(), "aaa");
    EXPECT_EQ(ahead.read_next(), "aaa");
}

TEST_F(OutputFileBound, AReaderFurtherBehindThanTheLimitSkipsToTheEnd)
{
    append(20000);
    terminals::OutputTail slow(files, file);
    EXPECT_EQ(slow.read_next(), "");
    EXPECT_TRUE(slow.take_skipped_ahead());
    // Caught up by skipping, the only reader lets the file give its bytes back.
    EXPECT_LE(on_disk(), 4096u);
    append(3);
    EXPECT_EQ(slow.read_next(), "aaa");
}

TEST_F(OutputFileBound, AFileNobodyReadsStartsAfreshPastHalfTheLimit)
{
    append(4000);
    files.keep_bounded(file);
    EXPECT_EQ(std::filesystem::file_size(file), 4000u);
    append(1000);
    files.keep_bounded(file);
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST_F(OutputFileBound, OneWatchWakesTheReadersOfTheFileThatChangedAndFollowsANewFileUnderTheName)
{
    using namespace std::chrono_literals;
    auto const other = folder.path / "y.out";
    append(0);
    std::ofstream{other};
    terminals::OutputTail x(files, file), y(files, other);
    // Closing the files after creating them was not the pane's pipe closing.
    EXPECT_FALSE(x.writer_closed() || y.writer_closed());

    boost::asio::cancellation_signal stop_watch;
    boost::asio::co_spawn(loop, files.watch(),
                          boost::asio::bind_cancellation_slot(stop_watch.slot(), boost::asio::detached));
    bool x_woke = false, y_woke = false;
    auto wait = [](terminals::OutputTail& tail, bool& woke) -> boost::asio::awaitable<void> {
        co_await tail.wait_for_change();
        woke = true;
    };
    boost::asio::co_spawn(loop, wait(x, x_woke), boost::asio::detached);
    boost::asio::co_spawn(loop, wait(y, y_woke), boost::asio::detached);
    loop.run_for(50ms);
    EXPECT_FALSE(x_woke || y_woke);

    append(3);  // written and closed, as a pipe's last write
    loop.run_for(100ms);
    EXPECT_TRUE(x_woke);
    EXPECT_FALSE(y_woke);
    EXPECT_EQ(x.read_next(), "aaa");
    EXPECT_TRUE(x.writer_closed());

    // A new file under the name (the old one removed) is the one read from then on.
    std::filesystem::remove(file);
    append(2);
    loop.run_for(100ms);
    EXPECT_EQ(x.read_next(), "");
    EXPECT_TRUE(x.take_skipped_ahead());  // its offset was past the new file's end
    append(1);
    EXPECT_EQ(x.read_next(), "a");

    std::ofstream(other) << "b";
    loop.run_for(100ms);
    EXPECT_TRUE(y_woke);
    // Cancelled, the watch ends: nothing is left to run.
    stop_watch.emit(boost::asio::cancellation_type::terminal);
    loop.run_for(200ms);
    EXPECT_TRUE(loop.stopped());
}

// The pane's pipe appends whenever it likes, also while the bound is kept: a reader that
// keeps up reads every line exactly once, in order; one that is told it skipped ahead
// carries on at a later line.
TEST(OutputFileRestart, NoLineThePipeAppendsMeanwhileIsLostOrRepeated)
{
    test_support::TemporaryFolder folder;
    boost::asio::io_context loop;
    auto const file = folder.path / "x.out";
    terminals::OutputFiles files{loop.get_executor(), folder.path, 64 * 1024};
    common::FileDescriptor pipe{::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)};
    ASSERT_TRUE(pipe);
    constexpr int lines = 400'000;
    std::atomic<bool> written = false;
    std::thread writer([&] {
        for (int i = 1; i <= lines; ++i) {
            auto const line = std::to_string(i) + "\n";
            if (::write(pipe.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
        }
        written = true;
    });

    terminals::OutputTail reader(files, file);
    int expected = 1, skips = 0;
    std::string partial;
    bool skipped_to_the_end = false;  // a skip after which no line came
    int resync = 0;                   // after a skip: the rest of a line to drop, then a line to start from
    auto take = [&](std::string const& bytes) {
        partial += bytes;
        for (std::size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1)) {
            auto const line = partial.substr(0, end);
            if (resync == 2) {
                resync = 1;
                continue;
            }
            skipped_to_the_end = false;
            if (resync == 1) {
                resync = 0;
                int const number = std::stoi(line);
                ASSERT_GE(number, expected);
                expected = number + 1;
                continue;
            }
            ASSERT_EQ(line, std::to_string(expected)) << "after " << skips << " skips";
            ++expected;
        }
    };
    for (;;) {
        bool const writer_done = written;
        auto bytes = reader.read_next();
        if (reader.take_skipped_ahead()) {
            skipped_to_the_end = true;
            ++skips;
            partial.clear();
            resync = 2;
            continue;
        }
        take(bytes);
        if (HasFatalFailure()) break;
        if (writer_done && bytes.empty()) break;
    }
    writer.join();
    // The last line is read, unless the reader skipped to the very end.
    if (!skipped_to_the_end) {
        EXPECT_EQ(expected, lines + 1) << "after " << skips << " skips";
    }
    // The file stayed bounded on the disk all along.
    struct stat info { };
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_LE(static_cast<std::uint64_t>(info.st_blocks) * 512, 64u * 1024);
}

}  // namespace
