/*
 * Puts a running server under two loads and records its resource use before, during and after
 * them. Several coroutines first open, use and delete terminals one after another, sharing the
 * counters and the sample list that live in the frame of soak(); then a batch of terminals is
 * opened, held together and deleted. A terminal passes through open_and_type and then
 * close_for_good, and a failure in either is counted and logged while the run goes on. The shared
 * state has no lock, so the executor must not run the workers on several threads at once.
 */
#include "soak_run.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "process_usage.hpp"
#include "terminal_client.hpp"

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::awaitable;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Completes with the error code as a value, so a cancelled timer wait does not throw.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

long count_entries(std::filesystem::path const& folder)
{
    std::error_code ec;
    long count = 0;
    // The error_code forms keep a missing or unreadable folder from throwing: the loop ends and
    // the count so far, 0 for a missing folder, is returned.
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++count;
    return count;
}

// Sessions of the server's own tmux server (its hidden watch session included); -1 when
// tmux cannot be asked.
long tmux_sessions(std::filesystem::path const& tmux_dir)
{
    // tmux keeps its default socket in tmux-<uid>/default below TMUX_TMPDIR; naming it with -S
    // reaches that server whatever this process's own environment says.
    auto socket = tmux_dir / ("tmux-" + std::to_string(::getuid())) / "default";
    std::string command = "tmux -S '" + socket.string() + "' list-sessions -F x 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    long lines = 0;
    // The format prints a bare x for each session, so the number of newlines is the number of
    // sessions.
    for (int c; (c = std::fgetc(pipe)) != EOF;)
        if (c == '\n') ++lines;
    ::pclose(pipe);
    return lines;
}

Json sample(SoakOptions const& options, std::string const& label, int cycles_done)
{
    // Memory and descriptors are those of the server process alone, while server_processes counts
    // its whole tree, itself included.
    Json figures = {
        {"at", label},
        {"cycles", cycles_done},
        {"rss_kb", process_rss_kb(options.server_pid)},
        {"fds", count_entries("/proc/" + std::to_string(options.server_pid) + "/fd")},
        {"tmux_sessions", tmux_sessions(options.server_tmux_dir)},
        {"output_files", count_entries(options.data_dir / "outputs")},
        {"server_processes", static_cast<long>(process_tree(options.server_pid).size())},
    };
    std::cerr << "  " << figures.dump() << std::endl;
    return figures;
}

// One instance is shared by reference among the workers. `started` hands out terminal numbers, and
// a cycle that was started ends up in either `done` or `failed`.
struct Counts {
    int started = 0;
    int done = 0;
    int failed = 0;
    int next_sample = 0;  // a sample is taken each time `done` reaches this
};

// Opens a terminal, types a line and waits for its output; the caller closes it.
awaitable<std::shared_ptr<TerminalClient>> open_and_type(SoakOptions const& options, int number)
{
    std::string const target = "/ws/terminal/soak" + std::to_string(number) + "?token=" + options.token;
    auto client = co_await TerminalClient::open(options.port, target);
    bool const named = co_await client->wait_for_session_id(20s);
    if (!named) throw std::runtime_error("no session_id for terminal " + std::to_string(number));
    // Quoted apart, so that the echo of the typed line does not hold the marker.
    std::string const line = "echo SOAK\"\"" + std::to_string(number) + "\r";
    // For number 7 the typed line holds SOAK""7, while bash prints SOAK7 and a line end, so a
    // match proves that the command ran.
    std::string const marker = "SOAK" + std::to_string(number) + "\r";
    co_await client->send_text(line);
    bool const printed = co_await client->wait_for_output(marker, 20s);
    if (!printed) throw std::runtime_error("no output from terminal " + std::to_string(number));
    co_return client;
}

awaitable<void> close_for_good(SoakOptions const& options, TerminalClient& client)
{
    co_await client.close();
    // session_name is filled by then, because open_and_type returns a client only after its
    // session_id has arrived.
    bool const deleted = co_await delete_session(options.port, options.token, client.session_name);
    if (!deleted) throw std::runtime_error("the server did not delete " + client.session_name);
}

awaitable<void> cycle_worker(SoakOptions const& options, Counts& counts, std::chrono::steady_clock::time_point stop_at,
                             Json& samples)
{
    // The time limit is looked at between cycles only; a cycle under way when it passes is still
    // finished.
    while (counts.started < options.cycles && std::chrono::steady_clock::now() < stop_at) {
        // The number is taken before the first suspension, so no two workers get the same terminal
        // name.
        int const number = counts.started++;
        try {
            auto client = co_await open_and_type(options, number);
            co_await close_for_good(options, *client);
            ++counts.done;
        } catch (std::exception const& e) {
            // A failed cycle uses up its number and is not repeated, so `done` can end below
            // options.cycles.
            ++counts.failed;
            std::cerr << "  cycle " << number << " failed: " << e.what() << std::endl;
        }
        // Nothing suspends from this test to the new threshold, so another worker on the same
        // thread cannot take the same sample twice.
        if (counts.done >= counts.next_sample) {
            samples.push_back(sample(options, "cycles", counts.done));
            // 5000 cycles give a sample every 500 done; with fewer than 10 cycles the step would
            // be 0, and max makes it 1.
            counts.next_sample += std::max(1, options.cycles / 10);
        }
    }
}

}  // namespace

awaitable<Json> soak(SoakOptions options)
{
    auto executor = co_await asio::this_coro::executor;
    Json samples = Json::array();
    samples.push_back(sample(options, "start", 0));

    auto const started = std::chrono::steady_clock::now();
    auto const stop_at = started + options.time_limit;
    Counts counts;
    counts.next_sample = std::max(1, options.cycles / 10);
    int running = options.parallel;
    // Used as an event, not a clock: it never expires by itself, and the last worker to finish
    // cancels it.
    asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
    for (int i = 0; i < options.parallel; ++i) {
        // Workers and handlers refer to locals of this coroutine, which must therefore not return
        // before `running` has reached 0.
        asio::co_spawn(executor, cycle_worker(options, counts, stop_at, samples), [&](std::exception_ptr) {
            if (--running == 0) all_done.cancel();
        });
    }
    co_await all_done.async_wait(as_result);
    double const cycle_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    samples.push_back(sample(options, "after cycles", counts.done));

    // Many terminals open at once, then all closed for good.
    int concurrent_failed = 0;
    std::vector<std::shared_ptr<TerminalClient>> open;
    for (int i = 0; i < options.concurrent; ++i) {
        try {
            // Numbering goes on after the cycles, so with 5000 cycles and 50 terminals the names
            // soak5000 to soak5049 are new to the server.
            int const number = options.cycles + i;
            open.push_back(co_await open_and_type(options, number));
        } catch (std::exception const& e) {
            ++concurrent_failed;
            std::cerr << "  concurrent terminal " << i << " failed: " << e.what() << std::endl;
        }
    }
    // Taken while `open` still holds the clients, so it shows the cost of all these terminals at
    // once.
    samples.push_back(sample(options, "concurrent open", counts.done));
    // Each close has its own try block, so one that fails does not leave the remaining terminals
    // open.
    for (auto& client : open) {
        try {
            co_await close_for_good(options, *client);
        } catch (std::exception const& e) {
            ++concurrent_failed;
            std::cerr << "  closing " << client->session_name << " failed: " << e.what() << std::endl;
        }
    }
    open.clear();
    // Let the server notice the ended sessions before the last sample.
    co_await pause(3s);
    samples.push_back(sample(options, "end", counts.done));

    co_return Json{{"cycles_done", counts.done},
                   {"cycles_failed", counts.failed},
                   {"cycle_seconds", cycle_seconds},
                   {"concurrent_opened", static_cast<int>(options.concurrent) - concurrent_failed},
                   {"samples", samples}};
}

}  // namespace bench
