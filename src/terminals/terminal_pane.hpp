// TerminalPane: the tmux side of one terminal, local or remote. It knows the tmux session
// by name and the output file that the pane's pipe appends to, and offers what the
// browser's frames and the session's owners do to it: type, resize, capture the history,
// end it. Loop thread only; tmux commands go over the control connection.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/json_file.hpp"
#include "programs/tmux_control.hpp"
#include "terminals/terminal_message.hpp"

namespace spdlog {
class logger;
}

namespace terminals {

struct TerminalSize {
    int cols = 80;
    int rows = 24;
    common::Json to_json() const;
};

class TerminalPane {
public:
    // `log` is the logger of the terminal's kind.
    TerminalPane(programs::TmuxControl& tmux, std::string tmux_name, spdlog::logger& log);

    std::string const& tmux_name() const { return tmux_name_; }
    std::filesystem::path const& output_file() const { return output_file_; }
    TerminalSize size() const { return size_; }
    programs::TmuxControl& tmux() const { return tmux_; }
    spdlog::logger& log() const { return log_; }

    boost::asio::awaitable<bool> exists();
    // Runs a tmux command; throws when it could not run or timed out.
    boost::asio::awaitable<programs::ProgramResult> run(tmux::Command const& command);

    // Creates the empty private output file (0600, no link followed), so that the reader can
    // watch it before the pipe writes; throws on failure.
    void create_output_file() const;
    // `create` with the pane's pipe into the output file started by the same tmux call, so
    // that not even the first prompt can be missed.
    tmux::Command with_output_pipe(tmux::Command create) const;

    // Typed text, in pieces of about 8 KiB split at UTF-8 boundaries; failures are logged.
    boost::asio::awaitable<void> type(std::string text);
    // True when tmux took the size.
    boost::asio::awaitable<bool> resize(int rows, int cols);
    // The pane's history as tmux prints it; empty when the session is gone or on failure.
    boost::asio::awaitable<std::string> capture_history();
    // The "restore_history:" frame of the history, or nullopt when there is none; with
    // `captured`, also the history as tmux printed it.
    boost::asio::awaitable<std::optional<std::string>> history_frame(std::string* captured = nullptr);
    // Where in the output file the stream goes on after a history captured while the file
    // grew from `before` to its size now: just after the capture's last line where the file
    // shows it ended (else after the line before it), else at `before` (output is repeated
    // rather than lost).
    std::uint64_t offset_after_history(std::string const& captured, std::uint64_t before) const;
    // For a page that resumes the session: the history frame, and where in the output file
    // its stream goes on (from where the file ended at the capture: output of a busy pane is
    // neither repeated after the history nor lost).
    struct Resumption {
        std::optional<std::string> frame;
        std::uint64_t offset = 0;
    };
    boost::asio::awaitable<Resumption> history_for_resume();

    // Ends the session with every process in it, and removes the output file.
    boost::asio::awaitable<void> end();

private:
    struct ScreenState {
        terminal_message::Cursor cursor;
        terminal_message::PaneModes modes;
    };
    // Where tmux has the cursor and which modes the pane is in, or nullopt when it cannot say.
    boost::asio::awaitable<std::optional<ScreenState>> screen_state();
    boost::asio::awaitable<std::string> alternate_screen_payload(terminal_message::Cursor cursor);
    // The last `bytes` of the output file.
    std::string output_tail(std::size_t bytes) const;

    programs::TmuxControl& tmux_;
    std::string tmux_name_;
    std::filesystem::path output_file_;
    spdlog::logger& log_;
    TerminalSize size_;
};

}  // namespace terminals
