#include "programs/tmux_commands.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace tmux {

namespace {

using namespace std::chrono_literals;

// Built by appending: GCC 12 at -O3 misjudges `"=" + string` (a false -Wstringop-overflow).
std::string session_target(std::string_view name) { return std::string("=").append(name); }
// The colon ends the session part, so a caller can append window and pane: "a" gives "=a:", and
// with "0.0" added "=a:0.0".
std::string pane_target(std::string_view name) { return std::string("=").append(name).append(":"); }

Command call(std::vector<std::string> arguments, std::chrono::milliseconds timeout = 10s, Route route = Route::process)
{
    return Command{std::move(arguments), timeout, std::nullopt, route, false, {}};
}

// The mark makes TmuxControl::run connect first, which starts the server through the watch
// session. start_watch_session runs its own command directly as a process, so the mark causes no
// loop there.
Command creating(Command command)
{
    command.creates_session = true;
    return command;
}

constexpr auto control = Route::control;

// A new session's name, which tmux expands as a format: only one the service made.
std::string new_session_name(std::string_view name)
{
    if (!is_session_name(name)) throw std::invalid_argument("tmux 会话名称无效 (只能由服务生成)");
    return std::string(name);
}

// "#" and "%" doubled: tmux expands the argument as a format ("##" stands for "#") and
// then through strftime ("%%" for "%").
std::string format_literal(std::string_view text)
{
    std::string literal;
    for (char c : text) {
        if (c == '#' || c == '%') literal += c;
        literal += c;
    }
    return literal;
}

// An argument as a tmux process must get it: a final ";" would end the command there,
// "\;" is a ";" of the argument.
std::string process_argument(std::string argument)
{
    if (!argument.ends_with(';')) return argument;
    argument.pop_back();
    return argument.append("\\;");
}

}  // namespace

bool is_session_name(std::string_view name)
{
    auto const is_alphanumeric = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (name.empty() || name.size() > 128 || !is_alphanumeric(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return is_alphanumeric(c) || c == '_' || c == '-'; });
}

programs::ProgramCall Command::as_process(bool in_own_scope) const
{
    programs::ProgramCall process{{"tmux"}, timeout, working_directory, std::nullopt};
    if (in_own_scope) {
        // systemd-run moves itself into a new transient scope and then runs tmux, whose
        // server forks from it and so stays in that scope.
        process.argv = {
            "systemd-run", "--scope", "--quiet", "--collect", "--description=Pelmora tmux server and shells",
            "--",          "tmux"};
    }
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        bool const separates = std::find(separators.begin(), separators.end(), i) != separators.end();
        process.argv.push_back(separates ? arguments[i] : process_argument(arguments[i]));
    }
    return process;
}

bool systemd_is_running()
{
    std::error_code ec;
    // With the error_code overload a missing or unreadable path gives false instead of an
    // exception.
    return std::filesystem::is_directory("/run/systemd/system", ec);
}

Command then(Command first, Command const& second)
{
    auto const offset = first.arguments.size() + 1;
    first.separators.push_back(first.arguments.size());
    first.arguments.push_back(";");
    for (auto const separator : second.separators) first.separators.push_back(offset + separator);
    first.arguments.insert(first.arguments.end(), second.arguments.begin(), second.arguments.end());
    return first;
}

// A missing session is an answer, not an error to report: session_exists turns the non-zero exit
// status into false.
Command has_session(std::string_view name, std::chrono::milliseconds timeout)
{
    return call({"has-session", "-t", session_target(name)}, timeout, control);
}

// With -l tmux types a word such as "Enter" as letters instead of pressing that key. The text must
// stay the last argument, because TmuxControl::run logs its size when it drops the input.
Command send_keys_literally(std::string_view name, std::string_view text)
{
    // "--" ends the options: text such as "-la" is typed, not parsed as flags.
    return call({"send-keys", "-t", pane_target(name), "-l", "--", std::string(text)}, 10s, Route::control_only);
}

// A living pane with no noted death gives "0:::", so a reader must accept empty fields.
Command pane_death(std::string_view name)
{
    return call({"display-message", "-p", "-t", pane_target(name) + "0.0",
                 "#{pane_dead}:#{pane_dead_status}:#{pane_dead_time}:#{@died_noticed}"},
                10s, Route::control);
}

// Without a scope flag an option whose name starts with "@" is set on the session; a second call
// overwrites the first time.
Command note_death(std::string_view name, std::int64_t when)
{
    return call({"set-option", "-t", pane_target(name), "@died_noticed", std::to_string(when)}, 10s, Route::control);
}

// A pane whose process exited with 3 gives "1:3"; a living one gives "0:".
Command pane_status(std::string_view name)
{
    return call({"display-message", "-p", "-t", pane_target(name) + "0.0", "#{pane_dead}:#{pane_dead_status}"}, 10s,
                control);
}

Command pane_pid(std::string_view name)
{
    return call({"display-message", "-p", "-t", pane_target(name) + "0.0", "#{pane_pid}"}, 10s, control);
}

Command pane_current_path(std::string_view name)
{
    return call({"display-message", "-p", "-t", pane_target(name) + "0.0", "#{pane_current_path}"}, 10s, control);
}

Command cursor_position(std::string_view name)
{
    constexpr char const* cursor_and_modes =
        "#{cursor_x} #{cursor_y} #{pane_height} #{alternate_on} #{cursor_flag} #{keypad_cursor_flag} "
        "#{keypad_flag} #{wrap_flag} #{mouse_standard_flag} #{mouse_button_flag} #{mouse_any_flag} "
        "#{mouse_sgr_flag} #{mouse_utf8_flag}";
    return call({"display-message", "-p", "-t", pane_target(name) + "0.0", cursor_and_modes}, 10s, control);
}

Command capture_scrollback(std::string_view name)
{
    return call({"capture-pane", "-t", pane_target(name), "-p", "-S", "-", "-E", "-1", "-e", "-J"});
}

// tmux reports an error for -a when the pane has no alternate screen.
Command capture_saved_screen(std::string_view name)
{
    return call({"capture-pane", "-t", pane_target(name), "-p", "-a", "-e", "-J"});
}

// Without -J each wrapped row stays a line of its own, so lines match the screen rows.
Command capture_visible(std::string_view name) { return call({"capture-pane", "-t", pane_target(name), "-p", "-e"}); }

Command list_session_names() { return call({"list-sessions", "-F", "#{session_name}"}, 10s, control); }

Command list_pane_processes()
{
    return call({"list-panes", "-a", "-F", "#{session_name} #{pane_pid} #{pid}"}, 10s, control);
}

Command session_activity(std::string_view name)
{
    return call({"display-message", "-p", "-t", pane_target(name), "#{session_activity} #{window_activity}"}, 10s,
                control);
}

namespace {

// "new-session -d -s NAME -x 80 -y 24 [-e KEY=VALUE...] su [-w KEY,...] [-l] USER": the
// variables are set for su, and su keeps them for the shell when it clears the rest.
Command new_su_session(std::string_view name, Environment const& environment, std::vector<std::string> su)
{
    std::vector<std::string> arguments{"new-session", "-d", "-s", new_session_name(name), "-x", "80", "-y", "24"};
    std::string kept;
    for (auto const& [key, value] : environment) {
        arguments.insert(arguments.end(), {"-e", fmt::format("{}={}", key, value)});
        kept.append(kept.empty() ? "" : ",").append(key);
    }
    arguments.push_back("su");
    if (!kept.empty()) su.insert(su.begin(), {"-w", kept});
    arguments.insert(arguments.end(), su.begin(), su.end());
    return creating(call(std::move(arguments)));
}

}  // namespace

Command new_login_session(std::string_view name, std::string_view user, Environment const& environment)
{
    return new_su_session(name, environment, {"-l", std::string(user)});
}

Command new_session_in(std::string_view name, std::string_view user, std::string_view shell_command,
                       Environment const& environment)
{
    return new_su_session(name, environment, {std::string(user), "-c", std::string(shell_command)});
}

Command new_bash_session(std::string_view name, std::string_view shell_command)
{
    return creating(call({"new-session", "-d", "-s", new_session_name(name), "-x", "80", "-y", "24", "bash", "-c",
                          std::string(shell_command)}));
}

// This reaches processes started in the session later, not the one already running.
Command set_environment(std::string_view name, std::string_view key, std::string_view value)
{
    return call({"set-environment", "-t", session_target(name), std::string(key), std::string(value)});
}

// The pane then outlives its process, so pane_status and pane_death can still read the exit
// status.
Command set_remain_on_exit(std::string_view name)
{
    // A window option: the target must name the session's window ("=NAME:").
    return call({"set-option", "-t", pane_target(name), "remain-on-exit", "on"});
}

Command pipe_pane(std::string_view name, std::string_view shell_command)
{
    return call({"pipe-pane", "-t", pane_target(name), format_literal(shell_command)});
}

Command with_pipe_pane(Command create, std::string_view name, std::string_view shell_command)
{
    return then(std::move(create), pipe_pane(name, shell_command));
}

Command resize_window(std::string_view name, int columns, int rows)
{
    // Frequent while a page is being resized: a line on the control connection each.
    return call({"resize-window", "-t", pane_target(name), "-x", std::to_string(columns), "-y", std::to_string(rows)},
                5s, control);
}

// With no -E the capture runs on through the visible screen, unlike capture_scrollback.
Command capture_history(std::string_view name)
{
    return call({"capture-pane", "-t", pane_target(name), "-p", "-S", "-", "-e", "-J"});
}

Command capture_screen(std::string_view name) { return call({"capture-pane", "-t", pane_target(name), "-p"}); }

Command kill_session(std::string_view name, std::chrono::milliseconds timeout)
{
    return call({"kill-session", "-t", session_target(name)}, timeout);
}

Command new_watch_session(std::string_view name)
{
    // A pane that does nothing and never ends; it only gives the control client a home.
    return creating(
        call({"new-session", "-d", "-s", new_session_name(name), "-x", "10", "-y", "5", "sleep", "infinity"}));
}

// Unlike Command::arguments, this vector includes the program name, since spawn_with_pipes takes
// it whole.
std::vector<std::string> control_client_argv(std::string_view session)
{
    return {"tmux", "-C", "attach-session", "-t", session_target(session)};
}

// Words are joined without quoting, so the text cannot be split back into arguments.
std::string command_text(Command const& command)
{
    std::string text = "tmux";
    for (auto const& word : command.arguments) text.append(" ").append(word);
    return text;
}

}  // namespace tmux
