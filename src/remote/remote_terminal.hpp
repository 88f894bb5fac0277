// RemoteTerminal: an SSH session to another host, run by `sshpass` and `ssh` (or `ssh` with
// a private key file for a key login) as the local account of the shells, inside a
// tmux session on the NAS ("remote_<id>") and streamed to one browser socket. The session
// id comes from the connection configuration, so connecting again with the same
// configuration re-attaches to the running tmux session. Its read loop is the remote
// monitor (ssh_monitor.cpp): it keeps streaming and watching the SSH client after the
// browser has left, kills the session when the user ended SSH with status 0, and records
// any other SSH death in the session store. Loop thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_file.hpp"
#include "remote/jump_hosts.hpp"
#include "remote/remote_config_store.hpp"
#include "remote/ssh_target.hpp"
#include "terminals/terminal_attachment.hpp"
#include "terminals/terminal_pane.hpp"
#include "terminals/terminal_sessions.hpp"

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
    std::optional<int> exit_code;  // dead: the status once tmux knows it
    std::string problem;           // malformed: why
    bool wrong_parts = false;      // malformed: not exactly two parts
};
PaneReading read_pane_status(std::string_view output);

// The remote session id of a configuration: its `id` when that is a non-empty run of
// ASCII letters, digits, "_" and "-", else "temp_" and 8 hex digits of the MD5 of
// "{username}@{host}:{port}". Throws when username, host or port is missing.
std::string remote_session_id(Json const& config);

// The user message for a port, host or username that must not be used, or nullopt.
std::optional<std::string> target_refusal(TargetReading const& reading, Json const& config);
std::optional<std::string> invalid_target_message(Json const& config);

// The user message for a failed connect, by the failure's text (first matching row).
std::string connect_error_message(std::string_view failure, std::string_view host, std::string_view port);

// The text of the SSH death kept in a record, read as local time and written for the
// browser as "%Y-%m-%d %H:%M:%S"; throws when it does not parse.
std::string disconnect_notice_time(std::string_view recorded);

class RemoteTerminal : public terminals::Terminal,
                       public terminals::PaneWatch,
                       public std::enable_shared_from_this<RemoteTerminal> {
public:
    static constexpr std::chrono::seconds SSH_CHECK_INTERVAL{30};

    // The terminal of the configuration's identity (remote_session_id), whose record
    // changes go through `table`; jump hosts and stored keys come from `store`. Throws when
    // a configuration without id lacks username, host or port.
    RemoteTerminal(terminals::TerminalSessions& table, SSHConfigManager& store, Json config);

    // Re-attaches `socket` to the tmux session of this identity, or starts SSH in a new one.
    // Never throws: false leaves the user message in error_message().
    boost::asio::awaitable<bool> connect(std::shared_ptr<http::WebSocket> socket);
    // The browser has left: the monitor goes on without it, unless another socket has
    // adopted the session meanwhile.
    boost::asio::awaitable<void> leave(std::shared_ptr<http::WebSocket> const& socket) override
    {
        attachment_.release(socket);
        co_return;
    }
    // Stops the monitor and removes the temporary files; the tmux session stays.
    boost::asio::awaitable<void> detach() override;

    sessions::TerminalKind kind() const override { return sessions::TerminalKind::remote; }
    terminals::TerminalPane& pane() override { return pane_; }
    terminals::TerminalPane const& pane() const { return pane_; }
    terminals::TerminalAttachment& attachment() override { return attachment_; }
    // Whether its monitor runs; a later connection to the session adopts this terminal
    // instead of starting a second monitor.
    bool monitoring() const override { return attachment_.running(); }
    Json live_entry() const override;

    Json const& config() const { return config_; }
    std::string const& created_at() const { return created_at_; }
    std::optional<std::string> const& error_message() const { return error_message_; }
    // Set instead of a plain failure when the server's host key is not known yet: the key
    // the page shows the user ({"host", "port", "name", "type", "fingerprint"}).
    std::optional<Json> const& unknown_host_key() const { return unknown_host_key_; }

    // The monitor's checks beside the output (ssh_monitor.cpp).
    boost::asio::awaitable<bool> after_pass(bool got_output) override;
    std::optional<std::chrono::steady_clock::time_point> next_check() const override;
    void loop_ended() override { remove_temporary_files(); }

private:
    boost::asio::awaitable<void> attach(std::shared_ptr<http::WebSocket> socket);
    boost::asio::awaitable<void> start_ssh(std::shared_ptr<http::WebSocket> socket);
    void write_temporary_files();
    boost::asio::awaitable<void> wait_for_ssh();
    // Fails the connect when SSH ended during the wait (wrong password, refused, ...).
    boost::asio::awaitable<void> refuse_dead_pane();
    // Fails the connect before anything is started when nobody has trusted the server's
    // host key yet (unknown_host_key() then holds it).
    boost::asio::awaitable<void> refuse_unknown_host();
    // What ssh logged when a login failed ("Permission denied (publickey).", also while ssh
    // is still ending; any message when the pane is dead), or nullopt.
    std::optional<std::string> logged_login_failure(bool pane_alive) const;
    // Deletes the password or key file once it has served; a failure waits for the cleanup.
    void remove_secret_file();
    void remove_temporary_files();

    boost::asio::awaitable<SshStatus> check_ssh_alive();
    // The exit code of the pane's process when tmux has not reaped it yet.
    boost::asio::awaitable<std::optional<int>> unreaped_pane_exit_code();
    void record_ssh_disconnect();
    boost::asio::awaitable<void> handle_ssh_death(SshStatus status);

    terminals::TerminalSessions& table_;
    SSHConfigManager& store_;
    terminals::TerminalPane pane_;
    terminals::TerminalAttachment attachment_;
    Json config_;
    SshTarget target_;  // read from config_ by connect()
    std::string created_at_;
    std::optional<std::string> error_message_;
    std::optional<Json> unknown_host_key_;
    std::optional<std::filesystem::path> ssh_config_file_;
    // The password file that sshpass reads, or the private key file of a key login.
    std::optional<std::filesystem::path> ssh_secret_file_;
    bool secret_removal_failed_ = false;
    // Where ssh writes its messages.
    std::optional<std::filesystem::path> ssh_log_file_;
    // ssh's own copy of the known hosts (it runs as another account than the service).
    std::optional<std::filesystem::path> known_hosts_copy_;
    // The jump hosts' files; their password or key files go with the target's secret.
    JumpFiles jump_files_;

    // The monitor's schedule: the pane is asked after output for a short while (SSH ends
    // shortly after the last bytes of a session the user closed), and every
    // SSH_CHECK_INTERVAL.
    using Clock = std::chrono::steady_clock;
    Clock::time_point last_check_{};
    Clock::time_point last_periodic_check_{};
    std::optional<Clock::time_point> watch_until_;
};

// The logger of remote terminals, "pelmora.remote".
spdlog::logger& remote_log();

}  // namespace remote
