#include "terminals/terminal_pane.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "common/file_descriptor.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "programs/tmux_commands.hpp"
#include "terminals/session_end.hpp"
#include "terminals/session_store.hpp"
#include "terminals/terminal_message.hpp"

namespace terminals {

using boost::asio::awaitable;

namespace {

// A count of 0 reads nothing and gives an empty string.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
};

// The bytes of `file` in the range that `pick` chooses from its current size; empty when
// the file cannot be read.
template <class PickRange> std::string read_part(std::filesystem::path const& file, PickRange pick)
{
    common::FileDescriptor descriptor{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat info { };
    if (!descriptor || ::fstat(descriptor.get(), &info) != 0) return {};
    // The size comes from the open descriptor, so the range and the read concern the same file
    // even if the path is replaced meanwhile.
    auto const range = pick(static_cast<std::uint64_t>(info.st_size));
    std::string bytes(range.count, '\0');
    auto const n = ::pread(descriptor.get(), bytes.data(), bytes.size(), static_cast<off_t>(range.start));
    // pread may deliver less than asked, or -1; the string shrinks to the bytes that really came.
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

constexpr std::size_t typed_chunk = 8 * 1024;
// Used for the log line alone; the capture command is not given this number.
constexpr int history_lines = 2000;

// Splits typed text into pieces of about `typed_chunk` bytes at UTF-8 boundaries.
std::vector<std::string> typed_pieces(std::string const& text)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        // The cut moves back while it would fall on a continuation byte (10xxxxxx). If a
        // three-byte character starts at offset 8191, the cut at 8192 moves to 8191 and the
        // character goes whole into the next piece.
        std::size_t end = std::min(text.size(), start + typed_chunk);
        while (end < text.size() && end > start && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        pieces.push_back(text.substr(start, end - start));
        start = end;
    }
    return pieces;
}

}  // namespace

// TerminalSessions passes this to the session store when it records a detached terminal.
common::Json TerminalSize::to_json() const
{
    common::Json size;
    size["cols"] = cols;
    size["rows"] = rows;
    return size;
}

// The path is built from the member, because the parameter has been moved from by then; tmux_name_
// must therefore stay declared before output_file_.
TerminalPane::TerminalPane(programs::TmuxControl& tmux, std::string tmux_name, spdlog::logger& log)
    : tmux_(tmux), tmux_name_(std::move(tmux_name)), output_file_(sessions::output_file_for(tmux_name_)), log_(log)
{
}

awaitable<bool> TerminalPane::exists() { co_return co_await tmux_.session_exists(tmux_name_); }

// A command that ran but exited with an error is returned, not thrown: callers to whom that
// matters check exit_status themselves.
awaitable<programs::ProgramResult> TerminalPane::run(tmux::Command const& command)
{
    auto result = co_await tmux_.run(command);
    if (!result.started || result.timed_out) throw std::runtime_error(result.failure_text());
    co_return result;
}

void TerminalPane::create_output_file() const
{
    // An error here is not examined: without the directory the open below fails and throws with
    // the reason.
    std::error_code ec;
    std::filesystem::create_directories(output_file_.parent_path(), ec);
    // It holds everything the pane shows (passwords typed at prompts too): private.
    common::FileDescriptor file{
        ::open(output_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600)};
    // The mode given to open counts for a new file alone and is cut by the umask, so it is set
    // again on the descriptor. A file that already exists keeps its contents, since nothing
    // truncates it.
    if (!file) throw std::runtime_error("无法创建输出文件 " + output_file_.string() + ": " + std::strerror(errno));
    ::fchmod(file.get(), 0600);
}

// The path reaches the inner sh as "$0", quoted once for the outer shell, so blanks or quotes in
// it cannot change the script.
tmux::Command TerminalPane::with_output_pipe(tmux::Command create) const
{
    // A cat that cannot write (a full disk) ends; the loop starts another a second later on
    // the same pipe, so the pane's output reaches the file again once there is room.
    return tmux::with_pipe_pane(std::move(create), tmux_name_,
                                "exec sh -c 'until cat >>\"$0\"; do sleep 1; done' " +
                                    common::shell_quote(output_file_.string()));
}

awaitable<void> TerminalPane::type(std::string text)
{
    try {
        bool const alive = co_await exists();
        if (!alive) {
            log_.warn("会话 {} 不存在，无法写入", tmux_name_);
            co_return;
        }
        // Each piece is awaited before the next is sent, which keeps the text in order within one
        // call. If a command throws midway, the earlier pieces have been typed and the rest is
        // dropped.
        for (auto& piece : typed_pieces(text)) co_await run(tmux::send_keys_literally(tmux_name_, piece));
    } catch (std::exception const& e) {
        log_.error("写入终端失败: {}", e.what());
    }
}

awaitable<bool> TerminalPane::resize(int rows, int cols)
{
    try {
        auto result = co_await run(tmux::resize_window(tmux_name_, cols, rows));
        if (result.exit_status == 0) {
            size_ = TerminalSize{cols, rows};
            log_.info("调整终端大小: {}x{}", cols, rows);
            co_return true;
        }
        log_.warn("调整终端大小失败: {}", result.err);
    } catch (std::exception const& e) {
        log_.error("调整终端大小失败: {}", e.what());
    }
    co_return false;
}

awaitable<std::string> TerminalPane::capture_history()
{
    log_.info("捕获会话历史记录: {}, 行数: {}", tmux_name_, history_lines);
    try {
        bool const alive = co_await exists();
        if (!alive) {
            log_.warn("会话 {} 不存在，无法捕获历史", tmux_name_);
            co_return std::string();
        }
        auto result = co_await run(tmux::capture_history(tmux_name_));
        if (result.exit_status == 0) {
            log_.info("✅ 成功捕获 {} 字节历史记录", result.out.size());
            co_return result.out;
        }
        log_.error("捕获历史失败: {}", result.err);
    } catch (std::exception const& e) {
        log_.error("捕获历史记录时出错: {}", e.what());
    }
    co_return std::string();
}

awaitable<std::optional<std::string>> TerminalPane::history_frame(std::string* captured)
{
    auto history = co_await capture_history();
    // Handed over as captured, before trimming and CR LF, and also when it is empty;
    // offset_after_history splits it at plain line feeds.
    if (captured) *captured = history;
    if (history.empty()) co_return std::nullopt;
    // When tmux cannot tell the state, the page still gets the history, without cursor placement
    // or modes.
    auto const state = co_await screen_state();
    std::string payload;
    if (state && state->modes.alternate_screen) {
        // The capture taken above is not used for this payload, which is put together from three
        // captures of its own.
        payload = co_await alternate_screen_payload(state->cursor);
    } else {
        payload = terminal_message::history_payload(history);
        if (state) payload += terminal_message::cursor_placement(history, state->cursor);
    }
    log_.info("已发送历史记录: {} 字节（清理后）", payload.size());
    // The modes go last: with wrap switched off earlier, long lines of the history would be cut
    // while they are replayed.
    if (state) payload += terminal_message::mode_escapes(state->modes);
    co_return terminal_message::restore_history(payload);
}

awaitable<std::string> TerminalPane::alternate_screen_payload(terminal_message::Cursor cursor)
{
    // The history and the normal screen first, as the page will find them when the program
    // leaves the alternate screen; then the alternate screen, with the cursor placed on it.
    std::string above, normal, screen;
    // A capture that exits with an error leaves its part empty, and the others are still sent. An
    // exception from run is not caught here and passes through history_frame.
    auto result = co_await run(tmux::capture_scrollback(tmux_name_));
    if (result.exit_status == 0) above = std::move(result.out);
    result = co_await run(tmux::capture_saved_screen(tmux_name_));
    if (result.exit_status == 0) normal = std::move(result.out);
    result = co_await run(tmux::capture_visible(tmux_name_));
    if (result.exit_status == 0) screen = std::move(result.out);
    auto payload = terminal_message::history_payload(above + normal);
    // Switches to the alternate screen, which saves the cursor at the end of the normal screen's
    // text, and goes to the top left so that the rows land where tmux has them.
    payload += "\x1b[?1049h\x1b[H";
    payload += terminal_message::history_payload(screen);
    // An absolute position suffices, since the alternate screen has no scrollback above it. Row 4,
    // column 0 becomes "\x1b[5;1H".
    payload += "\x1b[" + std::to_string(cursor.row + 1) + ";" + std::to_string(cursor.column + 1) + "H";
    co_return payload;
}

std::uint64_t TerminalPane::offset_after_history(std::string const& captured, std::uint64_t before) const
{
    // The last two lines with text, without the colour escapes capture-pane adds.
    std::vector<std::string> with_text;
    std::istringstream lines(captured);
    for (std::string line; std::getline(lines, line);) {
        line = terminal_message::without_escapes(line);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (line.empty()) continue;
        with_text.push_back(std::move(line));
        if (with_text.size() > 2) with_text.erase(with_text.begin());
    }
    if (with_text.empty()) return before;
    static constexpr std::uint64_t search_limit = 8 * 1024 * 1024;
    auto const grown = read_part(output_file_, [before](std::uint64_t size) {
        return ByteRange{before, size > before ? std::min(size - before, search_limit) : 0};
    });
    // The stream goes on after the last line the history shows, once that line has ended in
    // the file; the cursor's line may still be being written, and then the stream goes on
    // after the line before it. The first place, so that an earlier copy of the same line
    // repeats output rather than skipping it.
    for (auto line = with_text.rbegin(); line != with_text.rend(); ++line) {
        auto const ended = *line + "\r\n";
        auto const at = grown.find(ended);
        if (at != std::string::npos) return before + at + ended.size();
    }
    return before;
}

awaitable<TerminalPane::Resumption> TerminalPane::history_for_resume()
{
    std::error_code ec;
    // Taken before the capture: output that arrives while tmux is working lies after this offset
    // and can still be streamed.
    auto const before = std::filesystem::file_size(output_file_, ec);
    std::string captured;
    auto frame = co_await history_frame(&captured);
    // On an error file_size returns the largest value, so ec decides; the stream then starts at
    // the beginning of the file.
    auto const offset = offset_after_history(captured, ec ? 0 : before);
    co_return Resumption{std::move(frame), offset};
}

awaitable<std::optional<TerminalPane::ScreenState>> TerminalPane::screen_state()
{
    try {
        auto result = co_await run(tmux::cursor_position(tmux_name_));
        ScreenState state{};
        // Three position numbers, then ten flags, in the order that the format of
        // tmux::cursor_position prints them. A change there must be made here too, and fewer than
        // 13 numbers count as no answer.
        int flags[10] = {};
        auto& modes = state.modes;
        if (result.exit_status == 0 &&
            std::sscanf(result.out.c_str(), "%d %d %d %d %d %d %d %d %d %d %d %d %d", &state.cursor.column,
                        &state.cursor.row, &state.cursor.height, &flags[0], &flags[1], &flags[2], &flags[3], &flags[4],
                        &flags[5], &flags[6], &flags[7], &flags[8], &flags[9]) == 13) {
            modes.alternate_screen = flags[0] == 1;
            modes.cursor_visible = flags[1] == 1;
            modes.cursor_keys = flags[2] == 1;
            modes.keypad = flags[3] == 1;
            modes.wrap = flags[4] == 1;
            modes.mouse_standard = flags[5] == 1;
            modes.mouse_button = flags[6] == 1;
            modes.mouse_any = flags[7] == 1;
            modes.mouse_sgr = flags[8] == 1;
            modes.mouse_utf8 = flags[9] == 1;
            // A switch further back than these 64 KiB is not seen, and the mode then counts as
            // off.
            modes.bracketed_paste = terminal_message::bracketed_paste_on(output_tail(64 * 1024));
            co_return state;
        }
    } catch (std::exception const& e) {
        log_.warn("读取光标位置失败: {}", e.what());
    }
    co_return std::nullopt;
}

std::string TerminalPane::output_tail(std::size_t bytes) const
{
    // tmux does not tell whether bracketed paste is on; the shell's last switch in the
    // output does.
    return read_part(output_file_, [bytes](std::uint64_t size) {
        // A file of 100000 bytes with 65536 asked for is read from 34464; a shorter file is read
        // whole.
        auto const start = size > bytes ? size - bytes : 0;
        return ByteRange{start, size - start};
    });
}

awaitable<void> TerminalPane::end()
{
    try {
        bool const alive = co_await exists();
        if (alive) {
            co_await end_tmux_session(tmux_, tmux_name_);
            log_.info("已杀死 tmux 会话: {}", tmux_name_);
        }
    } catch (std::exception const& e) {
        log_.error("停止 Tmux 会话失败: {}", e.what());
    }
    // Outside the try, so the file goes even when the session had already ended or ending it
    // failed.
    sessions::remove_output_file(tmux_name_);
}

}  // namespace terminals
