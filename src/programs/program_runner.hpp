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

#include "common/file_descriptor.hpp"

namespace programs {

using namespace std::chrono_literals;

// An account to run a program as, instead of the service's own: its user id, its primary
// group and the groups the user database gives it.
struct Identity {
    unsigned uid = 0;
    unsigned gid = 0;
};

struct ProgramCall {
    std::vector<std::string> argv;
    std::chrono::milliseconds timeout = 10s;
    std::optional<std::filesystem::path> working_directory;
    // Run as this account (through setpriv: user, group and the account's groups set before
    // the program starts), so the program can reach no more than the account can.
    std::optional<Identity> identity;
};

struct ProgramResult {
    bool started = false;    // false: could not be started (err holds why)
    bool timed_out = false;  // killed at the time limit
    int exit_status = -1;    // exit code, or 128 + signal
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

// A program whose standard output is read while it runs (a stream of any length): its
// standard error goes to a private temporary file, read once it has ended. The time-out
// of the call does not apply; the reader decides. Ending the object kills a program still
// running and reaps it.
class StreamingProgram {
public:
    // Throws std::runtime_error when the program cannot be started.
    explicit StreamingProgram(ProgramCall const& call);
    ~StreamingProgram();
    StreamingProgram(StreamingProgram const&) = delete;
    StreamingProgram& operator=(StreamingProgram const&) = delete;

    // The read end of the program's standard output; owned by this object.
    int output() const { return output_.get(); }
    // Waits for the end (blocking: call on the worker pool) and gives the exit status with
    // up to 4 KiB of standard error.
    ProgramResult wait();
    void kill();

private:
    int pid_ = -1;
    common::FileDescriptor output_;
    common::FileDescriptor errors_;
};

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
