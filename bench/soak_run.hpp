// The soak: thousands of open -> type -> close cycles of local terminals, then many
// terminals open at once, against a running server. Samples the server's memory, open
// descriptors, tmux sessions and output files along the way; they should stay flat.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace bench {

struct SoakOptions {
    int port = 0;
    std::string token;
    int server_pid = 0;
    std::filesystem::path server_tmux_dir;  // TMUX_TMPDIR the server was started with
    std::filesystem::path data_dir;         // the server's data directory (outputs/)
    int cycles = 5000;
    int parallel = 4;                       // cycles running at the same time
    int concurrent = 50;                    // terminals open at once in the second phase
    std::chrono::seconds time_limit{1800};  // the cycles stop early when this has passed
};

// Figures of the soak: the samples in order, and the counts of cycles done and failed.
boost::asio::awaitable<nlohmann::ordered_json> soak(SoakOptions options);

}  // namespace bench
