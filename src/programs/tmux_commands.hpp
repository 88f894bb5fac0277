// Every tmux invocation of the service, and nothing else: one function per command,
// each giving a ProgramCall (argument vector, time limit, transport). No other file spells
// "tmux". Targets name sessions exactly ("=NAME", or "=NAME:" where a pane is meant), so
// that pelmora_1 never matches pelmora_1a2b3c4d by prefix.
#pragma once

#include <string>
#include <string_view>

#include "programs/program_runner.hpp"

namespace tmux {

using programs::ProgramCall;

// Frequent questions and input: these may travel over the control connection.
ProgramCall has_session(std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(10));
ProgramCall send_keys_literally(std::string_view name, std::string_view text);
ProgramCall pane_status(std::string_view name);       // "#{pane_dead}:#{pane_dead_status}" of pane 0.0
ProgramCall pane_pid(std::string_view name);          // "#{pane_pid}" of pane 0.0
ProgramCall list_session_names();
// "#{session_activity} #{window_activity}": the last input and the last output, in seconds
// since the epoch.
ProgramCall session_activity(std::string_view name);

// Rarer commands: a tmux client process each.
ProgramCall new_login_session(std::string_view name, std::string_view user);
ProgramCall new_session_in(std::string_view name, std::string_view user, std::string_view shell_command);
ProgramCall new_bash_session(std::string_view name, std::string_view shell_command);
ProgramCall set_environment(std::string_view name, std::string_view key, std::string_view value);
ProgramCall set_remain_on_exit(std::string_view name);
ProgramCall pipe_pane(std::string_view name, std::string_view shell_command);
// `create` followed, in the same tmux call, by pipe-pane of the new session: tmux runs both
// before it reads the new pane, so not even the shell's first prompt escapes the pipe.
ProgramCall with_pipe_pane(ProgramCall create, std::string_view name, std::string_view shell_command);
ProgramCall resize_window(std::string_view name, int columns, int rows);
ProgramCall capture_history(std::string_view name);   // whole history, escapes, joined lines
ProgramCall capture_screen(std::string_view name);    // the visible screen only
ProgramCall kill_session(std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The control-mode client the service keeps open, attached to its own hidden session.
ProgramCall new_watch_session(std::string_view name);
std::vector<std::string> control_client_argv(std::string_view session);

// Text of the argument vector as log lines show a command.
std::string command_text(ProgramCall const& call);

}  // namespace tmux
