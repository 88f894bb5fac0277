// The real pelmora binary for integration tests: started with a temporary data directory,
// a temporary install directory holding small templates and an assets folder, its own tmux
// server (TMUX_TMPDIR) and a free port; stopped with SIGTERM. Includes a small HTTP client
// and a WebSocket client that speak to it over real sockets.
//
//   test_support::Service service;                        // running and answering
//   auto answer = service.http(http::Verb::get, "/api/auth/check");
//   auto socket = service.open_socket("/ws/terminal/demo?token=" + token);
//   socket->wait_for_text([](auto& t) { return t.starts_with("session_id:"); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/verb.hpp>

#include "common/json_file.hpp"

namespace test_support {

using namespace std::chrono_literals;

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
    common::Json json() const { return common::Json::parse(body); }
    // A header's value by its lower-case name, or "<absent>".
    std::string header(std::string const& name) const
    {
        auto found = headers.find(name);
        return found == headers.end() ? std::string("<absent>") : found->second;
    }
};

struct SocketFrame {
    bool text = true;
    std::string data;
};

class SocketClient {
public:
    SocketClient(std::string host, int port, std::string target);  // throws on refusal
    ~SocketClient();

    void send_text(std::string text);
    void send_binary(std::string bytes);
    void close();
    bool closed() const;

    // The next frame, or nullopt after `timeout` (or when closed with nothing queued).
    std::optional<SocketFrame> receive(std::chrono::milliseconds timeout = 10s);
    // Frames until a text frame satisfies `accept` (returned); throws on time-out.
    std::string wait_for_text(std::function<bool(std::string const&)> accept, std::chrono::milliseconds timeout = 10s);
    // Binary output gathered until it contains `marker`; throws on time-out. Text frames
    // met on the way are kept in `texts`.
    std::string wait_for_output(std::string const& marker, std::chrono::milliseconds timeout = 10s);
    std::vector<std::string> texts;  // text frames seen by the wait helpers
    std::string output;              // binary bytes seen by the wait helpers

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Status of a refused upgrade (e.g. 403), or 101 when accepted.
unsigned upgrade_status(int port, std::string const& target);

struct ServiceOptions {
    std::map<std::string, std::string> environment;  // extra or overriding variables; "" leaves one out
    std::optional<std::filesystem::path> data_dir;   // reuse a data directory
    bool wait_until_ready = true;
    // A command that runs the binary (its path follows as the last argument) and must end
    // by exec'ing it, e.g. {"unshare", "-m", ...}: the process id stays the service's.
    std::vector<std::string> launcher{};
};

class Service {
public:
    explicit Service(ServiceOptions options = {});
    ~Service();
    Service(Service const&) = delete;
    Service& operator=(Service const&) = delete;

    int port() const { return port_; }
    int pid() const { return pid_; }
    std::filesystem::path const& data_dir() const { return data_dir_; }
    std::filesystem::path const& install_dir() const { return install_dir_; }
    std::string log_text() const;     // <data>/pelmora.log
    std::string stderr_text() const;  // what the process wrote to standard error
    std::string stdout_text() const;

    HttpAnswer http(boost::beast::http::verb method, std::string const& target, std::string const& body = {},
                    std::vector<std::pair<std::string, std::string>> const& headers = {});
    std::unique_ptr<SocketClient> open_socket(std::string const& target);

    // A valid token: sets the administrator password on first use, else logs in.
    std::string token();
    static constexpr char const* password = "pelmora-admin";
    // {"Authorization", "Bearer <token>"}
    std::vector<std::pair<std::string, std::string>> bearer();

    // Runs tmux against this service's tmux server (none while TMUX_TMPDIR is left out);
    // gives exit status and output.
    std::pair<int, std::string> tmux(std::vector<std::string> arguments) const;
    std::map<std::string, std::string> const& environment() const { return environment_; }

    // SIGTERM and wait for the exit; returns the exit status (also done by the destructor).
    int stop();
    // SIGKILL, as a crash or power loss ends it: no shutdown hook runs.
    void kill_hard();
    bool running() const { return pid_ > 0; }
    // Waits until the log file contains `text`; false after the time-out.
    bool wait_for_log(std::string const& text, std::chrono::milliseconds timeout = 10s) const;

private:
    std::filesystem::path root_;
    std::filesystem::path data_dir_;
    std::filesystem::path install_dir_;
    std::map<std::string, std::string> environment_;
    int port_ = 0;
    int pid_ = -1;
};

// Sends `request` as raw bytes on a new connection to 127.0.0.1:`port` and gives what
// comes back until the peer closes, `until` appears, or the time-out passes. `source` is
// the loopback address the connection comes from (any of 127.0.0.0/8).
std::string raw_exchange(int port, std::string const& request, std::string const& until = "\r\n\r\n",
                         std::chrono::milliseconds timeout = 10s, std::string const& source = "127.0.0.1");

// A connected TCP socket to 127.0.0.1:`port` from the loopback address `source`; -1 when
// the connection fails.
int connect_from(std::string const& source, int port);

// Waits until `condition` holds, checking every 20 ms; false after the time-out.
bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds timeout = 10s);

// A temporary folder removed at destruction.
struct TemporaryFolder {
    TemporaryFolder();
    ~TemporaryFolder();
    std::filesystem::path path;
};

// A small tmpfs mounted at a new folder for as long as it lives (tests run as root; where
// mounting is not allowed, `mounted` is false and the test skips).
struct SmallDisk {
    explicit SmallDisk(std::string const& size = "3m");
    ~SmallDisk();
    SmallDisk(SmallDisk const&) = delete;
    SmallDisk& operator=(SmallDisk const&) = delete;

    // Fills the disk up to its last byte with files named "filler*"; `make_room` removes them.
    void fill() const;
    void make_room() const;

    TemporaryFolder folder;
    bool mounted = false;
};

}  // namespace test_support
