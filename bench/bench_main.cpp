// pelmora_bench: the load client behind bench/run.sh.
//
//   pelmora_bench free-port
//   pelmora_bench run --port P --server-pid PID --server-tmux-dir DIR --work DIR --out FILE
//                     [--output-mb 30] [--samples 400] [--idle-terminals 10] [--idle-seconds 30]
//   pelmora_bench peer --kind ttyd|ttyd-tmux --port P --pid PID --tmux-dir DIR --work DIR --out FILE
//                      [--output-mb 30] [--samples 400]
//   pelmora_bench summarize RUN.json...
//   pelmora_bench soak --port P --server-pid PID --server-tmux-dir DIR --data DIR --out FILE
//                      [--cycles 5000] [--parallel 4] [--concurrent 50] [--max-seconds 1800]
//   pelmora_bench tls --plain-port P --tls-port P --certificate PEM --out FILE
//                     [--rounds 3] [--reattaches 10] [--samples 400] [--output-mb 30]
//
// `run` sets the administrator password of a fresh server, measures one run and writes its
// figures as JSON; `peer` measures the terminal path of ttyd (alone or in front of tmux)
// the same way; `summarize` prints the medians of several runs with the ratios to tmux,
// the terminal path beside the peers (ttyd.json and ttyd_tmux.json beside each run's file)
// and the targets; `soak` runs open -> type -> close cycles and many terminals at once and
// writes the server's samples (bench/soak.sh); `tls` compares a plain and a TLS server in
// turns (bench/tls.sh).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/random_ids.hpp"
#include "load_run.hpp"
#include "soak_run.hpp"
#include "statistics.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Binds port 0 on loopback, for which the kernel picks an unused port, and reads the number back.
// The acceptor closes on return, so the number is free at that moment but not reserved: the caller
// should start its server on it soon.
int free_port()
{
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

// Sets the administrator password of the fresh server and returns the token; waits for
// the server to listen first.
std::string first_token(int port, bench::TlsContext tls = nullptr)
{
    // One context serves both steps: the blocking connects below need no running loop, and the
    // coroutine further down is driven by the run() call.
    asio::io_context context;
    tcp::socket socket(context);
    tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    // Polls every 50 ms. Attempts 0 to 300 each sleep after a refusal and attempt 301 throws, so
    // the wait is about 15 seconds plus the time the connects take.
    for (int attempt = 0;; ++attempt) {
        boost::system::error_code ec;
        socket.connect(server, ec);
        // Closed after success and failure alike: connect() opens a closed socket again, so the
        // next attempt starts clean, and a successful probe leaves no idle connection at the
        // server. call_api gets the port, not this socket.
        socket.close();
        if (!ec) break;
        if (attempt > 300) throw std::runtime_error("the server does not listen on port " + std::to_string(port));
        std::this_thread::sleep_for(50ms);
    }
    // The password is random and is not kept after this function. From here on the token is the
    // program's access to the server.
    nlohmann::json const body = {{"password", "bench-" + common::random_hex(12)}};
    nlohmann::json answer;
    // An exception of the coroutine reaches the completion handler as a pointer. It is kept here
    // and thrown again after the loop, so the caller sees an ordinary exception.
    std::exception_ptr failure;
    asio::co_spawn(context, bench::call_api(port, std::move(tls), bhttp::verb::post, "/api/auth/setup", "", body),
                   [&](std::exception_ptr e, nlohmann::json result) {
                       failure = e;
                       answer = std::move(result);
                   });
    // Returns once the context has no work left, so the handler has stored its result or its
    // failure by then. The references it captured stay valid because this frame waits here.
    context.run();
    if (failure) std::rethrow_exception(failure);
    // The type is tested first because value() throws on JSON that is not an object. An answer
    // without a "success" field counts as refused, and the whole answer goes into the message.
    if (!answer.is_object() || !answer.value("success", false))
        throw std::runtime_error("setup refused: " + answer.dump());
    return answer.at("token").get<std::string>();
}

// Turns "--name value" pairs into a map without the dashes: `run --port 8080 --out a.json` gives
// port = "8080" and out = "a.json". A repeated name keeps its last value, and a name no mode asks
// for is stored but has no effect.
std::map<std::string, std::string> named_arguments(int argc, char** argv)
{
    std::map<std::string, std::string> arguments;
    // Starts at 2 because argv[1] is the mode, and moves by two so that names and values stay in
    // step. A missing value in the middle shifts the pairs and usually shows up as an "unexpected
    // argument" error.
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (!name.starts_with("--")) throw std::runtime_error("unexpected argument " + name);
        arguments[name.substr(2)] = argv[i + 1];
    }
    return arguments;
}

// Runs a measurement on `context` to its end and gives its figures. The loop stops when
// the measurement ends: sockets still open after a failure keep their readers waiting.
Json measure(asio::io_context& context, asio::awaitable<Json> measurement)
{
    Json figures;
    std::exception_ptr failure;
    // The handler writes to locals of this function by reference, which holds because run() below
    // does not return before the handler has called stop().
    asio::co_spawn(context, std::move(measurement), [&](std::exception_ptr e, Json result) {
        failure = e;
        figures = std::move(result);
        context.stop();
    });
    // A stopped context does not run again without a restart, so each context is good for one
    // measurement; the callers make a new one for each.
    context.run();
    if (failure) std::rethrow_exception(failure);
    return figures;
}

// Reads the options, fetches the token, measures and only then opens the output file, so a
// measurement that throws leaves an earlier file untouched. Besides the options in the header it
// takes --ssh-port, --ssh-user, --burst and --resize-frames.
int run(int argc, char** argv)
{
    auto arguments = named_arguments(argc, argv);
    // Looks the name up with contains() first, since operator[] on the map would insert an empty
    // entry. Text that does not start with a number makes stoll throw, and main() reports it.
    auto number = [&](std::string const& name, long long fallback) {
        return arguments.contains(name) ? std::stoll(arguments[name]) : fallback;
    };
    bench::RunOptions options;
    options.port = static_cast<int>(number("port", 0));
    options.server_pid = static_cast<int>(number("server-pid", 0));
    // at() makes a path mandatory: without the argument it throws and the mode ends with exit
    // status 1, while the numbers have fallbacks.
    options.server_tmux_dir = arguments.at("server-tmux-dir");
    options.work_dir = arguments.at("work");
    // Megabytes are decimal here: 30 becomes 30,000,000 bytes. The product is computed in long
    // long, so sizes above 2 GB fit too.
    options.output_bytes = number("output-mb", 30) * 1'000'000;
    options.samples = static_cast<int>(number("samples", 400));
    options.idle_terminals = static_cast<int>(number("idle-terminals", 10));
    options.idle_time = std::chrono::seconds(number("idle-seconds", 30));
    // 0 means no SSH measurement: run_once then skips the SSH terminal, and neither user nor
    // password is asked for below.
    options.ssh_port = static_cast<int>(number("ssh-port", 0));
    options.burst_terminals = static_cast<int>(number("burst", 200));
    options.resize_frames = static_cast<int>(number("resize-frames", 200));
    if (options.ssh_port != 0) {
        options.ssh_user = arguments.at("ssh-user");
        // The password comes from the environment, not from a command line.
        char const* password = std::getenv("BENCH_SSH_PASSWORD");
        if (!password) throw std::runtime_error("BENCH_SSH_PASSWORD is not set");
        options.ssh_password = password;
    }
    // Comes after the argument checks because it changes the server: the setup runs once the
    // command line has proved complete, except for --out, which is looked up at the end.
    options.token = first_token(options.port);

    // The hint 1 tells asio that a single thread runs this context, which is true because
    // measure() calls run() on the current thread.
    asio::io_context context(1);
    auto const figures = measure(context, bench::run_once(options));
    std::ofstream(arguments.at("out")) << figures.dump(2) << "\n";
    return 0;
}

// Fills the options for run_peer and follows the same path as run(), but with no token: a peer is
// addressed by port alone. The process id and tmux directory let run_peer read the CPU time and
// memory of the right processes.
int peer(int argc, char** argv)
{
    auto arguments = named_arguments(argc, argv);
    auto number = [&](std::string const& name, long long fallback) {
        return arguments.contains(name) ? std::stoll(arguments[name]) : fallback;
    };
    bench::PeerOptions options;
    auto const kind = arguments.at("kind");
    // Checked by name before the mapping below, where anything but "ttyd" would otherwise count as
    // ttyd with tmux.
    if (kind != "ttyd" && kind != "ttyd-tmux") throw std::runtime_error("unknown peer " + kind);
    options.peer = kind == "ttyd" ? bench::Peer::ttyd : bench::Peer::ttyd_tmux;
    options.port = static_cast<int>(number("port", 0));
    options.pid = static_cast<int>(number("pid", 0));
    options.tmux_dir = arguments.at("tmux-dir");
    options.work_dir = arguments.at("work");
    options.output_bytes = number("output-mb", 30) * 1'000'000;
    options.samples = static_cast<int>(number("samples", 400));
    // run_peer uses the burst and resize counts for ttyd-tmux only. With ttyd alone those figures
    // are absent from the file, and the summary shows "-" for them.
    options.burst_terminals = static_cast<int>(number("burst", 200));
    options.resize_frames = static_cast<int>(number("resize-frames", 200));
    // ttyd listens once it has started: wait for its port.
    asio::io_context context(1);
    // The same limits as in first_token: a try every 50 ms, given up after about 15 seconds. Each
    // try has its own socket, so leaving the loop body closes it, including the one that
    // connected.
    for (int attempt = 0;; ++attempt) {
        tcp::socket socket(context);
        boost::system::error_code ec;
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(options.port)),
                       ec);
        if (!ec) break;
        if (attempt > 300) throw std::runtime_error("ttyd does not listen on port " + std::to_string(options.port));
        std::this_thread::sleep_for(50ms);
    }
    // The context that served the blocking connects can be used here, since none of them ran or
    // stopped its loop.
    auto const figures = measure(context, bench::run_peer(options));
    std::ofstream(arguments.at("out")) << figures.dump(2) << "\n";
    return 0;
}

// Same sequence as run(): options, token, measurement, file. The data directory takes the place of
// the work directory, and the cycle counts and time limit go to bench::soak unchanged.
int soak(int argc, char** argv)
{
    auto arguments = named_arguments(argc, argv);
    auto number = [&](std::string const& name, long long fallback) {
        return arguments.contains(name) ? std::stoll(arguments[name]) : fallback;
    };
    bench::SoakOptions options;
    options.port = static_cast<int>(number("port", 0));
    options.server_pid = static_cast<int>(number("server-pid", 0));
    options.server_tmux_dir = arguments.at("server-tmux-dir");
    options.data_dir = arguments.at("data");
    options.cycles = static_cast<int>(number("cycles", 5000));
    options.parallel = static_cast<int>(number("parallel", 4));
    options.concurrent = static_cast<int>(number("concurrent", 50));
    options.time_limit = std::chrono::seconds(number("max-seconds", 1800));
    options.token = first_token(options.port);

    asio::io_context context(1);
    // The qualifier matters: bench::soak is the coroutine that measures, while a plain soak would
    // name this function.
    auto const figures = measure(context, bench::soak(options));
    std::ofstream(arguments.at("out")) << figures.dump(2) << "\n";
    return 0;
}

// Two fresh servers, one plain and one with TLS, measured in turns (bench/tls.sh).
int compare_tls(int argc, char** argv)
{
    auto arguments = named_arguments(argc, argv);
    auto number = [&](std::string const& name, long long fallback) {
        return arguments.contains(name) ? std::stoll(arguments[name]) : fallback;
    };
    // The samples and output size are set on `plain` alone; bench::compare_tls copies them to
    // `secure`, so both servers get the same load.
    bench::RunOptions plain, secure;
    plain.port = static_cast<int>(number("plain-port", 0));
    secure.port = static_cast<int>(number("tls-port", 0));
    // The TLS context is made from the given certificate and used twice: for the setup call below
    // and for the terminal sockets of the measurement. `plain` leaves its own at the default.
    secure.tls = bench::trusting_only(arguments.at("certificate"));
    plain.samples = static_cast<int>(number("samples", 400));
    plain.output_bytes = number("output-mb", 30) * 1'000'000;
    // Each server is set up separately and hands out its own token, so the two must not be
    // swapped.
    plain.token = first_token(plain.port);
    secure.token = first_token(secure.port, secure.tls);
    auto const rounds = static_cast<int>(number("rounds", 3));
    auto const reattaches = static_cast<int>(number("reattaches", 10));

    asio::io_context context(1);
    auto const figures = measure(context, bench::compare_tls(plain, secure, rounds, reattaches));
    std::ofstream(arguments.at("out")) << figures.dump(2) << "\n";

    // Joins the rounds of one figure, for example "1.912, 2.004, 1.958". `figures` is const, where
    // operator[] on a missing key is undefined behaviour, so the name must be one that
    // bench::compare_tls has written.
    auto runs = [&](std::string const& name) {
        std::string text;
        for (auto const& value : figures[name]) {
            char formatted[32];
            std::snprintf(formatted, sizeof formatted, "%.3f", value.get<double>());
            text += (text.empty() ? "" : ", ") + std::string(formatted);
        }
        return text;
    };
    std::printf("Median of %d rounds, plain and TLS in turns (every round in brackets)\n\n", rounds);
    for (char const* figure : {"echo_bash_p50_ms", "output_mb_per_s", "reattach_first_output_ms"}) {
        for (char const* transport : {"plain", "tls"}) {
            // Builds the key as compare_tls writes it: "output_mb_per_s" and "tls" give
            // "output_mb_per_s_tls" for the median and, with "_runs", the array of rounds.
            std::string const name = std::string(figure) + "_" + transport;
            std::printf("  %-36s %10.3f  [%s]\n", name.c_str(), figures[name].get<double>(),
                        runs(name + "_runs").c_str());
        }
    }
    // Lower is better: 2.1 ms over TLS against 2.0 ms plain gives 1.05, which meets the limit of
    // 1.1.
    double const echo_ratio =
        figures["echo_bash_p50_ms_tls"].get<double>() / figures["echo_bash_p50_ms_plain"].get<double>();
    // Higher is better: 180 MB/s over TLS against 200 MB/s plain gives 90 %, above the 80 % asked
    // for.
    double const throughput_share =
        100 * figures["output_mb_per_s_tls"].get<double>() / figures["output_mb_per_s_plain"].get<double>();
    // Judged as an absolute time, not against plain. Each round gives the median of its reattached
    // sockets, timed until a history frame or the first output arrives, and this is the median of
    // the rounds.
    double const first_output = figures["reattach_first_output_ms_tls"].get<double>();
    std::printf("\nTargets (load average %.2f at start, %.2f at end)\n\n", figures["load_average_start"].get<double>(),
                figures["load_average_end"].get<double>());
    std::printf("  %-44s %8.2f x   %s\n", "echo p50 over WSS <= 1.1 x plain", echo_ratio,
                echo_ratio <= 1.1 ? "met" : "MISSED");
    // The label is an argument, so its % stands as it is; in the format string itself the sign
    // must be doubled.
    std::printf("  %-44s %8.1f %%   %s\n", "throughput over TLS >= 80 % of plain", throughput_share,
                throughput_share >= 80 ? "met" : "MISSED");
    std::printf("  %-44s %8.1f ms  %s\n", "TLS connect to first output <= 50 ms", first_output,
                first_output <= 50 ? "met" : "MISSED");
    // A missed target is a printed verdict and not a failure: the exit status is 0 either way.
    return 0;
}

// ------------------------------------------------------------------ summary of the runs

struct Row {
    char const* label;
    // Key of the figure in a run's JSON. It must match what run_once writes, because a wrong key
    // raises no error: summarize() just finds no value under it.
    char const* figure;
    char const* unit;
};

// The table is printed in this order. The SSH figures exist only in runs made with an SSH port;
// for other runs the brackets show 0.000.
Row const rows[] = {
    {"echo p50, bash's own echo", "echo_bash_p50_ms", "ms"},
    {"echo p99, bash's own echo", "echo_bash_p99_ms", "ms"},
    {"echo p50, stty raw -echo; cat", "echo_raw_p50_ms", "ms"},
    {"echo p99, stty raw -echo; cat", "echo_raw_p99_ms", "ms"},
    {"echo p50, bash through SSH", "echo_ssh_bash_p50_ms", "ms"},
    {"echo p99, bash through SSH", "echo_ssh_bash_p99_ms", "ms"},
    {"tmux send-keys round trip p50", "tmux_round_trip_p50_ms", "ms"},
    {"tmux send-keys round trip p99", "tmux_round_trip_p99_ms", "ms"},
    {"tmux send-keys round trip p50, to bash", "tmux_round_trip_bash_p50_ms", "ms"},
    {"tmux send-keys round trip p99, to bash", "tmux_round_trip_bash_p99_ms", "ms"},
    {"tmux send-keys round trip p50, to bash via ssh", "tmux_round_trip_ssh_p50_ms", "ms"},
    {"output throughput through Pelmora", "output_mb_per_s", "MB/s"},
    {"tmux pipe-pane throughput", "tmux_pipe_mb_per_s", "MB/s"},
    {"server-tree CPU for the output", "output_server_cpu_s", "s"},
    {"server-tree CPU while printing", "output_server_cpu_pct", "% core"},
    {"tmux server CPU for the output (Pelmora)", "output_tmux_cpu_s", "s"},
    {"tmux server CPU for the output (tmux alone)", "tmux_pipe_cpu_s", "s"},
    {"idle CPU, no terminal (server tree)", "idle_cpu_no_terminal_pct", "% core"},
    {"idle CPU per terminal (server tree)", "idle_cpu_per_terminal_pct", "% core"},
    {"idle CPU per terminal (tmux server tree)", "idle_tmux_cpu_per_terminal_pct", "% core"},
    {"server RSS, 0 terminals", "rss_idle_kb", "kB"},
    {"server-tree RSS, 0 terminals", "rss_tree_idle_kb", "kB"},
    {"server RSS, open terminals", "rss_terminals_kb", "kB"},
    {"server-tree RSS, open terminals", "rss_tree_terminals_kb", "kB"},
    {"server RSS after closing them", "rss_after_close_kb", "kB"},
    {"open socket to session_id", "open_to_session_id_ms", "ms"},
    {"open socket to first output byte", "open_to_first_output_ms", "ms"},
    {"opens without a first output byte", "opens_without_first_output", ""},
    {"machine load average at start", "load_average_start", ""},
    {"machine load average at end", "load_average_end", ""},
};

// The terminal path beside the peers: Pelmora, ttyd in front of tmux, ttyd alone, each the
// median of the runs with every run in brackets, and Pelmora's ratio to ttyd+tmux.
void print_peer_table(std::vector<Json> const& pelmora, std::vector<Json> const& with_tmux,
                      std::vector<Json> const& alone)
{
    struct PeerRow {
        char const* label;
        char const* figure;  // a run without it shows "-"
        double scale;        // the figure's value times this (per 30 MB: by the flood's size)
        // Decides on which side of 1.0 a ratio counts as "(behind)".
        bool lower_is_better;
        // Off for the lost bytes and the terminals without output, which are shown as plain values
        // with "-" in the ratio column.
        bool has_ratio = true;
    };
    // A marker and not a factor: cell() replaces it with a scale worked out for each run. Real
    // scales are positive, so -1 cannot be mistaken for one.
    constexpr double per_30_mb = -1;
    // The throughput row uses the rate worked out from the bytes the command prints, not from
    // those that arrived. A peer that drops output can therefore look fast, which is why the lost
    // share stands right below it.
    PeerRow const peer_rows[] = {
        {"echo p50, cat (ms)", "echo_raw_p50_ms", 1, true},
        {"echo p50, bash (ms)", "echo_bash_p50_ms", 1, true},
        {"server-tree CPU per 30 MB (s)", "output_server_cpu_s", per_30_mb, true},
        {"30 MB throughput (MB/s)", "output_rate_mb_per_s", 1, false},
        {"  bytes lost on the way (%)", "output_lost_pct", 1, true, false},
        {"200 terminals opened at once (s)", "burst_open_s", 1, true},
        {"  of them without a first output byte", "burst_without_output", 1, true, false},
        {"resize frame, server tree (ms CPU)", "resize_server_cpu_ms", 1, true},
        {"resize frame, tmux server (ms CPU)", "resize_tmux_cpu_ms", 1, true},
        {"server RSS after the bench (MB)", "rss_after_bench_kb", 1.0 / 1024, true},
        {"  of it the server's own (RssAnon, MB)", "rss_anon_after_bench_kb", 1.0 / 1024, true},
    };
    // Gives the median and the text of all runs. The text "-" means that no run had the figure;
    // the median is then not to be used, and both show() and the ratio test the text first.
    auto const cell = [](std::vector<Json> const& runs, PeerRow const& row) {
        std::vector<double> values;
        std::string all;
        for (auto const& run : runs) {
            if (!run.contains(row.figure)) continue;
            // Brings CPU time to a 30 MB flood: 3 s for 60,000,000 bytes is multiplied by 0.5 and
            // shown as 1.50. A run that does not name its flood size is taken as 30 MB and stays
            // unscaled.
            double const scale = row.scale == per_30_mb ? 30e6 / run.value("output_command_bytes", 30e6) : row.scale;
            values.push_back(run[row.figure].get<double>() * scale);
            char formatted[32];
            std::snprintf(formatted, sizeof formatted, "%.2f", values.back());
            all += (all.empty() ? "" : ", ") + std::string(formatted);
        }
        return std::pair{bench::median(values), values.empty() ? std::string("-") : all};
    };
    std::printf("\nThe terminal path beside the peers (same runs; median [every run])\n\n");
    std::printf("  %-36s %-26s %-26s %-26s %s\n", "figure", "Pelmora", "ttyd+tmux", "ttyd", "Pelmora/ttyd+tmux");
    for (auto const& row : peer_rows) {
        auto const show = [](std::pair<double, std::string> const& figure) {
            if (figure.second == "-") return std::string("-");
            char text[160];
            // Gives text such as "2.10 [2.05, 2.10, 2.40]". snprintf cuts a longer list to fit the
            // buffer, so many runs shorten the cell but cannot overrun it.
            std::snprintf(text, sizeof text, "%.2f [%s]", figure.first, figure.second.c_str());
            return std::string(text);
        };
        auto const ours = cell(pelmora, row);
        auto const tmux_peer = cell(with_tmux, row);
        auto const bare = cell(alone, row);
        std::string ratio = "-";
        // No ratio without a ttyd+tmux figure, nor when its median is 0, as CPU time can be for a
        // very small load: the division would have no meaning.
        if (row.has_ratio && tmux_peer.second != "-" && tmux_peer.first > 0) {
            char text[32];
            double const value = ours.first / tmux_peer.first;
            // For echo times 1.2 ms against 1.5 ms gives 0.80, which is fine. For throughput 90
            // against 100 MB/s gives 0.90, which is marked "(behind)". Exactly 1.0 is not behind.
            bool const met = row.lower_is_better ? value <= 1.0 : value >= 1.0;
            std::snprintf(text, sizeof text, "%.2f x %s", value, met ? "" : "(behind)");
            ratio = text;
        }
        std::printf("  %-36s %-26s %-26s %-26s %s\n", row.label, show(ours).c_str(), show(tmux_peer).c_str(),
                    show(bare).c_str(), ratio.c_str());
    }
}

// The peers' figures of a run, beside its file; none when the run measured no peer.
std::vector<Json> peer_runs(std::vector<std::string> const& run_files, std::string const& name)
{
    std::vector<Json> runs;
    for (auto const& file : run_files) {
        // For "out/1/run.json" this is "out/1/ttyd.json". Run files that share a directory load
        // the same peer file once each.
        auto const path = std::filesystem::path(file).parent_path() / name;
        std::ifstream in(path);
        // A file that cannot be opened is skipped, but one that is there and holds broken JSON
        // throws and ends the summary.
        if (in) runs.push_back(Json::parse(in));
    }
    return runs;
}

// Reads the run files into memory, then prints four parts from them: all figures, ratios to tmux,
// targets and, if peer files are found, the comparison with ttyd. The runs are only read, so the
// parts do not affect each other.
int summarize(int argc, char** argv)
{
    std::vector<Json> runs;
    for (int i = 2; i < argc; ++i) {
        // Unlike a peer file, a run file named on the command line must exist: parsing a stream
        // that failed to open throws.
        std::ifstream in(argv[i]);
        runs.push_back(Json::parse(in));
    }
    if (runs.empty()) throw std::runtime_error("no run files given");
    // Runs without the figure are left out of the median, so they do not pull it towards 0.
    auto median_of = [&](std::string const& figure) {
        std::vector<double> values;
        for (auto const& run : runs)
            if (run.contains(figure)) values.push_back(run[figure].get<double>());
        return bench::median(values);
    };
    // Here a run without the figure is printed as 0.000, so the position in the brackets still
    // tells which file a value came from.
    auto values_of = [&](std::string const& figure) {
        std::string text;
        for (auto const& run : runs) {
            char value[32];
            std::snprintf(value, sizeof value, "%.3f", run.value(figure, 0.0));
            text += (text.empty() ? "" : ", ") + std::string(value);
        }
        return text;
    };

    std::printf("Median of %zu runs (every run in brackets)\n\n", runs.size());
    for (auto const& row : rows)
        std::printf("  %-44s %10.3f %-7s [%s]\n", row.label, median_of(row.figure), row.unit,
                    values_of(row.figure).c_str());

    double const echo_raw = median_of("echo_raw_p50_ms");
    double const echo_bash = median_of("echo_bash_p50_ms");
    double const round_trip = median_of("tmux_round_trip_p50_ms");
    double const round_trip_bash = median_of("tmux_round_trip_bash_p50_ms");
    // A ratio of two medians, not the median of the runs' ratios: 80 MB/s against 100 MB/s gives
    // 0.8, printed as 80.0 %.
    double const throughput_ratio = median_of("output_mb_per_s") / median_of("tmux_pipe_mb_per_s");
    std::printf("\nRatios to tmux alone (same runs)\n\n");
    std::printf("  %-44s %10.2f x\n", "echo p50 (cat) / send-keys round trip p50", echo_raw / round_trip);
    std::printf("  %-44s %10.2f x\n", "echo p50 (bash) / send-keys round trip p50", echo_bash / round_trip);
    std::printf("  %-44s %10.2f x\n", "echo p50 (bash) / round trip to bash p50", echo_bash / round_trip_bash);
    std::printf("  %-44s %10.1f %%\n", "throughput / pipe-pane throughput", 100 * throughput_ratio);
    double const echo_ssh = median_of("echo_ssh_bash_p50_ms");
    // The SSH ratios divide by and depend on figures that a run without an SSH port does not have.
    if (echo_ssh > 0) {
        std::printf("  %-44s %10.2f x\n", "echo p50 SSH (bash) / local (bash)", echo_ssh / echo_bash);
        // The same step from local to SSH without the server in between. Set beside the ratio
        // above, it tells how much of the SSH delay is there with tmux alone.
        std::printf("  %-44s %10.2f x\n", "round trip via ssh / to bash (tmux alone)",
                    median_of("tmux_round_trip_ssh_p50_ms") / round_trip_bash);
        std::printf("  %-44s %10.2f x\n", "echo p50 SSH / round trip via ssh",
                    echo_ssh / median_of("tmux_round_trip_ssh_p50_ms"));
    }

    struct Target {
        char const* label;
        double value;
        double limit;
        // True when the value must reach the limit, false when it must not exceed it.
        bool at_least;
    };
    // The run files hold kB, the target is in MB: 15360 kB gives 15.0, which still meets it.
    double const idle_rss_mb = median_of("rss_idle_kb") / 1024;
    // The labels repeat the limits as text, so a changed limit needs its label changed too.
    // Without an SSH figure the SSH row gets the value 0, which is within its limit.
    Target const targets[] = {
        {"echo p50 (cat) <= 2 ms", echo_raw, 2, false},
        {"echo p50 (bash) <= 2 ms", echo_bash, 2, false},
        {"echo p50 (bash) <= 1.5 x send-keys round trip", echo_bash / round_trip, 1.5, false},
        {"echo p50 (bash) <= 1.5 x round trip to bash", echo_bash / round_trip_bash, 1.5, false},
        {"echo p50 SSH <= 1.5 x local (bash)", echo_ssh > 0 ? echo_ssh / echo_bash : 0, 1.5, false},
        {"open to first output p50 <= 150 ms", median_of("open_to_first_output_ms"), 150, false},
        {"echo p99 (cat) <= 6 ms", median_of("echo_raw_p99_ms"), 6, false},
        {"echo p99 (bash) <= 6 ms", median_of("echo_bash_p99_ms"), 6, false},
        {"idle CPU per terminal <= 0.05 % core", median_of("idle_cpu_per_terminal_pct"), 0.05, false},
        {"throughput >= 80 % of pipe-pane", 100 * throughput_ratio, 80, true},
        {"server RSS idle <= 15 MB", idle_rss_mb, 15, false},
    };
    std::printf("\nTargets\n\n");
    for (auto const& target : targets) {
        // The limit itself counts as met in both directions.
        bool met = target.at_least ? target.value >= target.limit : target.value <= target.limit;
        std::printf("  %-44s %10.3f   %s\n", target.label, target.value, met ? "met" : "MISSED");
    }

    // argv + 2 is within bounds because the check for empty runs above has already ruled out a
    // call without files.
    std::vector<std::string> files(argv + 2, argv + argc);
    auto const with_tmux = peer_runs(files, "ttyd_tmux.json");
    auto const alone = peer_runs(files, "ttyd.json");
    // One kind of peer is enough for the table; the column of the other then shows "-".
    if (!with_tmux.empty() || !alone.empty()) print_peer_table(runs, with_tmux, alone);
    return 0;
}

}  // namespace

// Picks the mode and turns its outcome into the exit status: 0 for a finished mode, 1 for an
// exception from anywhere below, 2 for an unknown or absent mode. The modes report errors by
// throwing, so this is the one place that prints them.
int main(int argc, char** argv)
{
    try {
        std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "free-port") {
            // The port is the sole text on standard output, so a script can capture it directly;
            // errors and usage go to standard error.
            std::cout << free_port() << std::endl;
            return 0;
        }
        if (mode == "run") return run(argc, argv);
        if (mode == "summarize") return summarize(argc, argv);
        if (mode == "peer") return peer(argc, argv);
        if (mode == "soak") return soak(argc, argv);
        if (mode == "tls") return compare_tls(argc, argv);
        std::cerr << "usage: pelmora_bench free-port | run --port P --server-pid PID --server-tmux-dir DIR "
                     "--work DIR --out FILE | peer --kind ttyd|ttyd-tmux --port P --pid PID --tmux-dir DIR "
                     "--work DIR --out FILE | peer --kind ttyd|ttyd-tmux --port P --pid PID --tmux-dir DIR --work DIR "
                     "--out FILE | summarize RUN.json... | soak --port P --server-pid PID "
                     "--server-tmux-dir DIR --data DIR --out FILE | tls --plain-port P --tls-port P "
                     "--certificate PEM --out FILE\n";
        return 2;
    } catch (std::exception const& e) {
        std::cerr << "pelmora_bench: " << e.what() << std::endl;
        return 1;
    }
}
