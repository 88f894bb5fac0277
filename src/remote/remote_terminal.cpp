#include "remote/remote_terminal.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/local_time.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/random_ids.hpp"
#include "common/text.hpp"
#include "programs/tmux_commands.hpp"
#include "programs/worker_pool.hpp"
#include "remote/connection_check.hpp"
#include "remote/jump_hosts.hpp"
#include "remote/known_hosts.hpp"
#include "remote/remote_config_store.hpp"
#include "remote/ssh_command.hpp"
#include "remote/ssh_keys.hpp"
#include "terminals/login_user.hpp"
#include "terminals/session_store.hpp"
#include "terminals/terminal_message.hpp"

namespace remote {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// The connect waits this long (counted in pauses) for the pane to show text.
constexpr double ssh_wait_limit = 10.0;
// Must match the pause in wait_for_ssh. With a limit of 10.0 this makes about 500 looks, and the
// time the tmux queries take comes on top.
constexpr double ssh_wait_step = 0.02;

// Contains none of the phrases connect_error_message looks for, so it reaches the user unchanged
// behind the general prefix.
constexpr char const* session_ended_text = "SSH 连接失败（会话已退出），请检查主机、端口、用户名和密码";
// sshpass ends with this status when the server refused the password.
constexpr int sshpass_wrong_password = 5;

// A failure whose message is the user's text as it stands: a refused port, host or
// username, a host key that is unknown or changed.
struct RejectedTarget : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What ssh logs about a host key that differs from the recorded one, with the offered
// key's type and fingerprint ("The fingerprint for the ED25519 key sent by the remote host
// is\nSHA256:...").
struct LoggedKeyChange {
    std::string type;
    std::string fingerprint;
};
// Gives nullopt when the log holds no such warning. Once the warning is there a result is returned
// in any case, with "?" for a part that could not be found, so the change is reported even if the
// wording differs.
std::optional<LoggedKeyChange> logged_key_change(std::string_view logged)
{
    if (!common::contains(logged, "REMOTE HOST IDENTIFICATION HAS CHANGED")) return std::nullopt;
    LoggedKeyChange change{"?", "?"};
    constexpr std::string_view intro = "The fingerprint for the ";
    auto const at = logged.find(intro);
    if (at == std::string_view::npos) return change;
    auto const rest = logged.substr(at + intro.size());
    // The type is the word after the intro: "ED25519 key sent by" gives "ED25519".
    change.type = std::string(rest.substr(0, rest.find(' ')));
    auto const sha = rest.find("SHA256:");
    if (sha == std::string_view::npos) return change;
    // The search starts behind the 7 characters of "SHA256:", as the colon would end it at once.
    // The first character outside the Base64 alphabet ends the fingerprint, so "SHA256:abc." gives
    // "SHA256:abc" without the full stop.
    auto const end =
        rest.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", sha + 7);
    change.fingerprint = std::string(rest.substr(sha, end == std::string_view::npos ? end : end - sha));
    return change;
}

// The id becomes part of a tmux session name, where "." and ":" have a meaning of their own, so
// just ASCII letters, digits, "_" and "-" pass.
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

// The password as the password file holds it.
std::string password_text(Json const& config)
{
    if (!config.is_object() || !config.contains("password")) throw std::runtime_error("缺少配置项: password");
    auto const& password = config["password"];
    if (password.is_string()) return password.get<std::string>();
    // A password sent as the number 1234 is written as the text 1234; null, booleans, arrays and
    // objects are refused below.
    if (password.is_number()) return common::dump_json(password, -1);
    throw std::runtime_error("password 必须是文本");
}

// The account of the shells runs the OpenSSH client.
ClientAccount client_account()
{
    auto const user = terminals::get_login_user();
    return {static_cast<unsigned>(user.uid), static_cast<unsigned>(user.gid)};
}

}  // namespace

spdlog::logger& remote_log() { return common::logger("pelmora.remote"); }

// Reads "flag:code" as tmux reports it: "1:5" is a dead pane with exit code 5, "1:" a dead one
// without a code, "0:" a live one. Text that does not fit is described in `problem`, and `kind`
// then keeps its initial value.
PaneReading read_pane_status(std::string_view output)
{
    PaneReading reading;
    auto colon = output.find(':');
    // Exactly one colon is accepted; none, or a second one, marks the output as malformed.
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
        // At most 9 characters, sign included, so the value stays at or below 999999999 and cannot
        // overflow an int.
        bool digits = code.size() <= 9;
        std::size_t start = code.front() == '-' || code.front() == '+' ? 1 : 0;
        // A sign without digits is not a number.
        if (start == code.size()) digits = false;
        for (std::size_t i = start; digits && i < code.size(); ++i) {
            if (code[i] < '0' || code[i] > '9') digits = false;
            else value = value * 10 + (code[i] - '0');
        }
        if (!digits) {
            reading.problem = "invalid literal for int() with base 10: '" + std::string(code) + "'";
            return reading;
        }
        // For "-1" the loop starts behind the sign and collects 1, which is negated here.
        exit_code = code.front() == '-' ? -value : value;
    }
    // Just "1" means dead. Any other flag counts as alive, and a code that came with it is
    // dropped.
    if (flag == "1") {
        reading.kind = PaneReading::Kind::dead;
        reading.exit_code = exit_code;
    } else {
        reading.kind = PaneReading::Kind::alive;
    }
    return reading;
}

std::string remote_session_id(Json const& config)
{
    if (config.is_object() && config.contains("id") && is_safe_id(config["id"])) return config["id"].get<std::string>();
    // Without a usable id the name comes from a hash of the target, so connecting to the same
    // target again finds the same session. An id such as "my box" takes this way too, because of
    // its space.
    return "temp_" + common::md5_hex(target_text(config)).substr(0, 8);
}

std::optional<std::string> invalid_target_message(Json const& config)
{
    return target_refusal(read_ssh_target(config, PortRule::exact), config);
}

std::optional<std::string> target_refusal(TargetReading const& reading, Json const& config)
{
    switch (reading.fault) {
    case TargetFault::none:
        return std::nullopt;
    case TargetFault::bad_host:
        return "连接失败: 主机名 '" + member_text(config, "host") + "' 无法解析，请检查主机地址是否正确";
    case TargetFault::bad_username:
        // A refused username gets the same text as a failed login in connect_error_message.
        return "连接失败: 认证失败，请检查用户名和密码是否正确";
    case TargetFault::bad_auth_type:
        return std::string("连接失败: ") + auth_type_fault_message();
    // Faults without a case of their own are answered as a bad port, so a new kind of fault needs
    // its own case above.
    default:
        return "连接失败: 端口 " + member_text(config, "port") + " 无效，请使用有效的端口号 (1-65535)";
    }
}

// Maps the raw text of ssh, sshpass or tmux to an explanation. The first match wins, so the order
// of the tests is part of the result.
std::string connect_error_message(std::string_view failure, std::string_view host, std::string_view port)
{
    auto has = [failure](std::string_view part) { return failure.find(part) != std::string_view::npos; };
    // The lower-case copy serves the words that occur in mixed case, "timeout" and "sshpass"; the
    // other phrases are matched exactly.
    auto const lower = common::to_lower(failure);
    if (has("Name or service not known") || has("Could not resolve hostname"))
        return "连接失败: 主机名 '" + std::string(host) + "' 无法解析，请检查主机地址是否正确";
    if (has("Connection refused"))
        return "连接失败: 端口 " + std::string(port) + " 连接被拒绝，请检查服务器是否运行且端口是否开放";
    // Has to precede the sshpass test: refuse_dead_pane throws "Authentication failed (sshpass
    // ...)", which would otherwise be explained as a missing tool.
    if (has("Permission denied") || has("Authentication failed"))
        return "连接失败: 认证失败，请检查用户名和密码是否正确";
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
    // attach catches this, so an unreadable time costs the notice and not the connection.
    if (!when) throw std::runtime_error("无法解析时间: " + std::string(recorded));
    return common::format_local(*when, "%Y-%m-%d %H:%M:%S");
}

// The session name is computed from `config` before it is moved into `config_`. Members are
// initialised in the order of their declaration, so `pane_` has to be declared ahead of `config_`,
// and also ahead of `attachment_`, which refers to it.
RemoteTerminal::RemoteTerminal(terminals::TerminalSessions& table, SSHConfigManager& store, Json config)
    : table_(table), store_(store),
      pane_(table.tmux, sessions::tmux_name_for(sessions::TerminalKind::remote, remote_session_id(config)),
            remote_log()),
      attachment_(pane_, table.outputs, this), config_(std::move(config)), created_at_(common::iso_local_now())
{
}

Json RemoteTerminal::live_entry() const
{
    // Without a configuration there is nothing to list, and the caller gets a JSON null.
    if (!config_.is_object() || config_.empty()) return nullptr;
    Json entry;
    entry["id"] = pane_.tmux_name();
    if (config_.contains("name")) entry["name"] = config_["name"];
    else if (config_.contains("host")) entry["name"] = "远程终端 - " + member_text(config_, "host");
    else entry["name"] = "远程终端 - unknown";
    entry["type"] = "remote";
    entry["created_time"] = created_at_;
    // The moment of this call, whereas `created_time` was fixed when the object was made.
    entry["last_activity"] = common::iso_local_now();
    entry["status"] = sessions::status_text(sessions::SessionStatus::active);
    entry["size"] = pane_.size().to_json();
    entry["remote_config"] = config_;
    entry["ssh_connected"] = true;
    return entry;
}

awaitable<bool> RemoteTerminal::connect(std::shared_ptr<http::WebSocket> socket)
{
    // Declared outside the try so that the handler can name them; they are still empty if reading
    // them is what failed.
    std::string host, port;
    try {
        host = member_text(config_, "host");
        port = member_text(config_, "port");
        remote_log().info("=== 连接远程服务器: {} ===", target_text(config_));

        // Nothing is written or started for values that must not reach ssh.
        auto reading = read_ssh_target(config_, PortRule::exact);
        if (auto refusal = target_refusal(reading, config_)) throw RejectedTarget(*refusal);
        // refuse_unknown_host and start_ssh read `target_`, so it has to be set before either
        // runs.
        target_ = *reading.target;

        // An existing session already has its ssh running, so neither host keys nor temporary
        // files are needed for it.
        bool const exists = co_await pane_.exists();
        if (exists) {
            remote_log().info("发现已有会话 {}，恢复连接", pane_.tmux_name());
            co_await attach(std::move(socket));
            remote_log().info("✅ 已恢复远程会话");
        } else {
            co_await refuse_unknown_host();
            co_await start_ssh(std::move(socket));
        }
        co_return true;
    } catch (RejectedTarget const& e) {
        remote_log().error("❌ 远程连接失败: {}", e.what());
        // This handler must come before the general one, as RejectedTarget is itself a
        // std::exception. Its text is already complete and is not passed through
        // connect_error_message, which could mistake a phrase in it.
        error_message_ = e.what();
    } catch (std::exception const& e) {
        remote_log().error("❌ 远程连接失败: {}", e.what());
        error_message_ = connect_error_message(e.what(), host, port);
    }
    // A session that never got through has no monitor.
    co_await attachment_.stop();
    // The cleanup stands behind the handlers because co_await is not permitted inside one. A
    // success has returned above and keeps its files, which ssh may still be using.
    remove_temporary_files();
    co_return false;
}

awaitable<void> RemoteTerminal::refuse_unknown_host()
{
    // The jump hosts in the order they are contacted, then the target.
    auto servers = jump_servers(jump_chain(config_, to_json(store_.load_configs())));
    servers.emplace_back(target_.host, target_.port);

    for (std::size_t i = 0; i < servers.size(); ++i) {
        auto const& [host, port] = servers[i];
        auto const name = known_hosts_name(host, port);
        if (!recorded_fingerprints(name).empty()) continue;
        if (i > 0) {
            // Only the first server is reached from here directly; the connection test
            // goes through the jump hosts and shows the key.
            throw RejectedTarget("连接失败: 未知的主机 (" + name +
                                 ")：它经由跳板机连接，请先在连接列表中“测试”这个连接，核对并信任它的主机密钥");
        }
        // Init-captures: clang 14 cannot capture structured bindings.
        auto probe = [host = host, port = port] { return offered_host_key(host, port); };
        auto const offered = co_await programs::on_ssh_pool(std::move(probe));
        remote_log().warn("未知的主机密钥: {} {} {}", name, offered.type, offered.fingerprint);
        unknown_host_key_ = Json{{"host", host},
                                 {"port", port},
                                 {"name", name},
                                 {"type", offered.type},
                                 {"fingerprint", offered.fingerprint}};
        throw RejectedTarget("连接失败: " + unknown_host_key_text(name, offered.type, offered.fingerprint));
    }
}

awaitable<void> RemoteTerminal::start_ssh(std::shared_ptr<http::WebSocket> socket)
{
    auto const& name = pane_.tmux_name();
    remote_log().info("创建新的远程会话: {}", name);
    std::error_code ec;
    // A file that was not there gives false with no error, which is why the warning depends on
    // `ec`.
    if (std::filesystem::remove(pane_.output_file(), ec))
        remote_log().info("已清理旧的输出文件: {}", pane_.output_file().string());
    else if (ec) remote_log().warn("清理旧输出文件失败: {}", ec.message());

    // The command line below contains the paths of these files, so they have to exist first.
    write_temporary_files();
    remote_log().info("SSH 配置文件: {}", ssh_config_file_->string());
    pane_.create_output_file();
    // The pipe and remain-on-exit start with the session, in one tmux call: neither the
    // first bytes nor an SSH client that dies at once are missed.
    remote_log().info("执行命令: tmux new-session ... (SSH 连接)");
    auto const account = client_account();
    // A key login passes no secret file on the command line; its key is named in the ssh
    // configuration file instead.
    auto const command = target_.auth == AuthType::key
        ? ssh_key_command_line(*ssh_config_file_, *ssh_log_file_, account)
        : ssh_command_line(*ssh_config_file_, *ssh_secret_file_, *ssh_log_file_, account);
    auto const ssh = tmux::new_bash_session(name, command);
    auto created = co_await pane_.run(tmux::then(pane_.with_output_pipe(ssh), tmux::set_remain_on_exit(name)));
    if (created.exit_status != 0) {
        auto detail = common::trim(created.err);
        // tmux's own error text is kept so that connect_error_message can look through it.
        throw std::runtime_error("创建远程 tmux 会话失败: " + (detail.empty() ? std::string("未知错误") : detail));
    }
    remote_log().info("✅ 已设置 remain-on-exit: SSH 断开后会话将保持");

    // Throws when ssh did not get through, in which case no streaming is started and the browser
    // gets the error alone.
    co_await wait_for_ssh();
    // The pipe started with the session: the stream begins at the file's first byte.
    attachment_.start(co_await asio::this_coro::executor, std::move(socket), 0, shared_from_this());
    remote_log().info("✅ 远程会话创建成功: {}", name);
}

void RemoteTerminal::write_temporary_files()
{
    // The chain comes from the saved connections: each hop brings its own password or key.
    auto const hops = jump_chain(config_, to_json(store_.load_configs()));
    // Held locally until both files are written; the members are set at the end, so they do not
    // name a half-made pair.
    std::optional<std::filesystem::path> secret, created;
    try {
        // Every file ssh reads or writes belongs to the account it runs as.
        auto const account = client_account();
        known_hosts_copy_ = write_private_temp_file(".known_hosts", known_hosts_text(), account);
        ssh_log_file_ = write_private_temp_file(".ssh_log", "", account);
        // Needs the known hosts copy and the log file made just above, which the jump hosts share
        // with the target.
        jump_files_ = write_jump_files(hops, *known_hosts_copy_, account, ssh_log_file_);
        if (!hops.empty()) remote_log().info("经由 {} 个跳板机连接", hops.size());
        auto const& proxy = jump_files_.proxy_command;
        // Returns the text unchanged when the connection has no jump hosts.
        auto const with_proxy = [&proxy](std::string text) {
            return proxy ? with_proxy_command(std::move(text), *proxy) : text;
        };
        if (target_.auth == AuthType::key) {
            // The key comes from the store, never from the browser; a passphrase is taken
            // off here, so that ssh never asks for one.
            auto const key = stored_key_login(store_, config_);
            secret =
                write_private_temp_file(".ssh_key", unencrypted_private_key(key.private_key, key.passphrase), account);
            created = write_private_temp_file(
                ".ssh_config", with_proxy(ssh_config_text(target_, *known_hosts_copy_, *secret, *secret)), account);
            remote_log().info("✅ 创建 SSH 配置文件: {}", created->string());
        } else {
            secret = write_private_temp_file(".ssh_pass", password_text(config_) + "\n", account);
            created = write_private_temp_file(
                ".ssh_config", with_proxy(ssh_config_text(target_, *known_hosts_copy_, {}, *secret)), account);
            remote_log().info("✅ 创建 SSH 配置文件: {}", created->string());
        }
        ssh_secret_file_ = secret;
        ssh_config_file_ = created;
        // A failed removal of an earlier secret must not keep remove_secret_file from deleting
        // this new one.
        secret_removal_failed_ = false;
    } catch (std::exception const& e) {
        std::error_code ec;
        // Removes what had been made before the failure, taking the secret and the configuration
        // from the locals. Errors are ignored so that the original cause is the one reported.
        for (auto const* file : {&created, &secret, &ssh_log_file_, &known_hosts_copy_})
            if (*file) std::filesystem::remove(**file, ec);
        remove_files(jump_files_.secret_files);
        remove_files(jump_files_.config_files);
        jump_files_ = {};
        ssh_log_file_.reset();
        known_hosts_copy_.reset();
        throw std::runtime_error(std::string("创建 SSH 配置文件失败: ") + e.what());
    }
}

// Looks at the pane until it shows text, dies, or the limit is reached. Reaching the limit is no
// failure in itself: a slow connection goes on as long as its session exists and the pane is
// alive.
awaitable<void> RemoteTerminal::wait_for_ssh()
{
    remote_log().info("等待 SSH 连接建立...");
    auto const& name = pane_.tmux_name();
    double waited = 0.0;
    while (waited < ssh_wait_limit) {
        bool const exists = co_await pane_.exists();
        // Stands outside the inner try, which would otherwise swallow this exception and keep
        // waiting for a session that is gone.
        if (!exists) throw std::runtime_error(session_ended_text);
        try {
            auto screen = co_await pane_.run(tmux::capture_screen(name));
            // Any visible text ends the wait, an error message included, so refuse_dead_pane still
            // has to decide whether the login worked.
            if (screen.exit_status == 0 && !common::trim(screen.out).empty()) {
                remote_log().info("✅ SSH 连接已建立（耗时 {}s）", common::fixed(waited, 2));
                // Nothing shows in the pane before the password has been read.
                remove_secret_file();
                break;
            }
            // A pane that died without showing anything ends the wait too.
            auto pane = co_await pane_.run(tmux::pane_status(name));
            // remain-on-exit keeps the session after ssh has ended, so the existence test above
            // does not notice this case.
            if (pane.exit_status == 0 && read_pane_status(common::trim(pane.out)).kind == PaneReading::Kind::dead)
                break;
        } catch (std::exception const&) {
            // A failed query only means another look.
        }
        co_await common::pause(std::chrono::milliseconds(20));
        waited += ssh_wait_step;
    }
    // The session may have ended after the last look, so it is tested once more before its pane is
    // queried.
    bool const exists = co_await pane_.exists();
    if (!exists) throw std::runtime_error(session_ended_text);
    co_await refuse_dead_pane();
}

awaitable<void> RemoteTerminal::refuse_dead_pane()
{
    // A pane that died during the wait means SSH never got through. Its session would
    // otherwise be re-attached by every later connect of this configuration, so that a
    // corrected password could never be tried: it goes, and the connect fails.
    auto status = co_await check_ssh_alive();
    auto logged_failure = logged_login_failure(status.alive);
    // Both conditions are needed: a live pane is still a failure when the log already holds a
    // refused login.
    if (status.alive && !logged_failure) co_return;
    try {
        // Happens after the status and the log were read, as the exit status goes away with the
        // session. A failed kill is just logged so that the real cause is still thrown below.
        co_await pane_.run(tmux::kill_session(pane_.tmux_name()));
    } catch (std::exception const& e) {
        remote_log().warn("清理失败的远程会话失败: {}", e.what());
    }
    // The words "Authentication failed" are what connect_error_message recognises; the status
    // number alone would not lead to the right explanation.
    if (status.exit_code == sshpass_wrong_password)
        throw std::runtime_error("Authentication failed (sshpass 退出码 " + std::to_string(status.exit_code) + ")");
    if (logged_failure) {
        // Comes before the general use of the log, as a changed host key has a finished text of
        // its own and must not be matched against phrases.
        if (auto change = logged_key_change(*logged_failure)) {
            auto const name = known_hosts_name(target_.host, target_.port);
            throw RejectedTarget("连接失败: " + changed_host_key_text(name, change->type, change->fingerprint));
        }
        throw std::runtime_error(*logged_failure);
    }
    throw std::runtime_error(std::string(session_ended_text) + " (退出码 " + std::to_string(status.exit_code) + ")");
}

std::optional<std::string> RemoteTerminal::logged_login_failure(bool pane_alive) const
{
    if (!ssh_log_file_) return std::nullopt;
    std::string logged;
    try {
        logged = common::trim(read_client_file(*ssh_log_file_, 64 * 1024));
    } catch (std::exception const&) {
        // A log that cannot be read tells nothing, and the decision is left to the state of the
        // pane.
        return std::nullopt;
    }
    // "user@host: Permission denied (publickey)." comes while ssh is still ending.
    if (common::contains(logged, "Permission denied (")) return logged;
    // While the pane lives, other lines in the log may be mere warnings and are no failure; once
    // it is dead, whatever was logged is taken as the reason.
    if (pane_alive || logged.empty()) return std::nullopt;
    return logged;
}

awaitable<void> RemoteTerminal::attach(std::shared_ptr<http::WebSocket> socket)
{
    auto const& name = pane_.tmux_name();
    remote_log().info("附加到已有远程会话: {}", name);

    // Read, change and write the record with no suspension point in between.
    std::optional<std::string> disconnected_at;
    // Fetches the time of the disconnect in the same step that renews the last activity. A missing
    // record is logged below and the resume goes on without it.
    bool const changed = table_.change_record(name, [&disconnected_at](sessions::SessionRecord& record) {
        disconnected_at = record.ssh_disconnected_at;
        record.last_activity = common::iso_local_now();
    });
    if (!changed) remote_log().error("读取会话信息失败: {}", "会话记录不存在: " + name);

    // The frame and the offset belong together: the history is sent first, and streaming continues
    // from the offset.
    auto [frame, offset] = co_await pane_.history_for_resume();
    if (frame) {
        bool const sent = co_await socket->send_text(std::move(*frame));
        if (!sent) remote_log().error("捕获远程会话历史记录失败: {}", "WebSocket closed");
    } else {
        remote_log().warn("未捕获到远程会话历史记录");
    }

    if (disconnected_at) {
        // The death is shown once; nothing is streamed to this socket.
        remote_log().warn("SSH 已于 {} 断开", *disconnected_at);
        try {
            auto when = disconnect_notice_time(*disconnected_at);
            bool const sent = co_await socket->send_text(terminal_message::ssh_disconnected(when));
            // Thrown to share the handler below, so a closed socket and an unreadable time are
            // both just logged.
            if (!sent) throw std::runtime_error("WebSocket closed");
            remote_log().info("已发送 SSH 断开提示到前端: {}", when);
        } catch (std::exception const& e) {
            remote_log().error("发送断开提示失败: {}", e.what());
        }
        remote_log().info("✅ 已附加到远程会话（SSH 已断开，只读模式）");
        co_return;
    }

    // A second start would run two monitors on one pane. The running one keeps its own place in
    // the output, so `offset` is not used here.
    if (attachment_.running()) {
        // The session's monitor runs on and streams to this socket from now on.
        attachment_.adopt(std::move(socket));
        remote_log().info("✅ 已附加到远程会话（沿用运行中的监控）: {}", name);
        co_return;
    }
    remote_log().info("设置读取偏移量: {}", offset);
    // Starting at 0 as a new session does would send the whole output file again after the history
    // frame.
    attachment_.start(co_await asio::this_coro::executor, std::move(socket), offset, shared_from_this());
    remote_log().info("✅ 已附加到远程会话: {}", name);
}

awaitable<void> RemoteTerminal::detach()
{
    remote_log().info("断开远程连接（保持会话）: {}", pane_.tmux_name());
    // Streaming ends before the files go. The tmux session is not killed, so a later connect finds
    // it again by its name.
    co_await attachment_.stop();
    remove_temporary_files();
}

void RemoteTerminal::remove_secret_file()
{
    // The jump hosts' ssh logged in before the target's.
    remove_files(jump_files_.secret_files);
    // After a failed removal later calls do nothing until the flag is reset, which keeps the same
    // warning from being logged repeatedly.
    if (!ssh_secret_file_ || secret_removal_failed_) return;
    std::error_code ec;
    bool const removed = std::filesystem::remove(*ssh_secret_file_, ec);
    if (ec) {
        remote_log().warn("删除 SSH 配置文件失败: {}", ec.message());
        secret_removal_failed_ = true;
        return;
    }
    // False without an error means the file was already gone; its path is then forgotten without a
    // log line.
    if (removed) remote_log().info("已删除 SSH 配置文件: {}", ssh_secret_file_->string());
    ssh_secret_file_.reset();
}

void RemoteTerminal::remove_temporary_files()
{
    remove_files(jump_files_.secret_files);
    remove_files(jump_files_.config_files);
    // Pointers to the members, so that each can be cleared in the loop once its file is gone.
    for (auto* file : {&ssh_config_file_, &ssh_secret_file_, &ssh_log_file_, &known_hosts_copy_}) {
        if (!*file) continue;
        std::error_code ec;
        if (!std::filesystem::exists(**file, ec)) {
            file->reset();
            continue;
        }
        if (std::filesystem::remove(**file, ec)) {
            remote_log().info("已删除 SSH 配置文件: {}", (*file)->string());
            file->reset();
        } else {
            // The path is kept when the removal fails, so the next call tries the file again.
            remote_log().warn("删除 SSH 配置文件失败: {}", ec.message());
        }
    }
    // The paths were all handled above, so a secret written by a later connect starts with a fresh
    // attempt.
    secret_removal_failed_ = false;
}

}  // namespace remote
