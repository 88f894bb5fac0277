#include "terminals/terminal_message.hpp"

#include <algorithm>
#include <charconv>

#include "common/text.hpp"

namespace terminal_message {

namespace {

// One integer with optional blanks around it, as the browser writes it.
bool parse_number(std::string_view text, int& value)
{
    auto trimmed = common::trim(text);
    if (trimmed.empty()) return false;
    auto const* begin = trimmed.data();
    auto const* end = trimmed.data() + trimmed.size();
    // from_chars accepts a minus sign but no plus sign, so a leading plus is skipped here.
    if (*begin == '+') ++begin;
    auto [stop, error] = std::from_chars(begin, end, value);
    // The whole text must be used up: "80x" stops early and fails, and a number too large for int
    // comes back as an error.
    return error == std::errc() && stop == end;
}

}  // namespace

ClientMessage parse_text(std::string_view text)
{
    if (text.starts_with("resize:")) {
        auto rest = text.substr(7);
        auto comma = rest.find(',');
        if (comma == std::string_view::npos || rest.find(',', comma + 1) != std::string_view::npos)
            return MalformedResize{"expected two values separated by one comma: '" + std::string(rest) + "'"};
        int columns = 0, rows = 0;
        if (!parse_number(rest.substr(0, comma), columns) || !parse_number(rest.substr(comma + 1), rows))
            return MalformedResize{"invalid literal for int(): '" + std::string(rest) + "'"};
        if (columns < 1 || rows < 1 || columns > max_columns || rows > max_rows)
            return MalformedResize{"size out of range: " + std::to_string(columns) + "x" + std::to_string(rows) +
                                   " (at most " + std::to_string(max_columns) + "x" + std::to_string(max_rows) + ")"};
        return Resize{columns, rows};
    }
    if (text.starts_with(flow_prefix)) {
        auto const what = text.substr(flow_prefix.size());
        if (what == "pause") return HoldOutput{true};
        if (what == "resume") return HoldOutput{false};
        if (what.starts_with("ack:")) {
            auto const digits = what.substr(4);
            std::uint64_t bytes = 0;
            auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
            if (!digits.empty() && error == std::errc() && stop == digits.data() + digits.size())
                return AcknowledgeOutput{bytes};
        }
        return UnknownFlow{std::string(text)};
    }
    if (text == close_request) return CloseTerminal{};
    return Typed{std::string(text)};
}

bool interrupts_output(std::string_view typed) { return typed.find_first_of("\x03\x1c\x1a") != std::string_view::npos; }

std::string session_id(std::string_view tmux_name) { return "session_id:" + std::string(tmux_name); }
std::string pane_size(int columns, int rows)
{
    return "pane_size:" + std::to_string(columns) + "," + std::to_string(rows);
}
std::string ssh_disconnected(std::string_view when) { return "ssh_disconnected:" + std::string(when); }

std::string host_key_unknown(std::string_view key_json) { return "host_key_unknown:" + std::string(key_json); }

std::string history_payload(std::string_view captured)
{
    while (!captured.empty() && captured.back() == '\n') captured.remove_suffix(1);
    std::string payload;
    // Each line feed grows by one byte; the extra fortieth is an estimate that saves
    // reallocations, not a limit.
    payload.reserve(captured.size() + captured.size() / 40);
    for (char c : captured) {
        // A bare line feed moves a terminal down without returning to the first column, so the
        // lines would come out as a staircase.
        if (c == '\n') payload += "\r\n";
        else payload += c;
    }
    return payload;
}

std::string mode_escapes(PaneModes const& modes)
{
    // Wrap and the visible cursor are on in a fresh terminal, so these two are tested for being
    // off. alternate_screen yields nothing here, because TerminalPane writes that switch in the
    // middle of its payload.
    std::string escapes;
    if (modes.cursor_keys) escapes += "\x1b[?1h";
    if (modes.keypad) escapes += "\x1b=";
    if (!modes.wrap) escapes += "\x1b[?7l";
    if (modes.mouse_standard) escapes += "\x1b[?1000h";
    if (modes.mouse_button) escapes += "\x1b[?1002h";
    if (modes.mouse_any) escapes += "\x1b[?1003h";
    if (modes.mouse_utf8) escapes += "\x1b[?1005h";
    if (modes.mouse_sgr) escapes += "\x1b[?1006h";
    if (modes.bracketed_paste) escapes += "\x1b[?2004h";
    if (!modes.cursor_visible) escapes += "\x1b[?25l";
    return escapes;
}

bool bracketed_paste_on(std::string_view output)
{
    auto const on = output.rfind("\x1b[?2004h");
    auto const off = output.rfind("\x1b[?2004l");
    if (on == std::string_view::npos) return false;
    return off == std::string_view::npos || on > off;
}

std::string without_escapes(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops "\x1b[31m" from "\x1b[31mok" and leaves "ok". Escapes that do not start with ESC
        // and '[' stay in the text.
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            // Parameters and intermediates, then one final byte in @..~.
            i += 2;
            while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
            // i stands on the final byte, which the loop's own ++i steps over; a sequence cut off
            // by the end of the text ends the loop.
            continue;
        }
        shown += text[i];
    }
    return shown;
}

std::string cursor_placement(std::string_view captured, Cursor cursor)
{
    // Counted before trimming, because blank rows at the bottom of the screen are part of its
    // height. A last line without a line feed counts too.
    auto const lines = static_cast<long>(std::count(captured.begin(), captured.end(), '\n')) +
        (captured.empty() || captured.back() == '\n' ? 0 : 1);
    auto trimmed = captured;
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.remove_suffix(1);
    // The line the payload ends on (an empty payload leaves the cursor on the first line).
    auto const last = static_cast<long>(std::count(trimmed.begin(), trimmed.end(), '\n'));
    auto const target = std::max(0L, lines - cursor.height + cursor.row);

    std::string escapes;
    if (target > last) {
        // Line feeds scroll at the bottom of the page's screen, where a cursor-down escape would
        // stop.
        for (long i = last; i < target; ++i) escapes += "\r\n";
    } else if (target < last) {
        escapes += "\x1b[" + std::to_string(last - target) + "A";
    }
    // The column is absolute, so it holds whatever the vertical move did; tmux counts from 0, the
    // escape from 1.
    escapes += "\x1b[" + std::to_string(cursor.column + 1) + "G";
    return escapes;
}

std::string restore_history(std::string_view payload) { return "restore_history:" + std::string(payload); }

}  // namespace terminal_message
