#include "remote/remote_terminal.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/local_time.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/random_ids.hpp"
#include "common/text.hpp"
#include "programs/tmux_commands.hpp"
#include "remote/ssh_command.hpp"
#include "terminals/output_tail.hpp"
#include "terminals/session_store.hpp"
#include "terminals/terminal_message.hpp"

namespace remote {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// The connect waits this long (counted in pauses) for the pane to show text.
constexpr double ssh_wait_limit = 10.0;
constexpr double ssh_wait_step = 0.1;

constexpr char const* session_ended_text = "SSH 连接失败（会话已退出），请检查主机、端口、用户名和密码";
// sshpass ends with this status when the server refused the password.
constexpr int sshpass_wrong_password = 5;

// A refused port, host or username: its message is the failure's text and the user's.
struct RejectedTarget : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Decodes one UTF-8 code point at `at` and advances past it; a truncated sequence reads
// as its lead byte alone.
char32_t next_code_point(std::string_view text, std::size_t& at)
{
    auto const lead = static_cast<unsigned char>(text[at]);
    int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (at + extra >= text.size()) extra = 0;
    char32_t value = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    at += 1 + extra;
    return value;
}

bool is_white_space(char32_t c)
{
    return c == U' ' || (c >= U'\t' && c <= U'\r') || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// No white space and no control character: such a value cannot add a directive to the
// SSH configuration file.
bool is_plain_word(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        auto c = next_code_point(text, at);
        if (c < 0x20 || c == 0x7F || is_white_space(c)) return false;
    }
    return true;
}

std::optional<long> valid_port(Json const& port)
{
    if (port.is_number_integer()) {
        auto value = port.get<long long>();
        if (value >= 1 && value <= 65535) return static_cast<long>(value);
        return std::nullopt;
    }
    if (!port.is_string()) return std::nullopt;
    auto const& text = port.get_ref<std::string const&>();
    if (text.empty() || text.size() > 5) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    long value = std::stol(text);
    if (value < 1 || value > 65535) return std::nullopt;
    return value;
}

bool is_safe_id(Json const& id)
{
    if (!id.is_string()) return false;
    auto const& text = id.get_ref<std::string const&>();
    if (text.empty()) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> settle_session_id(std::optional<std::string> session_id, std::optional<Json> const& config)
{
    if (session_id) return session_id;
    if (config) return remote_session_id(*config);
    return std::nullopt;
}

// The password as the password file holds it.
std::string password_text(Json const& config)
{
    if (!config.is_object() || !config.contains("password")) throw std::runtime_error("缺少配置项: password");
    auto const& password = config["password"];
    if (password.is_string()) return password.get<std::string>();
    if (password.is_number()) return common::dump_json(password, -1);
    throw std::runtime_error("password 必须是文本");
}

}  // namespace

spdlog::logger& remote_log() { return common::logger("pelmora.remote"); }

PaneReading read_pane_status(std::string_view output)
{
    PaneReading reading;
    auto colon = output.find(':');
    if (colon == std::string_view::npos || output.find(':', colon + 1) != std::string_view::npos) {
        reading.wrong_parts = true;
        reading.problem = std::string(output);
        return reading;
    }
    auto flag = output.substr(0, colon);
    auto code = output.substr(colon + 1);
    std::optional<int> exit_code;
    if (!code.empty()) {
        int value = 0;
        bool digits = code.size() <= 9;
        std::size_t start = code.front() == '-' || code.front() == '+' ? 1 : 0;
        if (start == code.size()) digits = false;
        for (std::size_t i = start; digits && i < code.size(); ++i) {
            if (code[i] < '0' || code[i] > '9') digits = false;
            else value = value * 10 + (code[i] - '0');
        }
        if (!digits) {
            reading.problem = "invalid literal for int() with base 10: '" + std::string(code) + "'";
            return reading;
        }
        exit_code = code.front() == '-' ? -value : value;
    }
    if (flag == "1") {
        reading.kind = PaneReading::Kind::dead;
        reading.exit_code = exit_code;
    } else {
        reading.kind = PaneReading::Kind::alive;
    }
    return reading;
}

std::string member_text(Json const& config, char const* member)
{
    if (!config.is_object() || !config.contains(member)) throw std::runtime_error(std::string("缺少配置项: ") + member);
    auto const& value = config[member];
    if (value.is_string()) return value.get<std::string>();
    return common::dump_json(value, -1);
}

std::string target_text(Json const& config)
{
    return member_text(config, "username") + "@" + member_text(config, "host") + ":" + member_text(config, "port");
}

std::string remote_session_id(Json const& config)
{
    if (config.is_object() && config.contains("id") && is_safe_id(config["id"])) return config["id"].get<std::string>();
    return "temp_" + common::md5_hex(target_text(config)).substr(0, 8);
}

std::optional<std::string> invalid_target_message(Json const& config)
{
    if (!config.is_object() || !config.contains("port") || !valid_port(config["port"]))
        return "连接失败: 端口 " + member_text(config, "port") + " 无效，请使用有效的端口号 (1-65535)";
    auto host = member_text(config, "host");
    if (!is_plain_word(host) || !is_ssh_config_word(host)) return "连接失败: 主机名 '" + host + "' 无法解析，请检查主机地址是否正确";
    if (!is_plain_word(member_text(config, "username")) || !is_ssh_config_word(member_text(config, "username")))
        return "连接失败: 认证失败，请检查用户名和密码是否正确";
    return std::nullopt;
}

std::string connect_error_message(std::string_view failure, std::string_view host, std::string_view port)
{
    auto has = [failure](std::string_view part) { return failure.find(part) != std::string_view::npos; };
    auto const lower = common::to_lower(failure);
    if (has("Name or service not known") || has("Could not resolve hostname"))
        return "连接失败: 主机名 '" + std::string(host) + "' 无法解析，请检查主机地址是否正确";
    if (has("Connection refused"))
        return "连接失败: 端口 " + std::string(port) + " 连接被拒绝，请检查服务器是否运行且端口是否开放";
    if (has("Permission denied") || has("Authentication failed")) return "连接失败: 认证失败，请检查用户名和密码是否正确";
    if (has("Connection timed out") || lower.find("timeout") != std::string::npos)
        return "连接失败: 连接超时，请检查网络连接和防火墙设置";
    if (has("Invalid") && has("port"))
        return "连接失败: 端口 " + std::string(port) + " 无效，请使用有效的端口号 (1-65535)";
    if (lower.find("sshpass") != std::string::npos) return "连接失败: sshpass 工具不可用，请联系管理员";
    return "连接失败: " + std::string(failure);
}

std::string disconnect_notice_time(std::string_view recorded)
{
    auto when = common::parse_iso_local(recorded);
    if (!when) throw std::runtime_error("无法解析时间: " + std::string(recorded));
    return common::format_local(*when, "%Y-%m-%d %H:%M:%S");
}

TmuxRemoteManager::TmuxRemoteManager(programs::TmuxControl& tmux, std::optional<std::string> session_id,
                                     std::optional<Json> configuration)
    : TmuxTerminalManager(tmux, settle_session_id(std::move(session_id), configuration)),
      config(std::move(configuration))
{
    tmux_session_name = "remote_" + this->session_id;
}

std::string TmuxRemoteManager::to_string() const
{
    if (!config) return "<TmuxRemoteManager session=" + tmux_session_name + ">";
    std::string target;
    try {
        target = target_text(*config);
    } catch (std::exception const&) {
        target = "?";
    }
    return "<TmuxRemoteManager session=" + tmux_session_name + " target=" + target + ">";
}

awaitable<bool> TmuxRemoteManager::send_to_browser(std::string text)
{
    if (!websocket) co_return false;
    auto socket = websocket;
    co_return co_await socket->send_text(std::move(text));
}

awaitable<bool> TmuxRemoteManager::connect(Json configuration, std::shared_ptr<http::WebSocket> socket)
{
    executor_ = co_await asio::this_coro::executor;
    std::string host, port;
    try {
        config = configuration;
        websocket = socket;
        is_running = true;
        host = member_text(configuration, "host");
        port = member_text(configuration, "port");
        remote_log().info("=== 连接远程服务器: {} ===", target_text(configuration));

        // Nothing is written or started for values that must not reach ssh.
        if (auto refusal = invalid_target_message(configuration)) throw RejectedTarget(*refusal);

        bool const exists = co_await _session_exists();
        if (exists) {
            remote_log().info("发现已有会话 {}，恢复连接", tmux_session_name);
            co_await attach_to_session(socket);
            remote_log().info("✅ 已恢复远程会话");
            co_return true;
        }

        remote_log().info("创建新的远程会话: {}", tmux_session_name);
        std::error_code ec;
        if (std::filesystem::exists(output_file, ec)) {
            if (std::filesystem::remove(output_file, ec)) remote_log().info("已清理旧的输出文件: {}", output_file.string());
            else remote_log().warn("清理旧输出文件失败: {}", ec.message());
        }

        ssh_config_file = _create_ssh_config(configuration);
        remote_log().info("SSH 配置文件: {}", ssh_config_file->string());
        co_await _create_remote_tmux_session(configuration);
        co_await _setup_output_redirect();

        co_await common::pause(std::chrono::milliseconds(200));
        try {
            auto welcome = co_await capture_history();
            if (!welcome.empty()) {
                auto payload = terminal_message::history_payload(welcome);
                remote_log().info("发送欢迎信息到前端: {} 字节", payload.size());
                auto frame = terminal_message::restore_history(payload);
                bool const sent = co_await send_to_browser(std::move(frame));
                if (!sent) throw std::runtime_error("WebSocket closed");
            } else {
                remote_log().warn("未捕获到欢迎信息");
            }
        } catch (std::exception const& e) {
            remote_log().error("捕获欢迎信息失败: {}", e.what());
        }

        read_offset = 0;
        start_read_task();
        remote_log().info("✅ 远程会话创建成功: {}", tmux_session_name);
        co_return true;
    } catch (RejectedTarget const& e) {
        remote_log().error("❌ 远程连接失败: {}", e.what());
        error_message = e.what();
    } catch (std::exception const& e) {
        remote_log().error("❌ 远程连接失败: {}", e.what());
        error_message = connect_error_message(e.what(), host, port);
    }
    _cleanup();
    co_return false;
}

std::filesystem::path TmuxRemoteManager::_create_ssh_config(Json const& configuration)
{
    std::optional<std::filesystem::path> created;
    try {
        SshTarget target{member_text(configuration, "host"), *valid_port(configuration["port"]),
                         member_text(configuration, "username")};
        created = write_private_temp_file(".ssh_config",
                                          ssh_config_text(target, common::data_file("pelmora_known_hosts")));
        remote_log().info("✅ 创建 SSH 配置文件: {}", created->string());
        ssh_pass_file = write_private_temp_file(".ssh_pass", password_text(configuration) + "\n");
        password_removal_failed_ = false;
        return *created;
    } catch (std::exception const& e) {
        std::error_code ec;
        if (created) std::filesystem::remove(*created, ec);
        throw std::runtime_error(std::string("创建 SSH 配置文件失败: ") + e.what());
    }
}

awaitable<void> TmuxRemoteManager::_create_remote_tmux_session(Json const&)
{
    remote_log().info("执行命令: tmux new-session ... (SSH 连接)");
    auto created = co_await _run_command(
        tmux::new_bash_session(tmux_session_name, ssh_command_line(*ssh_config_file, *ssh_pass_file)));
    if (created.exit_status != 0) {
        auto detail = common::trim(created.err);
        throw std::runtime_error("创建远程 tmux 会话失败: " + (detail.empty() ? std::string("未知错误") : detail));
    }

    try {
        co_await _run_command(tmux::set_remain_on_exit(tmux_session_name));
    } catch (std::exception const&) {
        // Its result is not looked at: the wait below tells what became of the pane.
    }
    remote_log().info("✅ 已设置 remain-on-exit: SSH 断开后会话将保持");

    remote_log().info("等待 SSH 连接建立...");
    double waited = 0.0;
    while (waited < ssh_wait_limit) {
        bool const exists = co_await _session_exists();
        if (!exists) throw std::runtime_error(session_ended_text);
        try {
            auto screen = co_await _run_command(tmux::capture_screen(tmux_session_name));
            if (screen.exit_status == 0 && !common::trim(screen.out).empty()) {
                remote_log().info("✅ SSH 连接已建立（耗时 {}s）", common::fixed(waited, 2));
                // Nothing shows in the pane before the password has been read.
                remove_password_file();
                break;
            }
            // A pane that died without showing anything ends the wait too.
            auto pane = co_await _run_command(tmux::pane_status(tmux_session_name));
            if (pane.exit_status == 0 && read_pane_status(common::trim(pane.out)).kind == PaneReading::Kind::dead)
                break;
        } catch (std::exception const&) {
            // A failed query only means another look.
        }
        co_await common::pause(std::chrono::milliseconds(100));
        waited += ssh_wait_step;
    }
    bool const exists = co_await _session_exists();
    if (!exists) throw std::runtime_error(session_ended_text);
    co_await refuse_dead_pane();
}

awaitable<void> TmuxRemoteManager::refuse_dead_pane()
{
    // A pane that died during the wait means SSH never got through. Its session would
    // otherwise be re-attached by every later connect of this configuration, so that a
    // corrected password could never be tried: it goes, and the connect fails.
    auto status = co_await _check_ssh_alive();
    if (status.alive) co_return;
    try {
        co_await _run_command(tmux::kill_session(tmux_session_name));
    } catch (std::exception const& e) {
        remote_log().warn("清理失败的远程会话失败: {}", e.what());
    }
    if (status.exit_code == sshpass_wrong_password)
        throw std::runtime_error("Authentication failed (sshpass 退出码 " + std::to_string(status.exit_code) + ")");
    throw std::runtime_error(std::string(session_ended_text) + " (退出码 " + std::to_string(status.exit_code) + ")");
}

awaitable<void> TmuxRemoteManager::attach_to_session(std::shared_ptr<http::WebSocket> socket)
{
    executor_ = co_await asio::this_coro::executor;
    remote_log().info("附加到已有远程会话: {}", tmux_session_name);
    bool const exists = co_await _session_exists();
    if (!exists) throw std::runtime_error("Tmux 会话 " + tmux_session_name + " 不存在");
    websocket = std::move(socket);
    is_running = true;

    // Read, change and write the record with no suspension point in between.
    std::optional<std::string> disconnected_at;
    try {
        auto records = sessions::read_store_quietly();
        if (!records.is_object() || !records.contains(tmux_session_name) || !records[tmux_session_name].is_object())
            throw std::runtime_error("会话记录不存在: " + tmux_session_name);
        auto& record = records[tmux_session_name];
        if (record.contains("ssh_disconnected_at") && !record["ssh_disconnected_at"].is_null())
            disconnected_at = member_text(record, "ssh_disconnected_at");
        record["last_activity"] = common::iso_local_now();
        sessions::write_store(records);
    } catch (std::exception const& e) {
        remote_log().error("读取会话信息失败: {}", e.what());
    }

    try {
        auto history = co_await capture_history();
        if (!history.empty()) {
            auto payload = terminal_message::history_payload(history);
            remote_log().info("发送远程会话历史记录到前端: {} 字节（清理后）", payload.size());
            auto frame = terminal_message::restore_history(payload);
            bool const sent = co_await send_to_browser(std::move(frame));
            if (!sent) throw std::runtime_error("WebSocket closed");
        } else {
            remote_log().warn("未捕获到远程会话历史记录");
        }
    } catch (std::exception const& e) {
        remote_log().error("捕获远程会话历史记录失败: {}", e.what());
    }

    if (disconnected_at) {
        // The death is shown once; nothing is streamed to this socket.
        remote_log().warn("SSH 已于 {} 断开", *disconnected_at);
        try {
            auto when = disconnect_notice_time(*disconnected_at);
            auto frame = terminal_message::ssh_disconnected(when);
            bool const sent = co_await send_to_browser(std::move(frame));
            if (!sent) throw std::runtime_error("WebSocket closed");
            remote_log().info("已发送 SSH 断开提示到前端: {}", when);
        } catch (std::exception const& e) {
            remote_log().error("发送断开提示失败: {}", e.what());
        }
        is_running = false;
        remote_log().info("✅ 已附加到远程会话（SSH 已断开，只读模式）");
        co_return;
    }

    if (tail_) {
        // The session's monitor runs on and streams to this socket from now on.
        tail_->skip_to_end();
        remote_log().info("✅ 已附加到远程会话（沿用运行中的监控）: {}", tmux_session_name);
        co_return;
    }
    std::error_code ec;
    if (std::filesystem::exists(output_file, ec)) {
        read_offset = std::filesystem::file_size(output_file, ec);
        remote_log().info("设置读取偏移量: {}", read_offset);
    }
    start_read_task();
    remote_log().info("✅ 已附加到远程会话: {}", tmux_session_name);
}

awaitable<void> TmuxRemoteManager::disconnect()
{
    remote_log().info("断开远程连接（保持会话）: {}", tmux_session_name);
    co_await detach();
    _cleanup();
}

awaitable<void> TmuxRemoteManager::stop(bool kill_session)
{
    remote_log().info("停止远程会话: {} (kill_session={})", tmux_session_name, common::bool_text(kill_session));
    co_await TmuxTerminalManager::stop(kill_session);
    _cleanup();
}

void TmuxRemoteManager::release_socket(std::shared_ptr<http::WebSocket> const& socket)
{
    if (websocket == socket) websocket.reset();
}

void TmuxRemoteManager::remove_password_file()
{
    if (!ssh_pass_file || password_removal_failed_) return;
    std::error_code ec;
    bool const removed = std::filesystem::remove(*ssh_pass_file, ec);
    if (ec) {
        remote_log().warn("删除 SSH 配置文件失败: {}", ec.message());
        password_removal_failed_ = true;
        return;
    }
    if (removed) remote_log().info("已删除 SSH 配置文件: {}", ssh_pass_file->string());
    ssh_pass_file.reset();
}

void TmuxRemoteManager::_cleanup()
{
    for (auto* file : {&ssh_config_file, &ssh_pass_file}) {
        if (!*file) continue;
        std::error_code ec;
        if (!std::filesystem::exists(**file, ec)) continue;
        if (std::filesystem::remove(**file, ec)) {
            remote_log().info("已删除 SSH 配置文件: {}", (*file)->string());
            file->reset();
        } else {
            remote_log().warn("删除 SSH 配置文件失败: {}", ec.message());
        }
    }
    password_removal_failed_ = false;
}

}  // namespace remote
