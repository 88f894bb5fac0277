// TmuxRemoteManager: an SSH session to another host, run by `sshpass` and `ssh` inside a
// tmux session on the NAS ("remote_<id>") and streamed to one browser socket. The session
// id comes from the connection configuration, so connecting again with the same
// configuration re-attaches to the running tmux session. Its read task is the remote
// monitor (ssh_monitor.cpp): it keeps streaming and watching the SSH client after the
// browser has left, kills the session when the user ended SSH with status 0, and records
// any other SSH death in the session store. Loop thread only, like its base.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_file.hpp"
#include "terminals/local_terminal.hpp"

namespace terminals {
class OutputTail;
}

namespace remote {

using common::Json;

// What the pane of the SSH client tells about it.
struct SshStatus {
    bool alive = false;
    int exit_code = -1;      // the pane's exit status, -1 when not readable
    bool user_exit = false;  // the pane is dead with status 0
};

// One reading of "#{pane_dead}:#{pane_dead_status}" (already stripped of white space).
struct PaneReading {
    enum class Kind { alive, dead, malformed } kind = Kind::malformed;
    std::optional<int> exit_code;   // dead: the status once tmux knows it
    std::string problem;            // malformed: why
    bool wrong_parts = false;       // malformed: not exactly two parts
};
PaneReading read_pane_status(std::string_view output);

// A configuration member as text: strings as they are, other values as JSON text.
std::string member_text(Json const& config, char const* member);
// "{username}@{host}:{port}"; throws std::runtime_error naming a missing member.
std::string target_text(Json const& config);

// The remote session id of a configuration: its `id` when that is a non-empty run of
// ASCII letters, digits, "_" and "-", else "temp_" and 8 hex digits of the MD5 of
// "{username}@{host}:{port}". Throws when username, host or port is missing.
std::string remote_session_id(Json const& config);

// The user message for a port, host or username that must not be used, or nullopt.
std::optional<std::string> invalid_target_message(Json const& config);

// The user message for a failed connect, by the failure's text (first matching row).
std::string connect_error_message(std::string_view failure, std::string_view host, std::string_view port);

// The text of the SSH death kept in a record, read as local time and written for the
// browser as "%Y-%m-%d %H:%M:%S"; throws when it does not parse.
std::string disconnect_notice_time(std::string_view recorded);

class TmuxRemoteManager : public terminals::TmuxTerminalManager {
public:
    static constexpr std::chrono::seconds SSH_CHECK_INTERVAL{30};
    static constexpr std::chrono::milliseconds OUTPUT_READ_INTERVAL{100};

    // The session id: `session_id` when given, else the configuration's identity, else a
    // fresh one. Throws when a configuration without id lacks username, host or port.
    TmuxRemoteManager(programs::TmuxControl& tmux, std::optional<std::string> session_id = std::nullopt,
                      std::optional<Json> config = std::nullopt);

    std::optional<Json> config;
    std::optional<std::filesystem::path> ssh_config_file;
    std::optional<std::filesystem::path> ssh_pass_file;
    std::optional<std::string> error_message;

    // Re-attaches to the tmux session of this identity, or starts SSH in a new one. Never
    // throws: false leaves the user message in error_message.
    boost::asio::awaitable<bool> connect(Json configuration, std::shared_ptr<http::WebSocket> socket);
    // Throws "Tmux 会话 {name} 不存在" when the session does not exist.
    boost::asio::awaitable<void> attach_to_session(std::shared_ptr<http::WebSocket> socket) override;
    // Stops the monitor and removes the temporary files; the tmux session stays.
    boost::asio::awaitable<void> disconnect();
    boost::asio::awaitable<void> stop(bool kill_session = true) override;

    // "<TmuxRemoteManager session=NAME target=USER@HOST:PORT>", for diagnostics.
    std::string to_string() const;

    // Whether its monitor runs; a later connection to the session adopts this manager
    // instead of starting a second monitor.
    bool monitoring() const { return read_task_.running(); }
    // The browser has left: the monitor goes on without it, unless another socket has
    // adopted the session meanwhile.
    void release_socket(std::shared_ptr<http::WebSocket> const& socket);

protected:
    // The remote monitor (ssh_monitor.cpp).
    boost::asio::awaitable<void> _read_output_loop() override;

private:
    std::filesystem::path _create_ssh_config(Json const& configuration);
    boost::asio::awaitable<void> _create_remote_tmux_session(Json const& configuration);
    void _cleanup();

    boost::asio::awaitable<SshStatus> _check_ssh_alive();
    // The exit code of the pane's process when tmux has not reaped it yet.
    boost::asio::awaitable<std::optional<int>> unreaped_pane_exit_code();
    void _record_ssh_disconnect();

    // The monitor's steps.
    boost::asio::awaitable<void> handle_ssh_death(SshStatus status);
    boost::asio::awaitable<bool> send_output(terminals::OutputTail& tail);
    boost::asio::awaitable<void> notify_session_gone(terminals::OutputTail& tail);
    // Deletes the password file once it has served; a failure waits for _cleanup.
    void remove_password_file();
    // Fails the connect when SSH ended during the wait (wrong password, refused, ...).
    boost::asio::awaitable<void> refuse_dead_pane();

    // Sends to the browser while one is attached; false when none is or the send failed.
    boost::asio::awaitable<bool> send_to_browser(std::string text);

    bool password_removal_failed_ = false;
};

// The logger of remote terminals, "pelmora.remote".
spdlog::logger& remote_log();

}  // namespace remote
