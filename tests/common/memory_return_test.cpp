// Memory freed after a load goes back to the system once the return has run, also where
// blocks still in use are scattered through the heap (the allocator cannot simply shrink it).
#include "common/memory_return.hpp"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

long resident_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

TEST(MemoryReturn, FreedMemoryBetweenLiveBlocksGoesBackAfterTheLoad)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator keeps freed memory in quarantine";
#endif
    // 128 MiB in blocks below the allocator's mmap threshold, every 16th kept: the heap
    // cannot shrink past the kept ones.
    constexpr std::size_t block = 32 * 1024, count = 4096;
    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::size_t i = 0; i < count; ++i) {
        blocks.emplace_back(new char[block]);
        std::fill_n(blocks.back().get(), block, static_cast<char>(i));
    }
    for (std::size_t i = 0; i < count; ++i)
        if (i % 16 != 0) blocks[i].reset();
    long const after_free = resident_kib();

    boost::asio::io_context loop;
    common::return_memory_soon(loop.get_executor(), std::chrono::milliseconds(1));
    common::return_memory_soon(loop.get_executor(), std::chrono::milliseconds(1));  // joins the first
    EXPECT_GT(resident_kib(), after_free - 10 * 1024) << "nothing is returned before the loop runs it";
    loop.run();

    long const returned = after_free - resident_kib();
    EXPECT_GT(returned, 100 * 1024) << "of " << after_free << " KiB resident";
}

}  // namespace
