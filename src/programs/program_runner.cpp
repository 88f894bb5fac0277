#include "programs/program_runner.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "common/file_descriptor.hpp"
#include "programs/process_table.hpp"
#include "programs/worker_pool.hpp"

extern char** environ;

namespace programs {

namespace {

// Both ends of a pipe, closed when it goes; `open` tells whether it could be made.
struct Pipe {
    common::FileDescriptor read_end;
    common::FileDescriptor write_end;
    bool open()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
        return true;
    }
};

std::vector<char*> c_argv(std::vector<std::string> const& argv)
{
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (auto const& word : argv) pointers.push_back(const_cast<char*>(word.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// The argument vector as it is started: behind setpriv when the call names an account.
std::vector<std::string> effective_argv(ProgramCall const& call)
{
    // With uid and gid 1000, "ls -l" becomes "setpriv --reuid=1000 --regid=1000 --init-groups --
    // ls -l"; the "--" keeps the program's options from being read by setpriv. A missing program
    // then shows in setpriv's exit status and not as a spawn error.
    if (!call.identity) return call.argv;
    std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(call.identity->uid),
                                     "--regid=" + std::to_string(call.identity->gid), "--init-groups", "--"};
    argv.insert(argv.end(), call.argv.begin(), call.argv.end());
    return argv;
}

// Follows the shell's convention: exit code 3 gives 3, and death by SIGKILL (9) gives 137.
int decode_status(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// What the child's standard descriptors are: a descriptor of ours, or a file opened for it.
struct ChildStream {
    int fd = -1;                 // dup'ed onto the standard descriptor when set
    char const* path = nullptr;  // else opened with `flags`
    int flags = 0;
};

struct SpawnOptions {
    ChildStream in, out, err;
    std::optional<std::filesystem::path> working_directory;
    // A process group of its own, so that a kill reaches the child's children too.
    bool own_group = false;
};

struct Spawned {
    pid_t pid = -1;
    int error = 0;  // errno of a failed start
};

// Starts `argv` with no signal blocked and nothing of the service's descriptors beyond the
// three standard ones (sockets, stores, pipes of other children stay here).
Spawned spawn(std::vector<std::string> const& argv, SpawnOptions const& options)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int target = 0;
    for (ChildStream const* stream : {&options.in, &options.out, &options.err}) {
        if (stream->fd >= 0) posix_spawn_file_actions_adddup2(&actions, stream->fd, target);
        else if (stream->path) posix_spawn_file_actions_addopen(&actions, target, stream->path, stream->flags, 0);
        ++target;
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (options.working_directory) posix_spawn_file_actions_addchdir_np(&actions, options.working_directory->c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | (options.own_group ? POSIX_SPAWN_SETPGROUP : 0));
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(&attributes, &no_signals);

    pid_t pid = -1;
    auto c = c_argv(argv);
    int const error = ::posix_spawnp(&pid, c[0], &actions, &attributes, c.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return error != 0 ? Spawned{-1, error} : Spawned{pid, 0};
}

}  // namespace

std::string ProgramResult::failure_text() const
{
    // Without a start, `err` holds the spawn or pipe error. After a time-out the fixed text takes
    // precedence over whatever the program had written.
    if (!started) return err;
    if (timed_out) return "Command timed out";
    return err;
}

namespace {

// Reads standard output and standard error into `result` until both close or the deadline
// passes (then `timed_out`).
void collect_output(common::FileDescriptor& out, common::FileDescriptor& err,
                    std::chrono::steady_clock::time_point deadline, ProgramResult& result)
{
    common::FileDescriptor* streams[2] = {&out, &err};
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = 2;
    char buffer[65536];
    while (open_streams > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            auto n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                streams[i]->reset();
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    out.reset();
    err.reset();
}

// Kills the child's process group (and the child) and reaps it.
int kill_and_reap(pid_t pid)
{
    int status = 0;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return status;
}

// The child's exit status; one that has not ended by the deadline is killed (`timed_out`).
int wait_for_exit(pid_t pid, std::chrono::steady_clock::time_point deadline, ProgramResult& result)
{
    if (result.timed_out) return kill_and_reap(pid);
    // Output closed; the child may still be finishing. Wait for it within the deadline.
    int status = 0;
    while (true) {
        auto r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            return kill_and_reap(pid);
        }
        ::usleep(1000);
    }
    return status;
}

}  // namespace

ProgramResult run_blocking(ProgramCall const& call)
{
    ProgramResult result;
    if (call.argv.empty()) {
        result.err = "empty command";
        return result;
    }
    Pipe out, err, in;
    if (!out.open() || !err.open() || !in.open()) {
        result.err = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    auto const started = spawn(effective_argv(call),
                               {.in = {.fd = in.read_end.get()},
                                .out = {.fd = out.write_end.get()},
                                .err = {.fd = err.write_end.get()},
                                .working_directory = call.working_directory,
                                .own_group = true});
    out.write_end.reset();
    err.write_end.reset();
    in = {};  // the child reads end-of-file at once
    if (started.error != 0) {
        result.err = "[Errno " + std::to_string(started.error) + "] " + std::strerror(started.error) + ": '" +
            call.argv[0] + "'";
        return result;
    }
    result.started = true;
    auto const deadline = std::chrono::steady_clock::now() + call.timeout;
    collect_output(out.read_end, err.read_end, deadline, result);
    result.exit_status = decode_status(wait_for_exit(started.pid, deadline, result));
    return result;
}

// The call is taken by value and moved into the work, so a suspended coroutine does not depend on
// the caller's arguments.
boost::asio::awaitable<ProgramResult> run(ProgramCall call)
{
    auto work = [call = std::move(call)] { return run_blocking(call); };  // named: see on_worker
    co_return co_await on_worker(std::move(work));
}

StreamingProgram::StreamingProgram(ProgramCall const& call)
{
    if (call.argv.empty()) throw std::runtime_error("empty command");
    Pipe out;
    if (!out.open()) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    errors_.reset(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!errors_) throw std::runtime_error(std::string("temporary file: ") + std::strerror(errno));
    auto const words = effective_argv(call);
    auto const started = spawn(words,
                               {.in = {.path = "/dev/null", .flags = O_RDONLY},
                                .out = {.fd = out.write_end.get()},
                                .err = {.fd = errors_.get()},
                                .working_directory = call.working_directory,
                                .own_group = true});
    if (started.error != 0)
        throw std::runtime_error(std::string(std::strerror(started.error)) + ": '" + words[0] + "'");
    pid_ = started.pid;
    output_ = std::move(out.read_end);
}

StreamingProgram::~StreamingProgram()
{
    if (pid_ > 0) {
        kill();
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void StreamingProgram::kill()
{
    // The guard is essential: with pid_ at -1 the calls below would signal process 1 and then
    // every process this one may signal.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

ProgramResult StreamingProgram::wait()
{
    ProgramResult result;
    result.started = true;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) { }
    pid_ = -1;
    result.exit_status = decode_status(status);
    char text[4096];
    auto const n = ::pread(errors_.get(), text, sizeof text, 0);
    if (n > 0) result.err.assign(text, static_cast<std::size_t>(n));
    return result;
}

std::optional<SpawnedChild> spawn_with_pipes(std::vector<std::string> const& argv, std::string& error)
{
    Pipe in, out;
    if (!in.open() || !out.open()) {
        error = std::string("pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    auto const started = spawn(argv,
                               {.in = {.fd = in.read_end.get()},
                                .out = {.fd = out.write_end.get()},
                                .err = {.path = "/dev/null", .flags = O_WRONLY},
                                .working_directory = std::nullopt});
    if (started.error != 0) {
        error = std::strerror(started.error);
        return std::nullopt;
    }
    return SpawnedChild{started.pid, in.write_end.release(), out.read_end.release()};
}

// Reads the code from /proc without reaping, so the waitpid of whoever owns the child still works.
// Exit code 3 is stored as 768 (3 * 256) and gives 3; a running process or one ended by a signal
// gives nullopt.
std::optional<int> unreaped_exit_code(long pid)
{
    auto stat = read_process_stat(static_cast<pid_t>(pid));
    if (!stat || stat->state != 'Z' || !WIFEXITED(stat->wait_status)) return std::nullopt;
    return WEXITSTATUS(stat->wait_status);
}

}  // namespace programs
