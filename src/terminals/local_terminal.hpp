// TmuxTerminalManager: one tmux session carried over one WebSocket. The shell belongs to
// tmux, not to the connection: when the socket closes the manager only detaches, and a
// later connection attaches a new manager to the same session. Output reaches the
// browser by tailing the file that tmux's pipe appends to; input is typed into the pane.
// Loop thread only; tmux commands are awaited (control connection or worker pool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/background_task.hpp"
#include "common/json_file.hpp"
#include "http/websocket.hpp"
#include "programs/tmux_control.hpp"
#include "terminals/login_user.hpp"

namespace terminals {

class OutputTail;

struct TerminalSize {
    int cols = 80;
    int rows = 24;
    common::Json to_json() const;
};

class TmuxTerminalManager : public std::enable_shared_from_this<TmuxTerminalManager> {
public:
    TmuxTerminalManager(programs::TmuxControl& tmux, std::optional<std::string> session_id = std::nullopt);
    virtual ~TmuxTerminalManager() = default;

    std::string session_id;
    std::string tmux_session_name;
    std::filesystem::path output_file;
    std::uint64_t read_offset = 0;   // where the read task starts in the output file
    std::shared_ptr<http::WebSocket> websocket;
    std::optional<LoginUser> user_info;
    bool is_running = false;
    std::string created_at;
    TerminalSize last_size;

    // Creates the tmux session with a login shell of the administrator and starts
    // streaming. Throws (after logging) when a step fails.
    boost::asio::awaitable<void> start_terminal(std::shared_ptr<http::WebSocket> socket);
    boost::asio::awaitable<void> write_to_terminal(std::string data);
    boost::asio::awaitable<void> resize_terminal(int rows, int cols);
    boost::asio::awaitable<void> detach();
    virtual boost::asio::awaitable<void> stop(bool kill_session = true);
    // Throws "Tmux 会话 {name} 不存在" when the session does not exist.
    virtual boost::asio::awaitable<void> attach_to_session(std::shared_ptr<http::WebSocket> socket);
    boost::asio::awaitable<std::string> capture_history(int lines = 2000);
    // The history frame of a resume: the pane's whole history as the browser shows it.
    // False when the send failed.
    boost::asio::awaitable<bool> send_history(std::shared_ptr<http::WebSocket> const& socket);
    bool has_running_tasks() const { return false; }

protected:
    boost::asio::awaitable<void> _create_tmux_session(LoginUser const& login_user);
    boost::asio::awaitable<void> _setup_output_redirect();
    void create_output_file() const;
    std::string output_pipe_command() const;
    virtual boost::asio::awaitable<void> _read_output_loop();
    boost::asio::awaitable<bool> _session_exists();
    boost::asio::awaitable<programs::ProgramResult> _run_command(programs::ProgramCall call);

    // Runs the virtual read loop as the read task.
    void start_read_task();
    struct OutputSent {
        bool delivered = true;   // false: a send failed
        bool any = false;        // new output was read
    };
    // Sends what the file holds past the tail's offset. A tail that had to skip bytes
    // sends the pane's history instead, as a resume does.
    boost::asio::awaitable<OutputSent> send_new_output(OutputTail& tail, std::string_view failure_log);
    // Waits until the output file or the set of tmux sessions may have changed.
    boost::asio::awaitable<void> wait_for_activity(OutputTail& tail, std::uint64_t sessions_seen);
    // After the pane has ended: waits until its pipe has written its last bytes and closed
    // the file (bounded), so that they all go out before "session_exited".
    boost::asio::awaitable<void> let_pipe_settle(OutputTail& tail);


    spdlog::logger& log() const;
    virtual char const* logger_name() const { return "pelmora.tmux"; }

    programs::TmuxControl& tmux_;
    boost::asio::any_io_executor executor_;
    common::BackgroundTask read_task_;
    OutputTail* tail_ = nullptr;     // the read task's, while it runs
};

}  // namespace terminals
