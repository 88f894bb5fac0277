// The output files: the one watch that wakes their readers, and the bound on them (when a
// file starts afresh, and what its readers see then).
#include "terminals/output_files.hpp"

#include <fstream>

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
    std::uintmax_t size() const { return std::filesystem::file_size(file); }
};

TEST_F(OutputFileBound, StartsAfreshWhenAllReadersCaughtUpOrAtTheLimitAndReadersBehindSkipAhead)
{
    append(5000);
    terminals::OutputTail ahead(files, file), behind(files, file);

    // Past half the limit, but one reader has not read it all: the file stays.
    EXPECT_EQ(ahead.read_next().size(), 5000u);
    files.keep_bounded(file);
    EXPECT_EQ(size(), 5000u);

    // Everyone has read it all: a fresh start, and nobody missed anything.
    EXPECT_EQ(behind.read_next().size(), 5000u);
    files.keep_bounded(file);
    EXPECT_EQ(size(), 0u);
    EXPECT_EQ(ahead.offset(), 0u);
    EXPECT_FALSE(ahead.take_skipped_ahead() || behind.take_skipped_ahead());
    append(10);
    EXPECT_EQ(behind.read_next(), std::string(10, 'a'));
    EXPECT_EQ(ahead.read_next(), std::string(10, 'a'));

    // At the limit the file starts afresh anyway; the reader behind is told it skipped.
    append(8190);
    EXPECT_EQ(ahead.read_next().size(), 8190u);
    EXPECT_EQ(behind.read_next(100).size(), 100u);
    files.keep_bounded(file);
    EXPECT_EQ(size(), 0u);
    EXPECT_FALSE(ahead.take_skipped_ahead());
    EXPECT_TRUE(behind.take_skipped_ahead());
    EXPECT_EQ(behind.offset(), 0u);
}

TEST_F(OutputFileBound, AReaderFurtherBehindThanTheLimitSkipsToTheEnd)
{
    append(20000);
    terminals::OutputTail slow(files, file);
    EXPECT_EQ(slow.read_next(), "");
    EXPECT_TRUE(slow.take_skipped_ahead());
    // Caught up by skipping, the only reader lets the file start afresh.
    EXPECT_EQ(size(), 0u);
    append(3);
    EXPECT_EQ(slow.read_next(), "aaa");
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

}  // namespace
