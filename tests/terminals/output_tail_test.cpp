// The bound on output files: when a file starts afresh, and what its readers see then.
#include "terminals/output_tail.hpp"

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/service.hpp"

namespace {

class OutputFileBound : public ::testing::Test {
protected:
    test_support::TemporaryFolder folder;
    boost::asio::io_context loop;
    std::filesystem::path file = folder.path / "x.out";
    std::uint64_t const saved_limit = terminals::output_file_limit();

    void SetUp() override { terminals::set_output_file_limit(8192); }
    void TearDown() override { terminals::set_output_file_limit(saved_limit); }

    void append(std::size_t count) { std::ofstream(file, std::ios::app) << std::string(count, 'a'); }
    std::uintmax_t size() const { return std::filesystem::file_size(file); }
};

TEST_F(OutputFileBound, StartsAfreshWhenAllReadersCaughtUpOrAtTheLimitAndReadersBehindSkipAhead)
{
    append(5000);
    terminals::OutputTail ahead(loop.get_executor(), file), behind(loop.get_executor(), file);

    // Past half the limit, but one reader has not read it all: the file stays.
    EXPECT_EQ(ahead.read_next().size(), 5000u);
    terminals::OutputTail::keep_bounded(file);
    EXPECT_EQ(size(), 5000u);

    // Everyone has read it all: a fresh start, and nobody missed anything.
    EXPECT_EQ(behind.read_next().size(), 5000u);
    terminals::OutputTail::keep_bounded(file);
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
    terminals::OutputTail::keep_bounded(file);
    EXPECT_EQ(size(), 0u);
    EXPECT_FALSE(ahead.take_skipped_ahead());
    EXPECT_TRUE(behind.take_skipped_ahead());
    EXPECT_EQ(behind.offset(), 0u);
}

TEST_F(OutputFileBound, AReaderFurtherBehindThanTheLimitSkipsToTheEnd)
{
    append(20000);
    terminals::OutputTail slow(loop.get_executor(), file);
    EXPECT_EQ(slow.read_next(), "");
    EXPECT_TRUE(slow.take_skipped_ahead());
    // Caught up by skipping, the only reader lets the file start afresh.
    EXPECT_EQ(size(), 0u);
    append(3);
    EXPECT_EQ(slow.read_next(), "aaa");
}

}  // namespace
