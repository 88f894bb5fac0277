// The terminal socket grammar, both directions, shared by the local, resume and remote
// sockets. Parsing is pure so that it is tested without sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace terminal_message {

// From the browser.
struct Resize {
    int columns;
    int rows;
};
struct MalformedResize {
    std::string reason;
};
struct CloseTerminal { };
// "flow:pause" / "flow:resume": the page's emulator is behind (or has caught up), so the
// server holds this socket's output stream (or goes on with it). Any other "flow:" text
// is ignored.
struct HoldOutput {
    bool hold;
};
// "flow:ack:N": the page has received N bytes of output on this socket so far. A page that
// confirms what it received is sent at most a window of unconfirmed output, so that little
// is ever on its way when an interrupt makes the rest of a flood pointless.
struct AcknowledgeOutput {
    std::uint64_t bytes;
};
struct UnknownFlow {
    std::string text;
};
struct Typed {
    std::string text;
};

using ClientMessage =
    std::variant<Resize, MalformedResize, CloseTerminal, HoldOutput, AcknowledgeOutput, UnknownFlow, Typed>;

// A text frame: "resize:" first, then "flow:", then exactly "close_terminal"; anything else
// is typed.
ClientMessage parse_text(std::string_view text);

// Typed text that holds Ctrl+C, Ctrl+\ or Ctrl+Z: keys whose signal makes a terminal
// discard the output it has not shown yet.
bool interrupts_output(std::string_view typed);

// Largest size accepted in a resize; larger values are malformed. A window of 10000x10000
// cost tmux gigabytes of grid and the next resume a history frame of tens of megabytes; no
// screen shows more than this.
inline constexpr int max_columns = 1000;
inline constexpr int max_rows = 500;

// To the browser.
inline constexpr std::string_view session_exited = "session_exited";
inline constexpr std::string_view close_request = "close_terminal";
inline constexpr std::string_view connect_prefix = "connect:";
inline constexpr std::string_view flow_prefix = "flow:";
std::string session_id(std::string_view tmux_name);  // "session_id:NAME"
// The pane's size as another page of the session set it: a page that is used again takes
// the size back when its own differs.
std::string pane_size(int columns, int rows);         // "pane_size:COLS,ROWS"
std::string ssh_disconnected(std::string_view when);  // "ssh_disconnected:TIME"
// A server seen for the first time: the page shows its key and asks the user to trust it.
// `key_json` is {"host", "port", "name", "type", "fingerprint"}.
std::string host_key_unknown(std::string_view key_json);  // "host_key_unknown:JSON"

// The "restore_history:" frame text for a captured history, or empty when the capture
// is empty: trailing line feeds removed, every other line feed sent as CR LF.
std::string history_payload(std::string_view captured);

// Where tmux has the pane's cursor: column and row on its screen, and the screen's height.
struct Cursor {
    int column;
    int row;
    int height;
};
// The modes a program set in the pane, which a page that only replays the screen lacks.
struct PaneModes {
    bool alternate_screen = false;
    bool cursor_visible = true;
    bool cursor_keys = false;  // DECCKM
    bool keypad = false;       // DECKPAM
    bool wrap = true;
    bool mouse_standard = false, mouse_button = false, mouse_any = false, mouse_sgr = false, mouse_utf8 = false;
    bool bracketed_paste = false;
};
// The escapes that put a fresh terminal into `modes` (only those that differ from a fresh
// terminal's).
std::string mode_escapes(PaneModes const& modes);
// Whether the last bracketed-paste switch in `output` turned it on (false without one).
bool bracketed_paste_on(std::string_view output);
// The escapes that move the cursor from the end of `history_payload(captured)` to where
// tmux has it (the capture ends with the screen's rows, so the cursor's line is counted
// from the end). Without them the shell's next echo lands after the last printed character,
// not where the shell thinks its cursor is.
std::string cursor_placement(std::string_view captured, Cursor cursor);
std::string restore_history(std::string_view payload);  // "restore_history:" + payload
// Shown in the terminal while its output cannot be written for a full disk.
constexpr std::string_view disk_full_notice = "\r\n\x1b[33m[输出已暂停: 磁盘已满，腾出空间后继续]\x1b[0m\r\n";
// `text` without its CSI escape sequences (colours and the like): the text a line shows.
std::string without_escapes(std::string_view text);

}  // namespace terminal_message
