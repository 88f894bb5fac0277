#include "load_run.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "process_usage.hpp"
#include "programs/program_runner.hpp"
#include "statistics.hpp"
#include "terminal_client.hpp"
#include "tmux_limits.hpp"
#include "workload.hpp"

namespace bench {

namespace asio = boost::asio;
using asio::awaitable;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// Used in two ways: a new terminal that stays blank this long is merely counted, while a
// reattached one ends the measurement with an error.
constexpr auto first_output_limit = 5s;

// Counts in floating point, so fractions survive: 1500 microseconds give 1.5, not 1.
double milliseconds_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Goes to standard error to keep the results on standard output apart, and is flushed at once so
// that a long stage is visible while it runs.
void progress(std::string const& text) { std::cerr << "  " << text << std::endl; }

// An open terminal with its two opening times, both counted from the client's opened_at. The
// client is shared, so it can outlive this struct, as the idle terminals do.
struct Opened {
    std::shared_ptr<TerminalClient> client;
    double to_session_id_ms = 0;
    std::optional<double> to_first_output_ms;  // none: the shell's first prompt never came
};

// Opens a new local terminal and waits for its name and its first output byte. A prompt
// printed before the pane's pipe is in place never reaches the file: then the terminal
// stays blank until something is typed, and the open counts as one without output.
awaitable<Opened> open_terminal(RunOptions const& options, std::string_view name)
{
    std::string const target = "/ws/terminal/" + std::string(name) + "?token=" + options.token;
    auto client = co_await TerminalClient::open(options.port, target, options.tls);
    bool const named = co_await client->wait_for_session_id(20s);
    if (!named) throw std::runtime_error("no session_id from the server for " + std::string(name));
    // The timestamp may be dereferenced here because the wait above has succeeded; without the
    // throw before it, a timeout would read an empty optional.
    Opened opened{client, milliseconds_between(client->opened_at, *client->session_id_at), std::nullopt};
    bool const printed = co_await client->wait_for_first_output(first_output_limit);
    if (printed) opened.to_first_output_ms = milliseconds_between(client->opened_at, *client->first_output_at);
    co_return opened;
}

// Opens an SSH terminal to the benchmark's private OpenSSH server and waits for its name.
awaitable<std::shared_ptr<TerminalClient>> open_ssh_terminal(RunOptions const& options)
{
    auto client =
        co_await TerminalClient::open(options.port, "/ws/remote-terminal?token=" + options.token, options.tls);
    Json const target = {{"host", "127.0.0.1"},
                         {"port", options.ssh_port},
                         {"username", options.ssh_user},
                         {"password", options.ssh_password},
                         {"name", "bench-ssh"}};
    co_await client->send_text("connect:" + target.dump());
    bool const named = co_await client->wait_for_session_id(30s);
    if (!named) {
        // The last text from the server usually tells why the connection failed, so it goes into
        // the error. The test for empty is needed because back() on an empty container is
        // undefined.
        std::string said = client->texts.empty() ? "nothing" : client->texts.back();
        throw std::runtime_error("no session_id for the SSH terminal: " + said);
    }
    co_return client;
}

// Closes the socket and ends the session for good, so that the figures that follow count
// live terminals only.
awaitable<void> close_for_good(RunOptions const& options, TerminalClient& client)
{
    // The socket goes first and the session after it. Closing alone is not relied on to end the
    // session, so a refused deletion is an error: a leftover session would add to the later CPU
    // and memory figures.
    co_await client.close();
    bool const deleted = co_await delete_session(options.port, options.token, client.session_name, options.tls);
    if (!deleted) throw std::runtime_error("the server did not delete " + client.session_name);
}

// Every awaited answer is named before it is tested: GCC 12 miscompiles `if (!co_await ...)`
// followed by a throw (the frame is later resumed at an invalid point).

// Replaces the account's login shell by a bash without start-up files and waits for it.
awaitable<void> use_quick_shell(TerminalClient& client)
{
    co_await client.send_text(quick_shell);
    co_await client.send_text(ready_command);
    bool const ready = co_await client.wait_for_output(ready_marker, 20s);
    if (!ready) {
        auto const tail = client.output.substr(client.output.size() - std::min<std::size_t>(client.output.size(), 300));
        throw std::runtime_error("the quick shell did not answer; the terminal showed: " + nlohmann::json(tail).dump());
    }
    co_await client.wait_for_quiet(100ms, 2s);
    client.output.clear();
}

// Types one key at a time and waits for it to come back; milliseconds per key.
awaitable<std::vector<double>> echo_latencies(TerminalClient& client, int samples, bool clear_line)
{
    // One key is under way at a time, so each sample is a full trip to the shell and back and the
    // samples do not queue behind each other.
    std::vector<double> latencies;
    for (int i = 0; i < samples; ++i) {
        // Keeps the shell's line short, since the typed keys are never entered. With 40 keys per
        // line it would act before keys 40 and 80, but not before key 0. The redraw settles before
        // the clock starts, so it is not part of a sample.
        if (clear_line && i > 0 && i % keys_per_line == 0) {
            co_await client.send_text("\x15");  // Ctrl-U: readline empties the line
            co_await client.wait_for_quiet(50ms, 2s);
        }
        // Without this, an earlier echo of the same character would satisfy the wait at once and
        // give a latency near zero.
        client.output.clear();
        char const key = sample_key(i);
        auto const sent = Clock::now();
        std::string const typed(1, key);
        co_await client.send_text(typed);
        bool const echoed = co_await client.wait_for_output(typed, 5s);
        if (!echoed) throw std::runtime_error("a keystroke was not echoed");
        latencies.push_back(milliseconds_between(sent, Clock::now()));
        // A short gap between keys, after the sample has been taken, so it lengthens the stage but
        // not the latency.
        co_await pause(3ms);
    }
    co_return latencies;
}

// The result of one flood. The bytes are those received, held as a double so that rates come from
// plain division.
struct Flood {
    double bytes = 0;
    double seconds = 0;
};

// Prints `bytes` bytes of text in the shell and waits for all of it.
awaitable<Flood> flood_output(TerminalClient& client, long long bytes)
{
    // The client's counter runs over its whole life, so the flood is the difference from here. It
    // covers whatever arrives until the marker is seen, which need not equal the number asked for.
    auto const bytes_before = client.output_total;
    auto const started = Clock::now();
    std::string const command = output_command(bytes);
    co_await client.send_text(command);
    bool const done = co_await client.wait_for_output(done_marker, 120s, true);
    if (!done) throw std::runtime_error("the output did not finish");
    co_return Flood{static_cast<double>(client.output_total - bytes_before),
                    milliseconds_between(started, Clock::now()) / 1000};
}

// What a flood of `bytes` brings when every byte arrives: its 80-column lines end in a line
// feed, which the pane writes as CR LF.
double expected_flood_bytes(long long bytes) { return static_cast<double>(bytes) * 82 / 81; }

// Rate of the flood (its bytes over the time until the end marker arrived) and the share of
// its bytes that never arrived: a peer that redraws the screen instead of forwarding the
// output is quick and drops most of it.
void add_flood_figures(Json& figures, Flood const& flood, long long output_bytes)
{
    auto const expected = expected_flood_bytes(output_bytes);
    figures["output_command_bytes"] = output_bytes;
    figures["output_bytes"] = flood.bytes;
    figures["output_seconds"] = flood.seconds;
    figures["output_mb_per_s"] = flood.bytes / 1e6 / flood.seconds;
    figures["output_rate_mb_per_s"] = expected / 1e6 / flood.seconds;
    figures["output_lost_pct"] = std::max(0.0, 100 * (1 - flood.bytes / expected));
}

// Milliseconds of CPU per resize frame, for the server side (`server_cpu`) and for the tmux
// server: `frames` frames of two sizes in turn, then a command typed after them, whose
// output says every frame has been handled.
template <class CpuOfServer, class CpuOfTmux>
awaitable<std::pair<double, double>> resize_cpu_ms(TerminalClient& client, int frames, CpuOfServer server_cpu,
                                                   CpuOfTmux tmux_cpu)
{
    client.output.clear();
    auto const server_before = server_cpu();
    auto const tmux_before = tmux_cpu();
    for (int i = 0; i < frames; ++i) co_await client.send_resize(i % 2 ? 120 : 100, i % 2 ? 40 : 30);
    co_await client.send_text("stty size; echo RESIZE\"\"DONE\r");
    bool const done = co_await client.wait_for_output("RESIZEDONE", 60s, true);
    if (!done) throw std::runtime_error("the resizes were not all handled");
    auto const per_frame = [frames](double seconds) { return 1000 * seconds / frames; };
    co_return std::pair{per_frame(server_cpu() - server_before), per_frame(tmux_cpu() - tmux_before)};
}

// Connects and waits for the terminal's first output byte (the shell's prompt).
awaitable<std::shared_ptr<TerminalClient>> open_until_output(int port, std::string target, Protocol protocol)
{
    auto client = co_await TerminalClient::open(port, target, nullptr, protocol);
    co_await client->wait_for_first_output(20s);
    co_return client;
}

struct Burst {
    double seconds = 0;      // until the last of them showed its first output byte
    int without_output = 0;  // never showed one (a prompt lost at the start)
    std::vector<std::shared_ptr<TerminalClient>> clients;
};

// Opens a socket on each target at once.
awaitable<Burst> open_at_once(int port, Protocol protocol, std::vector<std::string> const& targets)
{
    auto executor = co_await asio::this_coro::executor;
    using Opening = decltype(asio::co_spawn(executor, open_until_output(port, {}, protocol), asio::deferred));
    std::vector<Opening> openings;
    auto const started = Clock::now();
    for (auto const& target : targets)
        openings.push_back(asio::co_spawn(executor, open_until_output(port, target, protocol), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(openings));
    auto [order, failures, clients] =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    Burst burst;
    auto last = started;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (failures[i]) std::rethrow_exception(failures[i]);
        if (clients[i]->first_output_at) last = std::max(last, *clients[i]->first_output_at);
        else ++burst.without_output;
    }
    burst.seconds = milliseconds_between(started, last) / 1000;
    burst.clients = std::move(clients);
    co_return burst;
}

// Share of one core: 1.5 CPU seconds in 30 seconds are 5 %. Several busy cores can give more than
// 100, and a zero duration gives 0 instead of a division by zero.
double cpu_percent(double cpu_seconds, double wall_seconds)
{
    return wall_seconds > 0 ? 100 * cpu_seconds / wall_seconds : 0;
}

// Forms the keys that the summary looks up: "echo_bash" becomes "echo_bash_p50_ms",
// "echo_bash_p99_ms" and "echo_bash_max_ms". The maximum is the percentile at 1.0.
void add_latencies(Json& figures, std::string const& name, std::vector<double> const& samples)
{
    figures[name + "_p50_ms"] = percentile(samples, 0.50);
    figures[name + "_p99_ms"] = percentile(samples, 0.99);
    figures[name + "_max_ms"] = percentile(samples, 1.0);
}

// The one-minute load average of the machine.
double load_average()
{
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

}  // namespace

awaitable<Json> run_once(RunOptions options)
{
    Json figures;
    std::vector<double> session_id_ms, first_output_ms;
    int opens_without_output = 0;
    auto record_open = [&](Opened const& opened) {
        session_id_ms.push_back(opened.to_session_id_ms);
        if (opened.to_first_output_ms) first_output_ms.push_back(*opened.to_first_output_ms);
        else ++opens_without_output;
    };

    // Other work on the machine moves every figure: keep its level with them.
    figures["load_average_start"] = load_average();
    // Memory and CPU with no terminal.
    co_await pause(1s);
    figures["rss_idle_kb"] = process_rss_kb(options.server_pid);
    figures["rss_tree_idle_kb"] = tree_usage(options.server_pid).rss_kb;
    {
        auto before = tree_usage(options.server_pid).cpu_seconds;
        co_await pause(options.baseline_time);
        auto used = tree_usage(options.server_pid).cpu_seconds - before;
        figures["idle_cpu_no_terminal_pct"] = cpu_percent(used, static_cast<double>(options.baseline_time.count()));
    }

    // Keystroke echo latency.
    progress("echo latency");
    auto echo = co_await open_terminal(options, "bench-echo");
    record_open(echo);
    int const tmux_pid = tmux_server_pid(options.server_tmux_dir, echo.client->session_name);
    std::ofstream(options.work_dir / "tmux_server.pid") << tmux_pid << "\n";
    co_await use_quick_shell(*echo.client);
    auto const bash_echo = co_await echo_latencies(*echo.client, options.samples, true);
    add_latencies(figures, "echo_bash", bash_echo);
    co_await echo.client->send_text("\x15");
    co_await echo.client->send_text(raw_cat);
    co_await pause(300ms);
    co_await echo.client->send_text("q");
    bool const started = co_await echo.client->wait_for_output("q", 5s);
    if (!started) throw std::runtime_error("cat did not start");
    co_await echo.client->wait_for_quiet(100ms, 2s);
    auto const raw_echo = co_await echo_latencies(*echo.client, options.samples, false);
    add_latencies(figures, "echo_raw", raw_echo);
    co_await close_for_good(options, *echo.client);

    if (options.ssh_port != 0) {
        // The same keys through an SSH terminal to a server on this machine.
        progress("SSH echo latency");
        auto ssh = co_await open_ssh_terminal(options);
        co_await use_quick_shell(*ssh);
        auto const ssh_echo = co_await echo_latencies(*ssh, options.samples, true);
        add_latencies(figures, "echo_ssh_bash", ssh_echo);
        co_await close_for_good(options, *ssh);
    }

    // Output throughput, and what it costs the server and tmux.
    progress("output throughput");
    auto flood = co_await open_terminal(options, "bench-output");
    record_open(flood);
    co_await use_quick_shell(*flood.client);
    {
        auto& client = *flood.client;
        auto const server_before = tree_usage(options.server_pid).cpu_seconds;
        auto const tmux_before = tree_usage(tmux_pid).cpu_seconds;
        auto const [bytes, seconds] = co_await flood_output(client, options.output_bytes);
        auto const server_cpu = tree_usage(options.server_pid).cpu_seconds - server_before;
        auto const tmux_cpu = tree_usage(tmux_pid).cpu_seconds - tmux_before;
        add_flood_figures(figures, Flood{bytes, seconds}, options.output_bytes);
        figures["output_server_cpu_s"] = server_cpu;
        figures["output_server_cpu_pct"] = cpu_percent(server_cpu, seconds);
        figures["output_tmux_cpu_s"] = tmux_cpu;

        progress("resize frames");
        auto const [server_ms, tmux_ms] = co_await resize_cpu_ms(
            client, options.resize_frames, [&] { return tree_usage(options.server_pid).cpu_seconds; },
            [&] { return tree_usage(tmux_pid).cpu_seconds; });
        figures["resize_server_cpu_ms"] = server_ms;
        figures["resize_tmux_cpu_ms"] = tmux_ms;
    }
    co_await close_for_good(options, *flood.client);

    // Idle terminals.
    progress("idle terminals");
    std::vector<std::shared_ptr<TerminalClient>> idle;
    for (int i = 0; i < options.idle_terminals; ++i) {
        std::string const name = "bench-idle-" + std::to_string(i);
        auto opened = co_await open_terminal(options, name);
        record_open(opened);
        idle.push_back(opened.client);
    }
    for (auto& client : idle) co_await use_quick_shell(*client);
    co_await pause(2s);
    {
        auto const server_before = tree_usage(options.server_pid).cpu_seconds;
        auto const tmux_before = tree_usage(tmux_pid).cpu_seconds;
        co_await pause(options.idle_time);
        auto const wall = static_cast<double>(options.idle_time.count());
        auto const terminals = static_cast<double>(options.idle_terminals);
        figures["idle_cpu_per_terminal_pct"] =
            cpu_percent(tree_usage(options.server_pid).cpu_seconds - server_before, wall) / terminals;
        figures["idle_tmux_cpu_per_terminal_pct"] =
            cpu_percent(tree_usage(tmux_pid).cpu_seconds - tmux_before, wall) / terminals;
    }
    figures["rss_terminals_kb"] = process_rss_kb(options.server_pid);
    figures["rss_tree_terminals_kb"] = tree_usage(options.server_pid).rss_kb;
    for (auto& client : idle) co_await close_for_good(options, *client);
    co_await pause(500ms);
    figures["rss_after_close_kb"] = process_rss_kb(options.server_pid);

    // Many terminals opened at once, as a page that restores its tabs.
    progress(std::to_string(options.burst_terminals) + " terminals at once");
    {
        std::vector<std::string> targets;
        for (int i = 0; i < options.burst_terminals; ++i)
            targets.push_back("/ws/terminal/bench-burst-" + std::to_string(i) + "?token=" + options.token);
        auto burst = co_await open_at_once(options.port, Protocol::pelmora, targets);
        figures["burst_open_s"] = burst.seconds;
        figures["burst_without_output"] = burst.without_output;
        for (auto& client : burst.clients) {
            bool const named = co_await client->wait_for_session_id(20s);
            if (!named) throw std::runtime_error("a terminal of the burst got no session_id");
            co_await close_for_good(options, *client);
        }
    }

    figures["open_to_session_id_ms"] = median(session_id_ms);
    figures["open_to_first_output_ms"] = median(first_output_ms);
    figures["open_to_first_output_max_ms"] = percentile(first_output_ms, 1.0);
    figures["opens"] = session_id_ms.size();
    figures["opens_without_first_output"] = opens_without_output;

    // tmux alone, in the same run.
    progress("tmux limits");
    TmuxLimitOptions const limit_options{options.work_dir / "raw_tmux",
                                         options.work_dir / "raw_tmux.out",
                                         options.output_bytes,
                                         options.samples,
                                         options.ssh_port,
                                         options.ssh_user,
                                         options.ssh_password};
    auto limits = co_await measure_tmux_limits(limit_options);
    figures["tmux_pipe_bytes"] = limits.pipe_bytes;
    figures["tmux_pipe_seconds"] = limits.pipe_seconds;
    figures["tmux_pipe_mb_per_s"] = limits.pipe_bytes / 1e6 / limits.pipe_seconds;
    figures["tmux_pipe_cpu_s"] = limits.pipe_tmux_cpu_seconds;
    add_latencies(figures, "tmux_round_trip", limits.round_trip_ms);
    add_latencies(figures, "tmux_round_trip_bash", limits.round_trip_bash_ms);
    if (!limits.round_trip_ssh_ms.empty()) add_latencies(figures, "tmux_round_trip_ssh", limits.round_trip_ssh_ms);
    figures["rss_after_bench_kb"] = process_rss_kb(options.server_pid);
    figures["rss_anon_after_bench_kb"] = process_status_kb(options.server_pid, "RssAnon");
    figures["load_average_end"] = load_average();
    co_return figures;
}

// A peer's terminal with the quick shell running. ttyd 1.7.7 now and then starts a process
// whose output never reaches the socket: such a terminal is left for a new one.
awaitable<std::shared_ptr<TerminalClient>> open_peer_shell(int port, std::function<std::string(std::string)> target,
                                                           std::string name)
{
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        auto client = co_await open_until_output(port, target(name + "-" + std::to_string(attempt)), Protocol::ttyd);
        bool ready = false;
        try {
            co_await use_quick_shell(*client);
            ready = true;
        } catch (std::runtime_error const&) {
            if (attempt == attempts) throw;
        }
        if (ready) co_return client;
        progress("the peer's shell did not answer: another terminal");
        co_await client->disconnect();
    }
}

awaitable<Json> run_peer(PeerOptions options)
{
    Json figures;
    figures["load_average_start"] = load_average();
    bool const with_tmux = options.peer == Peer::ttyd_tmux;
    // ttyd in front of tmux names the session after the socket's argument.
    auto const target = [&](std::string const& name) { return with_tmux ? "/ws?arg=" + name : std::string("/ws"); };
    auto const server_cpu = [&] { return tree_cpu_without_shells(options.pid); };
    int tmux_pid = 0;
    auto const tmux_cpu = [&] { return tmux_pid > 0 ? tree_usage(tmux_pid).cpu_seconds : 0.0; };

    progress("echo latency");
    auto echo = co_await open_peer_shell(options.port, target, "bench-echo");
    if (with_tmux) {
        // Any session of the peer's tmux server leads to it.
        auto const [status, sessions] = [&] {
            ::setenv("TMUX_TMPDIR", options.tmux_dir.c_str(), 1);
            programs::ProgramCall call;
            call.argv = {"tmux", "list-sessions", "-F", "#{session_name}"};
            auto result = programs::run_blocking(call);
            return std::pair{result.exit_status, result.out};
        }();
        if (status != 0 || sessions.empty()) throw std::runtime_error("the peer's tmux server has no session");
        tmux_pid = tmux_server_pid(options.tmux_dir, sessions.substr(0, sessions.find('\n')));
        std::ofstream(options.work_dir / "tmux_server.pid") << tmux_pid << "\n";
    }
    auto const bash_echo = co_await echo_latencies(*echo, options.samples, true);
    add_latencies(figures, "echo_bash", bash_echo);
    co_await echo->send_text("\x15");
    co_await echo->send_text(raw_cat);
    co_await pause(300ms);
    co_await echo->send_text("q");
    bool const started = co_await echo->wait_for_output("q", 5s);
    if (!started) throw std::runtime_error("cat did not start");
    co_await echo->wait_for_quiet(100ms, 2s);
    auto const raw_echo = co_await echo_latencies(*echo, options.samples, false);
    add_latencies(figures, "echo_raw", raw_echo);
    co_await echo->close();

    progress("output throughput");
    auto flood = co_await open_peer_shell(options.port, target, "bench-output");
    {
        auto const server_before = server_cpu();
        auto const tmux_before = tmux_cpu();
        auto const output = co_await flood_output(*flood, options.output_bytes);
        figures["output_server_cpu_s"] = server_cpu() - server_before;
        figures["output_tmux_cpu_s"] = tmux_cpu() - tmux_before;
        add_flood_figures(figures, output, options.output_bytes);
    }
    if (with_tmux) {
        progress("resize frames");
        auto const [server_ms, tmux_ms] = co_await resize_cpu_ms(*flood, options.resize_frames, server_cpu, tmux_cpu);
        figures["resize_server_cpu_ms"] = server_ms;
        figures["resize_tmux_cpu_ms"] = tmux_ms;
    }
    co_await flood->close();

    if (with_tmux) {
        progress(std::to_string(options.burst_terminals) + " terminals at once");
        std::vector<std::string> targets;
        for (int i = 0; i < options.burst_terminals; ++i) targets.push_back(target("bench-burst-" + std::to_string(i)));
        auto burst = co_await open_at_once(options.port, Protocol::ttyd, targets);
        figures["burst_open_s"] = burst.seconds;
        figures["burst_without_output"] = burst.without_output;
        for (auto& client : burst.clients) co_await client->close();
    }
    co_await pause(1s);
    figures["rss_after_bench_kb"] = process_rss_kb(options.pid);
    figures["rss_anon_after_bench_kb"] = process_status_kb(options.pid, "RssAnon");
    figures["load_average_end"] = load_average();
    co_return figures;
}

namespace {

// Collects one value per round in each list, so the same index in the three lists belongs to the
// same round.
struct TransportFigures {
    std::vector<double> echo_p50_ms;
    std::vector<double> output_mb_per_s;
    std::vector<double> reattach_first_output_ms;
};

// One round on one server: a fresh terminal; sockets reattached to it (the one before
// closes without ending the terminal, as a reloaded page does) until each one's screen
// arrives (its history frame or its first output);
// then bash echo and a flood on the last of them.
awaitable<void> measure_transport(RunOptions const& options, std::string const& name, int reattaches,
                                  TransportFigures& figures)
{
    auto opened = co_await open_terminal(options, name);
    auto client = opened.client;
    co_await use_quick_shell(*client);

    // Kept from the first client, because the loop replaces it with reattached ones while the
    // session stays the same for the target and the final deletion.
    std::string const session = client->session_name;
    std::vector<double> first_bytes;
    std::string const target = "/ws/terminal/resume/" + session + "?token=" + options.token;
    for (int i = 0; i < reattaches; ++i) {
        co_await client->disconnect();
        client = co_await TerminalClient::open(options.port, target, options.tls);
        // Waits for the first screen rather than the first output, as an idle shell may print
        // nothing new and the history frame is then all that comes.
        bool const drawn = co_await client->wait_for_first_screen(first_output_limit);
        if (!drawn) throw std::runtime_error("a reattached socket got neither history nor output");
        first_bytes.push_back(milliseconds_between(client->opened_at, *client->first_screen_at));
    }
    // The reattaches of a round shrink to their median, and compare_tls takes the median over the
    // rounds: 12, 14 and 13 ms give 13.
    figures.reattach_first_output_ms.push_back(median(first_bytes));
    // The rest of the redrawn screen has to arrive first, or its characters could be taken for
    // echoed keys.
    co_await client->wait_for_quiet(100ms, 2s);

    auto const echo = co_await echo_latencies(*client, options.samples, true);
    figures.echo_p50_ms.push_back(percentile(echo, 0.50));
    // The echo samples leave keys on the line, which would otherwise become the start of the
    // output command.
    co_await client->send_text("\x15");
    auto const flood = co_await flood_output(*client, options.output_bytes);
    figures.output_mb_per_s.push_back(flood.bytes / 1e6 / flood.seconds);
    co_await client->close();
    bool const deleted = co_await delete_session(options.port, options.token, session, options.tls);
    if (!deleted) throw std::runtime_error("the server did not delete " + session);
}

}  // namespace

awaitable<Json> compare_tls(RunOptions plain, RunOptions secure, int rounds, int reattaches)
{
    // The load comes from the plain options alone; whatever the caller set in the secure ones is
    // overwritten, so both transports do the same work.
    secure.samples = plain.samples;
    secure.output_bytes = plain.output_bytes;
    TransportFigures over_plain, over_tls;
    Json figures;
    figures["load_average_start"] = load_average();
    // Both servers are measured within each round, so a slow change in the machine's load falls on
    // both rather than on one. The round number keeps the terminal names distinct.
    for (int round = 1; round <= rounds; ++round) {
        progress("round " + std::to_string(round) + ": plain");
        co_await measure_transport(plain, "bench-plain-" + std::to_string(round), reattaches, over_plain);
        progress("round " + std::to_string(round) + ": TLS");
        co_await measure_transport(secure, "bench-tls-" + std::to_string(round), reattaches, over_tls);
    }
    figures["load_average_end"] = load_average();
    // Stores the medians beside the lists they come from, so the spread between rounds stays
    // visible. The suffixes are the ones the printing code in the main program asks for.
    auto add = [&](std::string const& name, std::vector<double> const& plain_values,
                   std::vector<double> const& tls_values) {
        figures[name + "_plain"] = median(plain_values);
        figures[name + "_tls"] = median(tls_values);
        figures[name + "_plain_runs"] = plain_values;
        figures[name + "_tls_runs"] = tls_values;
    };
    add("echo_bash_p50_ms", over_plain.echo_p50_ms, over_tls.echo_p50_ms);
    add("output_mb_per_s", over_plain.output_mb_per_s, over_tls.output_mb_per_s);
    add("reattach_first_output_ms", over_plain.reattach_first_output_ms, over_tls.reattach_first_output_ms);
    co_return figures;
}

}  // namespace bench
