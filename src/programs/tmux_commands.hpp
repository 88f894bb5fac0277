// Every tmux invocation of the service, and nothing else: one function per command,
// each giving a tmux::Command (arguments, time limit, route). No other file spells
// "tmux". Targets name sessions exactly ("=NAME", or "=NAME:" where a pane is meant), so
// that pelmora_1 never matches pelmora_1a2b3c4d by prefix.
//
// No text from a request or a store may change what a command does. tmux expands formats
// ("#{...}", "#(shell command)") in a new session's name and in pipe-pane's command (and
// strftime's "%" in the latter), so session names are the service's own (checked here:
// is_session_name) and pipe-pane's command has "#" and "%" doubled; targets, typed text, environment values and the
// commands of new sessions are taken as they are. A tmux process reads an argument that ends in ";" as the end of a
// command, so as_process writes such an ending as "\;".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "programs/program_runner.hpp"

namespace tmux {

// How a command travels. Frequent questions go over the control connection, falling back
// to a tmux process while there is none; typed text goes over the connection only, never
// onto a command line that every local account can read in /proc; the rest (sessions that
// need their own working directory, rarer commands) runs as a tmux process.
enum class Route { control, control_only, process };

struct Command {
    std::vector<std::string> arguments;  // after "tmux"
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
    std::optional<std::filesystem::path> working_directory;
    Route route = Route::process;
    // new-session: starts the tmux server when none runs.
    bool creates_session = false;
    // Indexes in `arguments` of the ";" words that end one command and begin the next.
    std::vector<std::size_t> separators;

    // The command as a tmux process; `in_own_scope` runs it through systemd-run in a
    // transient scope unit, so that a server it starts (and every shell of that server)
    // lives outside the service's control group and `systemctl restart` leaves it running.
    programs::ProgramCall as_process(bool in_own_scope = false) const;
};

// Whether `name` may name a new session: 1 to 128 of [A-Za-z0-9_-], beginning with a
// letter or digit: the form of every name the service makes (pelmora_, remote_, forward_ + hex, pelmora-watch). The
// commands that create a session throw std::invalid_argument for any other.
bool is_session_name(std::string_view name);

// Whether systemd manages this machine (it is PID 1): the test of sd_booted(3).
bool systemd_is_running();

// `first` and then `second` in the same tmux call (";"), with the first one's route.
Command then(Command first, Command const& second);

// Frequent questions and input: these may travel over the control connection.
Command has_session(std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(10));
Command send_keys_literally(std::string_view name, std::string_view text);
Command pane_status(std::string_view name);  // "#{pane_dead}:#{pane_dead_status}" of pane 0.0
Command pane_pid(std::string_view name);     // "#{pane_pid}" of pane 0.0
// "#{pane_dead}:#{pane_dead_status}:#{pane_dead_time}:#{@died_noticed}" of pane 0.0 (times
// in seconds since the epoch, empty while the pane lives). tmux sometimes never learns the
// time of a death; the last field is then the one note_death left on the session.
Command pane_death(std::string_view name);
Command note_death(std::string_view name, std::int64_t when);
Command pane_current_path(std::string_view name);  // "#{pane_current_path}" of pane 0.0: the shell's folder
// "#{cursor_x} #{cursor_y} #{pane_height}" and the pane's modes (alternate screen, cursor
// shown, cursor keys, keypad, wrap, the mouse modes: 0 or 1 each) of pane 0.0.
Command cursor_position(std::string_view name);
Command list_session_names();
// "#{session_name} #{pane_pid} #{pid}" of every pane: its session, its process, the server's.
Command list_pane_processes();
// "#{session_activity} #{window_activity}": the last input and the last output, in seconds
// since the epoch.
Command session_activity(std::string_view name);
// Sets the window's size by hand ("window-size" becomes "manual"), whatever clients it has.
Command resize_window(std::string_view name, int columns, int rows);

// Rarer commands: a tmux client process each.
// Environment variables a new session's first process starts with.
using Environment = std::vector<std::pair<std::string, std::string>>;
// A shell of `user` (`su`); `environment` reaches the shell, also through the reset of `su -l`.
Command new_login_session(std::string_view name, std::string_view user, Environment const& environment = {});
Command new_session_in(std::string_view name, std::string_view user, std::string_view shell_command,
                       Environment const& environment = {});
Command new_bash_session(std::string_view name, std::string_view shell_command);
Command set_environment(std::string_view name, std::string_view key, std::string_view value);
Command set_remain_on_exit(std::string_view name);
Command pipe_pane(std::string_view name, std::string_view shell_command);
// `create` followed, in the same tmux call, by pipe-pane of the new session: tmux runs both
// before it reads the new pane, so not even the shell's first prompt escapes the pipe.
Command with_pipe_pane(Command create, std::string_view name, std::string_view shell_command);
Command capture_history(std::string_view name);  // whole history, escapes, joined lines
Command capture_screen(std::string_view name);   // the visible screen only
// In the alternate screen: the history above the screen, the normal screen that the
// alternate one hides, and the alternate screen itself, each with escapes.
Command capture_scrollback(std::string_view name);
Command capture_saved_screen(std::string_view name);
Command capture_visible(std::string_view name);
Command kill_session(std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The control-mode client the service keeps open, attached to its own hidden session.
// Creating that session is the one way the service starts the tmux server.
Command new_watch_session(std::string_view name);
std::vector<std::string> control_client_argv(std::string_view session);

// Text of the argument vector as log lines show a command.
std::string command_text(Command const& command);

}  // namespace tmux
