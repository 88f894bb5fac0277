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
    "Error resizing remote terminal: {}", "调整远程终端大小: {}x{}", "收到关闭远程终端请求", "远程WebSocket断开连接",
    "远程WebSocket错误: {}",
};

std::optional<Json> parse_config(std::string_view text)
{
    try {
        return Json::parse(text);
    } catch (Json::parse_error const&) {
        return std::nullopt;
    }
}

std::string length_only(std::string_view text)
{
    return std::string("<").append(std::to_string(common::utf8_length(text))).append(" 个字符>");
}

Json remote_record(TmuxRemoteManager const& manager, Json const& config)
{
    Json record;
    record["session_id"] = manager.tmux_session_name;
    if (config.contains("name")) record["name"] = config["name"];
    else record["name"] = "远程终端 - " + member_text(config, "host");
    record["type"] = "remote";
    record["status"] = "active";
    record["created_at"] = manager.created_at;
    record["last_activity"] = common::iso_local_now();
    record["size"] = manager.last_size.to_json();
    record["remote_config"] = encrypt_remote_config(config);
    record["ssh_connected"] = true;
    return record;
}

// Steps from the first frame to the end of the receive loop; throws what it does not
// handle itself.
awaitable<void> serve_connection(terminals::TerminalTables& tables, std::shared_ptr<http::WebSocket> socket,
                                 std::string const& client_id)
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
    log().info("收到WebSocket消息: {}", shows_config ? std::string(terminal_message::connect_prefix) +
                                                        config_for_log(config_json)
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

    auto manager = std::make_shared<TmuxRemoteManager>(tables.tmux, std::nullopt, *config);
    // One monitor per tmux session: a session that is monitored already is adopted.
    if (auto running = tables.running_monitor(manager->tmux_session_name)) manager = running;
    else if (!co_await tables.tmux.session_exists(manager->tmux_session_name)) {
        if (auto refusal = co_await terminals::terminal_limit_refusal(tables)) {
            co_await socket->send_text("连接失败: " + *refusal);
            co_return;
        }
    }
    tables.active_remote_sessions.add(client_id, manager);
    bool const connected = co_await manager->connect(*config, socket);
    if (connected && manager->monitoring()) tables.remote_monitors[manager->tmux_session_name] = manager;
    if (!connected) {
        std::string message = "连接失败，请检查配置信息";
        if (manager->error_message && !manager->error_message->empty()) message = *manager->error_message;
        co_await socket->send_text(std::move(message));
        co_return;
    }

    log().info("SSH连接建立成功，等待shell初始化...");
    bool const sent = co_await socket->send_text(terminal_message::session_id(manager->tmux_session_name));
    if (sent)
        log().info("已发送远程会话 ID 到前端: {}", manager->tmux_session_name);
    else
        log().error("发送会话 ID 失败: {}", "WebSocket closed");

    sessions::save_session(remote_record(*manager, *config));
    log().info("✅ 远程会话已保存: {}", manager->tmux_session_name);

    co_await terminals::run_receive_loop(*socket, *manager, remote_loop_texts);
}

awaitable<void> serve_remote_terminal(terminals::TerminalTables& tables, std::shared_ptr<http::WebSocket> socket)
{
    auto const client_id = std::to_string(socket->client_id());
    log().info("新的远程WebSocket连接: {}", client_id);
    try {
        co_await serve_connection(tables, socket, client_id);
    } catch (std::exception const& e) {
        log().error("远程终端错误: {}", e.what());
    }

    auto manager = tables.active_remote_sessions.find(client_id);
    if (!manager) {
        log().info("远程客户端 {} 连接已断开", client_id);
        co_return;
    }
    // The tmux session, its monitor and the temporary files go on without the browser.
    auto records = sessions::load_sessions();
    if (records.contains(manager->tmux_session_name) && records[manager->tmux_session_name].is_object()) {
        auto& record = records[manager->tmux_session_name];
        record["status"] = "detached";
        record["last_activity"] = common::iso_local_now();
        try {
            sessions::write_store(records);
            log().info("远程会话状态已更新为 detached: {}", manager->tmux_session_name);
        } catch (std::exception const& e) {
            log().error("保存会话状态失败: {}", e.what());
        }
    }
    manager->release_socket(socket);
    tables.active_remote_sessions.remove(client_id);
    log().info("远程客户端 {} WebSocket 已断开，tmux 会话和后台监控继续运行", client_id);
}

}  // namespace

Json encrypt_remote_config(Json const& config)
{
    Json copy = config;
    if (!copy.is_object() || !copy.contains("password")) return copy;
    auto& password = copy["password"];
    if (password.is_string()) {
        auto const& text = password.get_ref<std::string const&>();
        if (!text.empty() && !ssh_crypto().is_encrypted(text)) password = ssh_crypto().encrypt_password(text);
    } else if (!password.is_null()) {
        // A password given as a number (or another value) is a secret all the same.
        password = ssh_crypto().encrypt_password(common::dump_json(password, -1));
    }
    return copy;
}

Json decrypt_remote_config(Json const& value)
{
    if (!value.is_object() || !value.contains("password") || !value["password"].is_string()) return value;
    auto const& password = value["password"].get_ref<std::string const&>();
    if (password.empty() || !ssh_crypto().is_encrypted(password)) return value;
    Json copy = value;
    copy["password"] = ssh_crypto().decrypt_password(password);
    return copy;
}

std::string config_for_log(std::string_view config_json)
{
    auto parsed = parse_config(config_json);
    if (!parsed || !parsed->is_object()) return length_only(config_json);
    parsed->erase("password");
    return common::dump_json(*parsed, -1);
}

void add_remote_terminal_socket(http::Router& router, terminals::TerminalTables& tables, http::Guard socket_guard)
{
    router.add_socket({"/ws/remote-terminal", std::move(socket_guard),
                       [&tables](std::shared_ptr<http::WebSocket> socket, http::Request&) {
                           return serve_remote_terminal(tables, std::move(socket));
                       }});
}

}  // namespace remote
