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

#include "programs/process_table.hpp"
#include "programs/worker_pool.hpp"

extern char** environ;

namespace programs {

namespace {

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    bool open()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read_end = fds[0];
        write_end = fds[1];
        return true;
    }
    void close_all()
    {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
        read_end = write_end = -1;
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
    if (!call.identity) return call.argv;
    std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(call.identity->uid),
                                     "--regid=" + std::to_string(call.identity->gid), "--init-groups", "--"};
    argv.insert(argv.end(), call.argv.begin(), call.argv.end());
    return argv;
}

int decode_status(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::string ProgramResult::failure_text() const
{
    if (!started) return err;
    if (timed_out) return "Command timed out";
    return err;
}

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
        out.close_all();
        err.close_all();
        in.close_all();
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read_end, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write_end, 2);
    // Nothing of the service's (sockets, stores, pipes of other children) reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (call.working_directory) posix_spawn_file_actions_addchdir_np(&actions, call.working_directory->c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A new process group, so that a time-out kills the child's children too.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(&attributes, &no_signals);

    pid_t pid = -1;
    auto const words = effective_argv(call);
    auto argv = c_argv(words);
    int spawn_error = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out.write_end);
    ::close(err.write_end);
    ::close(in.read_end);
    ::close(in.write_end);  // the child reads end-of-file at once
    if (spawn_error != 0) {
        result.err =
            "[Errno " + std::to_string(spawn_error) + "] " + std::strerror(spawn_error) + ": '" + call.argv[0] + "'";
        ::close(out.read_end);
        ::close(err.read_end);
        return result;
    }
    result.started = true;

    auto const deadline = std::chrono::steady_clock::now() + call.timeout;
    pollfd fds[2] = {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}};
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
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }

    int status = 0;
    if (result.timed_out) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        result.exit_status = decode_status(status);
        return result;
    }
    // Output closed; the child may still be finishing. Wait for it within the deadline.
    while (true) {
        auto r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        ::usleep(1000);
    }
    result.exit_status = decode_status(status);
    return result;
}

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
    errors_fd_ = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (errors_fd_ < 0) {
        out.close_all();
        throw std::runtime_error(std::string("temporary file: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
    posix_spawn_file_actions_adddup2(&actions, errors_fd_, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (call.working_directory) posix_spawn_file_actions_addchdir_np(&actions, call.working_directory->c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    auto const words = effective_argv(call);
    auto argv = c_argv(words);
    pid_t pid = -1;
    int spawn_error = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out.write_end);
    if (spawn_error != 0) {
        ::close(out.read_end);
        ::close(errors_fd_);
        throw std::runtime_error(std::string(std::strerror(spawn_error)) + ": '" + words[0] + "'");
    }
    pid_ = pid;
    output_fd_ = out.read_end;
}

StreamingProgram::~StreamingProgram()
{
    if (pid_ > 0) {
        kill();
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (output_fd_ >= 0) ::close(output_fd_);
    if (errors_fd_ >= 0) ::close(errors_fd_);
}

void StreamingProgram::kill()
{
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
    auto const n = ::pread(errors_fd_, text, sizeof text, 0);
    if (n > 0) result.err.assign(text, static_cast<std::size_t>(n));
    return result;
}

std::optional<SpawnedChild> spawn_with_pipes(std::vector<std::string> const& argv, std::string& error)
{
    Pipe in, out;
    if (!in.open() || !out.open()) {
        error = std::string("pipe: ") + std::strerror(errno);
        in.close_all();
        out.close_all();
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read_end, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    pid_t pid = -1;
    auto c = c_argv(argv);
    int spawn_error = ::posix_spawnp(&pid, c[0], &actions, &attributes, c.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in.read_end);
    ::close(out.write_end);
    if (spawn_error != 0) {
        error = std::strerror(spawn_error);
        ::close(in.write_end);
        ::close(out.read_end);
        return std::nullopt;
    }
    return SpawnedChild{pid, in.write_end, out.read_end};
}

std::optional<int> unreaped_exit_code(long pid)
{
    auto stat = read_process_stat(static_cast<pid_t>(pid));
    if (!stat || stat->state != 'Z' || !WIFEXITED(stat->wait_status)) return std::nullopt;
    return WEXITSTATUS(stat->wait_status);
}

}  // namespace programs
