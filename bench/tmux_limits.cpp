/*
 * Measures what tmux itself can do, with no web server in between, as a yardstick for the other
 * figures. RawTmux starts a private tmux server whose pane is piped into a file; keys go in
 * through a control client's stdin and the results are read back from the end of that file.
 * measure_tmux_limits times a large output first, then single keys into bash, optionally bash over
 * ssh, and last into `cat`. The order matters, since the phases share one pane and each needs the
 * shell state the previous one leaves behind. Before each timed part, old output is skipped so
 * that it cannot pass for an answer.
 */
#include "tmux_limits.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/text.hpp"
#include "process_usage.hpp"
#include "programs/program_runner.hpp"
#include "programs/tmux_commands.hpp"
#include "programs/tmux_control.hpp"
#include "terminal_client.hpp"
#include "terminals/output_files.hpp"
#include "workload.hpp"

namespace bench {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
constexpr char const* session = "bench_raw";
// The control client lives in a session of its own, as the server's does.
constexpr char const* watch_session = "bench_watch";
// The service's default bound of an output file.
constexpr std::uint64_t output_file_limit = 32ull * 1024 * 1024;

double milliseconds_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Turns a failed program into an exception that carries its error output, so the setup steps can
// simply follow one another.
void require(programs::ProgramResult const& result, std::string const& what)
{
    if (!result.ok()) throw std::runtime_error(what + " failed: " + result.failure_text() + " " + result.err);
}

// The private server: a session with a quick shell, its pane piped to the output file,
// and a control client that has the output stream of panes switched off.
class RawTmux {
public:
    RawTmux(asio::any_io_executor executor, TmuxLimitOptions const& options)
        : executor_(executor), outputs_(executor, options.output_file.parent_path(), output_file_limit),
          tail_(outputs_, options.output_file), options_(options)
    {
        asio::co_spawn(executor_, outputs_.watch(), asio::detached);
    }

    ~RawTmux()
    {
        // Client first, then server. Closing the descriptors also ends the pending read in
        // drain().
        if (input_) input_->close();
        if (output_) output_->close();
        // The test keeps out -1 and 0, which kill() would take for all processes or for the own
        // process group.
        if (client_pid_ > 0) {
            ::kill(client_pid_, SIGTERM);
            ::waitpid(client_pid_, nullptr, 0);
        }
        if (server_pid_ > 0) {
            ::kill(server_pid_, SIGTERM);
            // The tmux server detaches itself and is not a child to wait for, so /proc is polled,
            // for at most 100 times 20 ms, or 2 seconds. This blocks the thread.
            for (int i = 0; i < 100 && process_alive(server_pid_); ++i) std::this_thread::sleep_for(20ms);
        }
    }

    void start()
    {
        // tmux needs the directory to exist before it can put its socket there. The environment is
        // set before the first command, and TMUX is removed so that a run from inside another tmux
        // does not address that one.
        std::filesystem::create_directories(options_.tmux_dir);
        ::setenv("TMUX_TMPDIR", options_.tmux_dir.c_str(), 1);
        ::unsetenv("TMUX");
        require(programs::run_blocking(
                    tmux::new_bash_session(session, "exec env PS1='$ ' bash --norc --noprofile").as_process()),
                "new-session");
        // Asked for as soon as the session exists, so the destructor can stop the server if a
        // later step throws.
        server_pid_ = tmux_server_pid(options_.tmux_dir, session);
        require(programs::run_blocking(tmux::new_watch_session(watch_session).as_process()), "new-session");
        // For run.sh, should this client end before it has stopped the server.
        std::ofstream(options_.tmux_dir / "server.pid") << server_pid_ << "\n";
        // Creates the file if needed and keeps what it holds; the descriptor is not used further,
        // as `cat` opens the file itself.
        int fd = ::open(options_.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
        require(
            programs::run_blocking(
                tmux::pipe_pane(session, "cat >> " + common::shell_quote(options_.output_file.string())).as_process()),
            "pipe-pane");

        std::string error;
        auto child = programs::spawn_with_pipes(tmux::control_client_argv(watch_session), error);
        if (!child) throw std::runtime_error("control client: " + error);
        client_pid_ = child->pid;
        // The descriptors take over the pipe ends and close them.
        input_ = std::make_shared<asio::posix::stream_descriptor>(executor_, child->stdin_fd);
        output_ = std::make_shared<asio::posix::stream_descriptor>(executor_, child->stdout_fd);
        // The client's replies must be read although nobody uses them: a full pipe would block it,
        // and the keys with it.
        asio::co_spawn(executor_, drain(output_), asio::detached);
    }

    int server_pid() const { return server_pid_; }

    // Valid only after start(), which sets input_. A control client acts on whole lines, so `line`
    // has to end in a newline.
    awaitable<void> write_line(std::string_view line)
    {
        co_await asio::async_write(*input_, asio::buffer(line), asio::use_awaitable);
    }

    // One send-keys -l line, quoted as the server's control connection quotes it.
    awaitable<void> type(std::string_view text)
    {
        std::string line;
        // Arguments are quoted one by one and joined by blanks, so that blanks and control
        // characters in `text` stay within their argument.
        for (auto const& argument : tmux::send_keys_literally(session, text).arguments) {
            if (!line.empty()) line += ' ';
            line += programs::control_quote(argument);
        }
        line += '\n';
        co_await write_line(line);
    }

    // Reads what the pipe appends until it holds `wanted`; keeps only a short tail of it.
    awaitable<bool> read_until(std::string_view wanted, std::chrono::milliseconds limit)
    {
        auto const deadline = Clock::now() + limit;
        asio::steady_timer timer(executor_);
        std::string seen;
        for (;;) {
            auto bytes = tail_.read_next();
            // Counted before the search and the trimming, so the throughput figure includes bytes
            // that are thrown away here.
            bytes_read_ += bytes.size();
            seen += bytes;
            // What follows the match in `seen` is dropped on return; the next call starts behind
            // everything read so far.
            if (seen.find(wanted) != std::string::npos) co_return true;
            // For a single key, more than 4 bytes are cut to the last one; a longer text split
            // over two reads is still found, since its beginning stays.
            if (seen.size() > 4 * wanted.size()) seen.erase(0, seen.size() - wanted.size());
            if (Clock::now() >= deadline) co_return false;
            // More may already be in the file, so the wait is entered only after a read that
            // brought nothing. The deadline above still ends a steady flood.
            if (!bytes.empty()) continue;
            timer.expires_at(deadline);
            // Whichever finishes first cancels the other; both lead back to the read, so bytes
            // arriving right at the deadline are still looked at once.
            co_await (tail_.wait_for_change() || timer.async_wait(as_result));
        }
    }

    // Bytes read so far (the tail's offset moves back when the file starts afresh).
    std::uint64_t bytes_read() const { return bytes_read_; }
    // Skipped bytes are not added to bytes_read_.
    void skip_to_end() { tail_.skip_to_end(); }

private:
    // Holds its own shared_ptr, so the descriptor outlives a RawTmux that is destroyed while this
    // read is pending.
    static awaitable<void> drain(std::shared_ptr<asio::posix::stream_descriptor> output)
    {
        char buffer[4096];
        for (;;) {
            auto [ec, n] = co_await output->async_read_some(asio::buffer(buffer), as_result);
            if (ec) break;
        }
    }

    asio::any_io_executor executor_;
    // Must stay above tail_, which is built from it.
    terminals::OutputFiles outputs_;
    terminals::OutputTail tail_;
    TmuxLimitOptions options_;
    std::uint64_t bytes_read_ = 0;
    // Both pids stay -1 until start() has the process, which tells the destructor what there is to
    // stop.
    int server_pid_ = -1;
    int client_pid_ = -1;
    std::shared_ptr<asio::posix::stream_descriptor> input_;
    std::shared_ptr<asio::posix::stream_descriptor> output_;
};

// One key at a time into bash's readline, the line emptied with Ctrl-U every
// `keys_per_line` keys; milliseconds from the send-keys line to the echo in the file.
awaitable<std::vector<double>> readline_round_trips(RawTmux& tmux, int samples)
{
    std::vector<double> round_trips;
    tmux.skip_to_end();
    for (int i = 0; i < samples; ++i) {
        // Starts at i > 0, as the line is empty before the first key; clearing it keeps the line
        // from growing with the number of samples.
        if (i > 0 && i % keys_per_line == 0) {
            co_await tmux.type("\x15");
            co_await pause(50ms);
            // Clearing the line makes readline redraw, and a byte of that redraw could be taken
            // for the next key.
            tmux.skip_to_end();
        }
        std::string const key(1, sample_key(i));
        // The clock starts before the write, so the way through the control client is part of the
        // figure.
        auto const sent = Clock::now();
        co_await tmux.type(key);
        bool const echoed = co_await tmux.read_until(key, 2s);
        if (!echoed) throw std::runtime_error("bash did not echo a raw keystroke");
        round_trips.push_back(milliseconds_between(sent, Clock::now()));
        // Spaces the keys out after the time is taken, so it does not count.
        co_await pause(3ms);
    }
    // Leaves an empty prompt, because the next phase types a command at it.
    co_await tmux.type("\x15");
    co_await pause(100ms);
    co_return round_trips;
}

}  // namespace

// The environment change lasts beyond the call: later tmux commands of this process go to the same
// directory.
int tmux_server_pid(std::filesystem::path const& tmux_dir, std::string const& session)
{
    ::setenv("TMUX_TMPDIR", tmux_dir.c_str(), 1);
    ::unsetenv("TMUX");
    programs::ProgramCall call;
    // For bench_raw the target is "=bench_raw:"; the equals sign asks for that exact name, where
    // tmux would otherwise accept a prefix.
    call.argv = {"tmux", "display-message", "-p", "-t", "=" + session + ":", "#{pid}"};
    auto result = programs::run_blocking(call);
    require(result, "display-message");
    return std::atoi(result.out.c_str());
}

awaitable<TmuxLimits> measure_tmux_limits(TmuxLimitOptions const& options)
{
    TmuxLimits limits;
    // A local of the coroutine, so the private server is stopped on return and on each throw
    // below.
    RawTmux tmux(co_await asio::this_coro::executor, options);
    tmux.start();
    co_await tmux.write_line("refresh-client -f no-output\n");
    co_await tmux.type(ready_command);
    // The marker is read from the piped file, so it shows both that the shell answers and that the
    // pipe works.
    bool const ready = co_await tmux.read_until(ready_marker, 10s);
    if (!ready) throw std::runtime_error("the raw shell did not answer");
    // Lets the prompt after the marker arrive, so the skip covers it too.
    co_await pause(200ms);
    tmux.skip_to_end();

    // Throughput: the same output as through Pelmora, until the end marker is in the file.
    auto const offset_before = tmux.bytes_read();
    // The tree below the tmux server holds the pane's shell and the `cat` of the pipe, so their
    // CPU time is in the figure.
    auto const cpu_before = tree_usage(tmux.server_pid()).cpu_seconds;
    auto const started = Clock::now();
    std::string const command = output_command(options.output_bytes);
    co_await tmux.type(command);
    bool done = co_await tmux.read_until(done_marker, 120s);
    // The figures are taken right at the marker and before `done` is tested, so nothing else is
    // charged to them.
    limits.pipe_seconds = milliseconds_between(started, Clock::now()) / 1000;
    limits.pipe_tmux_cpu_seconds = tree_usage(tmux.server_pid()).cpu_seconds - cpu_before;
    // A difference of two running totals; it includes the echo of the typed command as well as its
    // output.
    limits.pipe_bytes = static_cast<double>(tmux.bytes_read() - offset_before);
    if (!done) throw std::runtime_error("the raw pipe-pane output did not finish");
    co_await pause(300ms);

    // Round trips into bash's readline, typed as the terminal's bash echo is measured:
    // in the pane, and through ssh to the private OpenSSH server.
    limits.round_trip_bash_ms = co_await readline_round_trips(tmux, options.samples);
    // With port 0 the ssh figures are left as they were created. bash must still be at its prompt
    // here, so this comes before `cat`.
    if (options.ssh_port != 0) {
        // sshpass -e takes the password from SSHPASS. The host key options avoid a question that
        // nobody would answer, and keep no record of the key.
        co_await tmux.type("SSHPASS=" + common::shell_quote(options.ssh_password) +
                           " sshpass -e ssh -t -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -p " +
                           std::to_string(options.ssh_port) + " " + options.ssh_user + "@127.0.0.1\r");
        co_await tmux.type(quick_shell);
        co_await tmux.type(ready_command);
        // The 20 seconds include the login, as the lines above are typed without waiting for it.
        bool const logged_in = co_await tmux.read_until(ready_marker, 20s);
        if (!logged_in) throw std::runtime_error("ssh in the raw shell did not log in");
        co_await pause(200ms);
        limits.round_trip_ssh_ms = co_await readline_round_trips(tmux, options.samples);
        // The `cat` phase belongs in the pane's own shell, so the remote one is left first.
        co_await tmux.type("exit\r");
        co_await pause(500ms);
    }

    // Round trip: a send-keys line to the byte that `cat` writes back, in the piped file.
    co_await tmux.type(raw_cat);
    co_await pause(300ms);
    // A probe key, read and skipped before the timing starts, so its byte cannot count as the
    // first sample.
    co_await tmux.type("q");
    bool const cat_started = co_await tmux.read_until("q", 5s);
    if (!cat_started) throw std::runtime_error("cat did not start in the raw shell");
    co_await pause(100ms);
    tmux.skip_to_end();
    // No line is cleared in this loop, unlike in readline_round_trips: `cat` has no edit line that
    // could grow.
    for (int i = 0; i < options.samples; ++i) {
        std::string const key(1, sample_key(i));
        auto const sent = Clock::now();
        co_await tmux.type(key);
        bool const echoed = co_await tmux.read_until(key, 2s);
        if (!echoed) throw std::runtime_error("a raw keystroke was not echoed");
        limits.round_trip_ms.push_back(milliseconds_between(sent, Clock::now()));
        co_await pause(3ms);
    }
    co_return limits;
}

}  // namespace bench
