#include "remote/remote_terminal_endpoint.hpp"

#include "common/local_time.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "http/websocket.hpp"
#include "remote/remote_terminal.hpp"
#include "remote/ssh_crypto.hpp"
#include "terminals/session_store.hpp"
#include "terminals/terminal_endpoints.hpp"
#include "terminals/terminal_message.hpp"

namespace remote {

namespace asio = boost::asio;
using asio::awaitable;
using common::Json;

namespace {

spdlog::logger& log() { return common::logger("pelmora"); }

terminals::ReceiveLoopTexts const remote_loop_texts{
    "Error resizing remote terminal: {}",
    "调整远程终端大小: {}x{}",
    "收到关闭远程终端请求",
    "远程WebSocket断开连接",
    "远程WebSocket错误: {}",
};

// Members of a configuration are text, numbers or small objects; the session record
// stores what is carried along, indented, so deeper values would cost many times their size.
constexpr int config_depth_limit = 3;

int depth_of(Json const& value)
{
    int deepest = 0;
    if (value.is_structured())
        for (auto const& member : value) deepest = std::max(deepest, depth_of(member));
    return value.is_structured() ? deepest + 1 : 0;
}

std::optional<Json> parse_config(std::string_view text)
{
    try {
        auto config = common::parse_json(text);
        if (depth_of(config) > config_depth_limit) return std::nullopt;
        return config;
    } catch (Json::parse_error const&) {
        return std::nullopt;
    }
}

std::string length_only(std::string_view text)
{
    return std::string("<").append(std::to_string(common::utf8_length(text))).append(" 个字符>");
}

sessions::SessionRecord remote_record(SSHConfigEncryption& cipher, RemoteTerminal const& terminal)
{
    auto const& config = terminal.config();
    sessions::SessionRecord record;
    record.session_id = terminal.pane().tmux_name();
    record.name = config.contains("name") ? config["name"] : Json("远程终端 - " + member_text(config, "host"));
    record.type = "remote";
    record.status = sessions::SessionStatus::active;
    record.created_at = terminal.created_at();
    record.last_activity = common::iso_local_now();
    record.size = terminal.pane().size().to_json();
    record.remote_config = encrypt_remote_config(cipher, config);
    record.ssh_connected = true;
    return record;
}

// Steps from the first frame to the end of the receive loop; throws what it does not
// handle itself.
awaitable<void> serve_connection(terminals::TerminalSessions& table, SSHConfigManager& store,
                                 std::shared_ptr<http::WebSocket> socket, std::string const& client_id)
{
    auto frame = co_await socket->receive();
    if (frame.kind == http::Frame::Kind::binary) throw std::runtime_error("首条消息不是文本");
    if (frame.kind != http::Frame::Kind::text)
        throw std::runtime_error("连接在收到配置前断开: " + (frame.data.empty() ? std::string("closed") : frame.data));

    // The configuration is parsed before anything is logged, so that no line shows a password.
    auto const& message = frame.data;
    bool const is_connect = message.starts_with(terminal_message::connect_prefix);
    std::string const config_json = is_connect ? message.substr(terminal_message::connect_prefix.size()) : "";
    auto const config = is_connect ? parse_config(config_json) : std::nullopt;
    bool const shows_config = config && config->is_object();
    log().info("收到WebSocket消息: {}",
               shows_config ? std::string(terminal_message::connect_prefix) + config_for_log(config_json)
                            : length_only(message));
    if (!is_connect) co_return;

    log().info("配置JSON字符串: {}", config_for_log(config_json));
    if (!config) {
        log().error("连接配置解析失败: {}", config_for_log(config_json));
        co_await socket->send_text("连接配置格式错误");
        co_return;
    }
    log().info("解析后的配置: {}", config_for_log(config_json));
    if (!config->is_object()) throw std::runtime_error("连接配置不是 JSON 对象");
    log().info("连接到远程服务器: {}", target_text(*config));

    // A key login takes its key from the store by the configuration's id: a key sent along
    // is dropped, so that it reaches neither the session record nor the session list.
    auto target = *config;
    target.erase("private_key");
    target.erase("passphrase");
    auto terminal = std::make_shared<RemoteTerminal>(table, store, std::move(target));
    auto const name = terminal->pane().tmux_name();
    // One monitor per tmux session: a session that is monitored already is adopted.
    terminals::TerminalPlace place(table, name);
    if (auto running = table.running_monitor(name)) {
        terminal = std::static_pointer_cast<RemoteTerminal>(running);
    } else if (!co_await table.tmux.session_exists(name)) {
        if (auto refusal = co_await place.take()) {
            co_await socket->send_text("连接失败: " + *refusal);
            co_return;
        }
    }
    table.join(client_id, socket, terminal);
    bool const connected = co_await terminal->connect(socket);
    if (connected) place.created();
    if (connected && terminal->monitoring()) table.keep_monitor(terminal);
    if (!connected) {
        std::string message = "连接失败，请检查配置信息";
        if (auto const& error = terminal->error_message(); error && !error->empty()) message = *error;
        if (auto const& key = terminal->unknown_host_key())
            message = terminal_message::host_key_unknown(common::dump_json(*key, -1));
        co_await socket->send_text(std::move(message));
        co_return;
    }

    log().info("SSH连接建立成功，等待shell初始化...");
    bool const sent = co_await socket->send_text(terminal_message::session_id(name));
    if (sent) log().info("已发送远程会话 ID 到前端: {}", name);
    else log().error("发送会话 ID 失败: {}", "WebSocket closed");

    try {
        table.record_started(remote_record(store.cipher(), *terminal));
        log().info("✅ 远程会话已保存: {}", name);
    } catch (http::ApiError const&) {
        // logged by the store; the terminal works on without its record
    }

    co_await terminals::run_receive_loop(*socket, *terminal, remote_loop_texts);
}

awaitable<void> serve_remote_terminal(terminals::TerminalSessions& table, SSHConfigManager& store,
                                      std::shared_ptr<http::WebSocket> socket)
{
    auto const client_id = std::to_string(socket->client_id());
    log().info("新的远程WebSocket连接: {}", client_id);
    try {
        co_await serve_connection(table, store, socket, client_id);
    } catch (std::exception const& e) {
        log().error("远程终端错误: {}", e.what());
    }

    auto terminal = table.terminal_of(client_id);
    if (!terminal) {
        log().info("远程客户端 {} 连接已断开", client_id);
        co_return;
    }
    // The tmux session, its monitor and the temporary files go on without the browser; the
    // record keeps the size the page last gave, which the session list shows.
    auto const name = terminal->pane().tmux_name();
    bool const recorded = co_await table.leave(client_id);
    if (recorded) log().info("远程会话状态已更新为 detached: {}", name);
    log().info("远程客户端 {} WebSocket 已断开，tmux 会话和后台监控继续运行", client_id);
}

}  // namespace

std::string config_for_log(std::string_view config_json)
{
    auto parsed = parse_config(config_json);
    if (!parsed || !parsed->is_object()) return length_only(config_json);
    for (auto const* member : secret_members) parsed->erase(member);
    return common::dump_json(*parsed, -1);
}

void add_remote_terminal_socket(http::Router& router, terminals::TerminalSessions& table, SSHConfigManager& store,
                                http::Guard socket_guard)
{
    router.add_socket({"/ws/remote-terminal", std::move(socket_guard),
                       [&table, &store](std::shared_ptr<http::WebSocket> socket, http::Request&) {
                           return serve_remote_terminal(table, store, std::move(socket));
                       }});
}

}  // namespace remote
