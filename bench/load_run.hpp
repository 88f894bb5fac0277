// One benchmark run against a running Pelmora server: memory and idle CPU with no terminal,
// keystroke echo latency (bash's own echo, and `cat` behind `stty raw -echo`; bash's echo
// through an SSH terminal too), output
// throughput with the CPU it costs, idle CPU and memory with several open terminals, the
// time from opening a socket to its first output byte; then tmux's own limits.
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "terminal_client.hpp"

namespace bench {

struct RunOptions {
    int port = 0;
    TlsContext tls;  // set: the server speaks HTTPS and WSS
    std::string token;
    int server_pid = 0;
    std::filesystem::path server_tmux_dir;  // TMUX_TMPDIR the server was started with
    std::filesystem::path work_dir;         // scratch space of this run
    long long output_bytes = 30'000'000;
    int samples = 400;  // keystrokes per latency figure
    int idle_terminals = 10;
    std::chrono::seconds idle_time{30};
    std::chrono::seconds baseline_time{5};  // idle CPU with no terminal
    int ssh_port = 0;                       // an OpenSSH server on 127.0.0.1; 0: no SSH figures
    std::string ssh_user;
    std::string ssh_password;
    int burst_terminals = 200;  // opened at once
    int resize_frames = 100;
};

// The peers measured beside Pelmora: ttyd running bash itself, and ttyd in front of tmux
// (`tmux new -A -s NAME`, NAME from the socket's "arg" parameter).
enum class Peer { ttyd, ttyd_tmux };

struct PeerOptions {
    Peer peer = Peer::ttyd;
    int port = 0;
    int pid = 0;                     // of ttyd
    std::filesystem::path tmux_dir;  // TMUX_TMPDIR of the peer's tmux server (ttyd_tmux)
    std::filesystem::path work_dir;  // the peer's tmux server pid goes to tmux_server.pid here
    long long output_bytes = 30'000'000;
    int samples = 400;
    int burst_terminals = 200;  // ttyd_tmux only
    int resize_frames = 100;    // ttyd_tmux only
};

// The terminal-path figures of a peer, named as Pelmora's.
boost::asio::awaitable<nlohmann::ordered_json> run_peer(PeerOptions options);

// Figures of the run, one member per figure (see README.md for the names).
boost::asio::awaitable<nlohmann::ordered_json> run_once(RunOptions options);

// The same server software once with plain HTTP and once with TLS, measured in turns
// (`rounds` times): bash echo, output throughput, and reattaching a socket to a running
// terminal until its first output byte. `plain` and `secure` carry each server's port,
// token and (for `secure`) TLS context; samples and output size come from `plain`.
boost::asio::awaitable<nlohmann::ordered_json> compare_tls(RunOptions plain, RunOptions secure, int rounds,
                                                           int reattaches);

}  // namespace bench
