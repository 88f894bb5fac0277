/*
 * Runs a login shell for the local user inside a tmux session and connects it to a WebSocket.
 * start creates the session and streams its output from the beginning, while attach joins an
 * existing one, sending its history before live output. Both hand over to attachment_, which works
 * on the same pane_ and has to be stopped before the session is ended. detach stops only the
 * attachment, so the shell keeps running and can be attached to again.
 */
#include "terminals/local_terminal.hpp"

#include <locale.h>

#include <boost/asio/this_coro.hpp>

#include "common/local_time.hpp"
#include "common/logging.hpp"
#include "common/random_ids.hpp"
#include "programs/tmux_commands.hpp"
#include "terminals/session_store.hpp"

namespace terminals {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

spdlog::logger& log() { return common::logger("pelmora.tmux"); }

constexpr char const* configured_locale = "zh_CN.UTF-8";

// The shell's locale: the configured one where it is installed, else C.UTF-8, which every
// Debian has. Without a UTF-8 locale bash takes bytes of Chinese text for meta keys.
std::string shell_locale()
{
    // newlocale serves only as a probe: it returns null when the locale is not installed, and the
    // handle is freed at once without changing this process's locale.
    if (locale_t installed = ::newlocale(LC_ALL_MASK, configured_locale, nullptr)) {
        ::freelocale(installed);
        return configured_locale;
    }
    return "C.UTF-8";
}

}  // namespace

LocalTerminal::LocalTerminal(programs::TmuxControl& tmux, OutputFiles& outputs, std::string tmux_name)
    : pane_(tmux, std::move(tmux_name), log()), attachment_(pane_, outputs), created_at_(common::iso_local_now())
{
}

std::shared_ptr<LocalTerminal> LocalTerminal::create(programs::TmuxControl& tmux, OutputFiles& outputs)
{
    // start and attach call shared_from_this, which throws unless a shared_ptr already owns the
    // object, so terminals have to be made this way and not on the stack.
    return std::make_shared<LocalTerminal>(
        tmux, outputs, sessions::tmux_name_for(sessions::TerminalKind::local, common::uuid4_prefix()));
}

awaitable<void> LocalTerminal::start(std::shared_ptr<http::WebSocket> socket)
{
    try {
        log().info("=== 创建 Tmux 会话: {} ===", pane_.tmux_name());
        log().info("输出文件: {}", pane_.output_file().string());
        // Finishes before the attachment starts; if it throws, nothing is streaming yet and the
        // caller gets the exception after it is logged.
        co_await create_session(get_login_user());
        // The pipe started with the session: the whole output file is new.
        attachment_.start(co_await asio::this_coro::executor, std::move(socket), 0, shared_from_this());
        log().info("✅ Tmux 会话创建成功: {}", pane_.tmux_name());
    } catch (std::exception const& e) {
        log().error("❌ 启动 Tmux 会话失败: {}", e.what());
        throw;
    }
}

awaitable<void> LocalTerminal::create_session(LoginUser const& login_user)
{
    if (login_user.username.empty()) throw std::runtime_error("无法获取用户名信息");
    if (login_user.home.empty()) throw std::runtime_error("无法获取用户 home 目录信息");

    auto const& name = pane_.tmux_name();
    auto const locale = shell_locale();
    tmux::Environment const environment{{"LANG", locale}, {"LC_ALL", locale}, {"COLORTERM", "truecolor"}};
    std::error_code ec;
    std::string work_dir;
    tmux::Command command;
    // With `ec` the test returns false on an error instead of throwing, so a home that cannot be
    // examined also takes the /vol1 branch.
    if (std::filesystem::is_directory(login_user.home, ec)) {
        work_dir = login_user.home;
        command = tmux::new_login_session(name, login_user.username, environment);
    } else {
        log().warn("用户 home 目录不存在: {}，将在 /vol1 目录启动", login_user.home);
        work_dir = "/vol1";
        // exec replaces the shell that did the cd, so no outer shell stays behind when the user
        // leaves bash.
        command = tmux::new_session_in(name, login_user.username, "cd /vol1 && exec bash -l", environment);
    }
    // Matters mostly for the fallback: /vol1 may be absent as well, and then the command keeps its
    // default working directory.
    if (std::filesystem::is_directory(work_dir, ec)) command.working_directory = work_dir;
    log().info("执行命令: {}", tmux::command_text(command));
    log().info("工作目录: {}", work_dir);
    pane_.create_output_file();

    // One tmux process creates the session, starts its pipe and sets its environment.
    command = pane_.with_output_pipe(std::move(command));
    // TERM is added only here; the other three repeat what `environment` already holds. The
    // c_str() pointers stay valid because `locale` outlives the loop.
    for (auto [key, value] : {std::pair{"TERM", "xterm-256color"}, std::pair{"COLORTERM", "truecolor"},
                              std::pair{"LANG", locale.c_str()}, std::pair{"LC_ALL", locale.c_str()}}) {
        command = tmux::then(std::move(command), tmux::set_environment(name, key, value));
    }
    // The chained steps run as one command with one exit status, so a failure is reported as a
    // failure to create the session whichever step it came from.
    auto result = co_await pane_.run(command);
    if (result.exit_status != 0) throw std::runtime_error("创建 tmux 会话失败: " + result.err);
}

awaitable<void> LocalTerminal::attach(std::shared_ptr<http::WebSocket> socket)
{
    log().info("附加到已有会话: {}", pane_.tmux_name());
    bool const exists = co_await pane_.exists();
    if (!exists) throw std::runtime_error("Tmux 会话 " + pane_.tmux_name() + " 不存在");
    // The frame holds the past output and the offset says where live reading goes on, so the two
    // must come from the same call.
    auto [frame, offset] = co_await pane_.history_for_resume();
    log().info("设置读取偏移量: {}", offset);
    if (frame) {
        // Awaited before the attachment starts, so live output cannot overtake the history. If the
        // socket has closed, this throws with no attachment running and the tmux session
        // untouched.
        bool const sent = co_await socket->send_text(std::move(*frame));
        if (!sent) throw std::runtime_error("WebSocket closed while sending the history");
    }
    attachment_.start(co_await asio::this_coro::executor, std::move(socket), offset, shared_from_this());
    log().info("✅ 已附加到会话: {}", pane_.tmux_name());
}

awaitable<void> LocalTerminal::detach()
{
    log().info("分离 Tmux 会话: {}", pane_.tmux_name());
    co_await attachment_.stop();
    log().info("会话已分离，保留 tmux 会话: {}", pane_.tmux_name());
}

awaitable<void> LocalTerminal::end()
{
    log().info("停止 Tmux 会话: {} (kill_session=True)", pane_.tmux_name());
    // The attachment goes first, so that it is no longer working on the pane when the session is
    // ended.
    co_await attachment_.stop();
    co_await pane_.end();
}

common::Json LocalTerminal::live_entry() const
{
    common::Json entry;
    entry["id"] = pane_.tmux_name();
    entry["name"] = "本地终端";
    entry["type"] = "local";
    entry["created_time"] = created_at_;
    // The time of this call, not of the last input or output. created_time, by contrast, is fixed
    // when this object is constructed and is not asked of tmux.
    entry["last_activity"] = common::iso_local_now();
    entry["status"] = sessions::status_text(sessions::SessionStatus::active);
    entry["size"] = pane_.size().to_json();
    return entry;
}

}  // namespace terminals
