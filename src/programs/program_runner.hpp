// The one child-process runner: an argument vector run directly (never through a shell),
// standard output and standard error captured, a time limit after which the child is
// killed. Callers judge the result; nothing here throws for a failed or slow program.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace programs {

using namespace std::chrono_literals;

struct ProgramCall {
    std::vector<std::string> argv;
    std::chrono::milliseconds timeout = 10s;
    std::optional<std::filesystem::path> working_directory;
};

struct ProgramResult {
    bool started = false;      // false: could not be started (err holds why)
    bool timed_out = false;    // killed at the time limit
    int exit_status = -1;      // exit code, or 128 + signal
    std::string out;
    std::string err;

    bool ok() const { return started && !timed_out && exit_status == 0; }
    // The failure's text for log lines and errors: why it did not start or finish.
    std::string failure_text() const;
};

// Runs the call on the calling thread and blocks until it ends or is killed.
ProgramResult run_blocking(ProgramCall const& call);

// Runs the call on the worker pool and resumes on the caller's executor.
boost::asio::awaitable<ProgramResult> run(ProgramCall call);

// A long-lived child with pipes to its standard input and output (stderr goes to
// /dev/null); used for the tmux control connection.
struct SpawnedChild {
    int pid = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
};
std::optional<SpawnedChild> spawn_with_pipes(std::vector<std::string> const& argv, std::string& error);

// The exit code of a process that has ended but was not yet reaped by its parent (a
// zombie), read from /proc; none for a running, vanished or signalled process.
std::optional<int> unreaped_exit_code(long pid);

}  // namespace programs
