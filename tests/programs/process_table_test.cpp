// The /proc reader that ending a session relies on, against processes that end while it
// looks at them.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "programs/process_table.hpp"

namespace {

using namespace std::chrono_literals;

// A process reaped between the open and the read of /proc/<pid>/stat makes the read fail
// with ESRCH; the table must call it gone (the session's removal failed on it before).
TEST(ProcessTable, AProcessThatEndsWhileItIsReadIsGoneNotAnError)
{
    // Batches of children that end together and are reaped at once, while the table reads
    // every process of the machine.
    std::atomic<bool> stop{false};
    std::atomic<pid_t> latest{0};
    std::thread spawner([&] {
        while (!stop) {
            pid_t children[32];
            for (auto& child : children) {
                child = ::fork();
                if (child == 0) {
                    ::usleep(2000);
                    ::_exit(0);
                }
                latest = child;
            }
            for (auto child : children)
                if (child > 0) ::waitpid(child, nullptr, 0);
        }
    });

    std::size_t children_seen = 0;
    int errors = 0;
    std::string first_error;
    // At least 2 s of races, and on until the reader has seen a child at all: on a loaded
    // machine (or under the sanitizer) forks are slow enough that 2 s may pass without one.
    auto const start = std::chrono::steady_clock::now();
    auto const racing = [&] {
        auto const spent = std::chrono::steady_clock::now() - start;
        return spent < 2s || (children_seen == 0 && spent < 60s);
    };
    while (racing()) {
        try {
            programs::read_process_stat(latest);
            children_seen += programs::child_processes(::getpid()).size();
        } catch (std::exception const& e) {
            if (errors++ == 0) first_error = e.what();
        }
    }
    stop = true;
    spawner.join();
    EXPECT_EQ(errors, 0) << first_error;
    EXPECT_GT(children_seen, 0u);
}

}  // namespace
