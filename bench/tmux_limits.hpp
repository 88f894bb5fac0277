// tmux's own limits on this machine, measured without Pelmora: a private tmux server, a
// session with a quick shell whose pane is piped to a file (as Pelmora pipes its panes),
// and a control-mode client that types. Gives the pipe-pane throughput of the same output
// the benchmark prints through Pelmora, and the round trip from a send-keys line on the
// control connection to the byte written back by `cat` appearing in the piped file. As in
// the server, the control client is attached to a session of its own, not to the pane's.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace bench {

struct TmuxLimitOptions {
    std::filesystem::path tmux_dir;     // TMUX_TMPDIR of the private server
    std::filesystem::path output_file;  // where the pane is piped
    long long output_bytes = 30'000'000;
    int samples = 400;
    // An OpenSSH server on 127.0.0.1 for the round trip through ssh; 0: none.
    int ssh_port = 0;
    std::string ssh_user;
    std::string ssh_password;
};

struct TmuxLimits {
    double pipe_seconds = 0;
    double pipe_bytes = 0;
    double pipe_tmux_cpu_seconds = 0;        // the tmux server and what runs below it
    std::vector<double> round_trip_ms;       // to `cat` behind `stty raw -echo`
    std::vector<double> round_trip_bash_ms;  // to bash's readline, which echoes it
    std::vector<double> round_trip_ssh_ms;   // to bash's readline behind ssh in the pane
};

// Points this process's tmux commands at the tmux server of `tmux_dir` (TMUX_TMPDIR) and
// returns that server's process id, found through one of its sessions.
int tmux_server_pid(std::filesystem::path const& tmux_dir, std::string const& session);

// Starts and, at the end, stops the private tmux server (by its process id).
boost::asio::awaitable<TmuxLimits> measure_tmux_limits(TmuxLimitOptions const& options);

}  // namespace bench
