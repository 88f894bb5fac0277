#include "terminals/terminal_endpoints.hpp"

#include "common/local_time.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "http/websocket.hpp"
#include "terminals/local_terminal.hpp"
#include "terminals/session_store.hpp"
#include "terminals/terminal_attachment.hpp"
#include "terminals/terminal_message.hpp"

namespace terminals {

namespace asio = boost::asio;
using asio::awaitable;
using common::Json;

namespace {

spdlog::logger& log() { return common::logger("pelmora"); }

// The cast also matches classes derived from std::runtime_error, so a std::system_error is logged
// as "RuntimeError" and a std::logic_error as "Exception".
std::string kind_of(std::exception const& e)
{
    if (dynamic_cast<std::runtime_error const*>(&e)) return "RuntimeError";
    return "Exception";
}

// The record's view in a log line: its remote password is never shown.
std::string record_for_log(sessions::SessionRecord const& record)
{
    auto value = sessions::to_json(record);
    // A local record has null here, hence the object check before the erase. Only this copy loses
    // the password; the record passed in keeps it.
    if (value["remote_config"].is_object()) value["remote_config"].erase("password");
    return common::dump_json(value, -1);
}

// The tmux name becomes the store's key, while the user's name is only a label. The members not
// set here keep their defaults, which suit a local terminal: no remote_config and no SSH state.
sessions::SessionRecord new_local_record(LocalTerminal const& terminal, std::string const& name)
{
    sessions::SessionRecord record;
    record.session_id = terminal.pane().tmux_name();
    record.name = name;
    record.type = "local";
    record.status = sessions::SessionStatus::active;
    record.created_at = terminal.created_at();
    record.last_activity = common::iso_local_now();
    record.size = terminal.pane().size().to_json();
    return record;
}

// Sizes go through the table, which tells the session's other pages.
SizeSetter sizes_through(TerminalSessions& table, std::string client_id)
{
    return
        [&table, client_id = std::move(client_id)](int rows, int cols) { return table.resize(client_id, rows, cols); };
}

awaitable<void> serve_new_terminal(TerminalSessions& table, std::shared_ptr<http::WebSocket> socket,
                                   http::Request& request)
{
    // The router decoded the segment once; the name is decoded once more.
    auto const session_name = common::percent_decode(request.path_param("session_name"));
    auto const client_id = std::to_string(socket->client_id());
    log().info("新的WebSocket连接: {}, 会话名称: {}", client_id, session_name);

    auto terminal = LocalTerminal::create(table.tmux, table.outputs);
    table.join(client_id, socket, terminal);
    log().info("为客户端 {} 创建新 Tmux 终端会话", client_id);

    // A terminal that cannot be recorded would live on unlisted and undeletable: every
    // step up to the record must succeed, or the session goes again.
    std::optional<std::string> start_error;
    std::string error_type;
    TerminalPlace place(table, terminal->pane().tmux_name());
    try {
        if (auto refusal = co_await place.take()) throw std::runtime_error(*refusal);
        co_await terminal->start(socket);
        place.created();
        try {
            table.record_started(new_local_record(*terminal, session_name));
        } catch (http::ApiError const&) {
            throw std::runtime_error("无法保存会话记录，请检查磁盘空间");  // the store has logged why
        }
        log().info("会话已保存: {}, 名称: {}", terminal->pane().tmux_name(), session_name);
    } catch (std::exception const& e) {
        start_error = e.what();
        error_type = kind_of(e);
    }

    if (start_error) {
        log().error("❌ 启动终端失败 (客户端 {}): {}", client_id, *start_error);
        log().error("错误类型: {}", error_type);
        co_await terminal->end();
        co_await table.leave(client_id);
        bool const sent = co_await socket->send_text("错误: 无法启动终端 - " + *start_error);
        if (!sent) log().error("无法发送错误消息到客户端");
        co_return;
    }
    try {
        auto const& name = terminal->pane().tmux_name();
        log().info("✅ Tmux 终端启动成功: {}", name);
        bool const sent = co_await socket->send_text(terminal_message::session_id(name));
        if (sent) log().info("已发送会话 ID 到前端: {}", name);
        else log().error("发送会话 ID 失败: {}", "WebSocket closed");
        co_await run_receive_loop(*socket, *terminal, local_loop_texts, sizes_through(table, client_id));
    } catch (std::exception const& e) {
        log().error("Terminal error: {}", e.what());
    }

    co_await table.leave(client_id);
    log().info("客户端 {} 连接已断开，会话已持久化", client_id);
}

awaitable<void> serve_resume(TerminalSessions& table, std::shared_ptr<http::WebSocket> socket, http::Request& request)
{
    auto const session_id = request.path_param("session_id");
    auto const client_id = std::to_string(socket->client_id());
    log().info("尝试恢复会话: {}, 客户端: {}", session_id, client_id);

    try {
        auto record = sessions::find_record(session_id);
        if (!record) {
            log().error("会话不存在: {}", session_id);
            co_await socket->send_text("error:会话不存在");
        } else {
            log().info("找到会话信息: {}", record_for_log(*record));
            auto terminal = std::make_shared<LocalTerminal>(
                table.tmux, table.outputs,
                sessions::with_kind_prefix(sessions::TerminalKind::local, record->session_id));
            table.join(client_id, socket, terminal);

            std::optional<std::string> attach_error;
            try {
                co_await terminal->attach(socket);
                log().info("✅ 已附加到会话: {}", session_id);
                // A record that cannot be written leaves the terminal working without it.
                table.change_record(session_id, [](sessions::SessionRecord& stored) {
                    stored.status = sessions::SessionStatus::active;
                    stored.last_activity = common::iso_local_now();
                });
            } catch (std::exception const& e) {
                attach_error = e.what();
            }
            if (attach_error) {
                log().error("❌ 附加到会话失败: {}", *attach_error);
                co_await socket->send_text("error:无法附加到会话 - " + *attach_error);
            } else {
                co_await run_receive_loop(*socket, *terminal, local_loop_texts, sizes_through(table, client_id));
            }
        }
    } catch (std::exception const& e) {
        log().error("恢复会话错误: {}", e.what());
    }

    co_await table.leave(client_id);
    log().info("会话 {} 已分离并持久化", session_id);
}

}  // namespace

// Values go by position. The null one is `resized`, which keeps run_receive_loop silent about
// resizes. The placeholders are checked only at run time, so they must fit the arguments passed
// there.
ReceiveLoopTexts const local_loop_texts{
    "Error resizing terminal: {}", nullptr, "收到关闭终端请求", "WebSocket disconnected", "WebSocket error: {}",
};

namespace {

// Types `text` into the pane. An interrupt key in it holds the output from the start (tmux
// may be slow to take keys in a flood) and skips the backlog once it is typed.
awaitable<void> type_into(Terminal& terminal, http::WebSocket& socket, std::string text)
{
    if (!terminal_message::interrupts_output(text)) {
        co_await terminal.pane().type(std::move(text));
        co_return;
    }
    terminal.attachment().interrupting(&socket);
    try {
        co_await terminal.pane().type(std::move(text));
    } catch (...) {
        terminal.attachment().interrupt(&socket);
        throw;
    }
    terminal.attachment().interrupt(&socket);
}

}  // namespace

awaitable<void> run_receive_loop(http::WebSocket& socket, Terminal& terminal, ReceiveLoopTexts const& texts,
                                 SizeSetter const& set_size)
{
    auto& pane = terminal.pane();
    for (;;) {
        auto frame = co_await socket.receive();
        switch (frame.kind) {
        case http::Frame::Kind::closed:
            log().info(fmt::runtime(texts.disconnected));
            co_return;
        case http::Frame::Kind::failed:
            if (frame.peer_gone()) log().info(fmt::runtime(texts.disconnected));
            else log().error(fmt::runtime(texts.receive_error), frame.data);
            co_return;
        case http::Frame::Kind::binary: {
            try {
                co_await type_into(terminal, socket, common::drop_invalid_utf8(frame.data));
            } catch (std::exception const& e) {
                log().error("Error processing binary data: {}", e.what());
            }
            break;
        }
        case http::Frame::Kind::text: {
            auto message = terminal_message::parse_text(frame.data);
            if (auto* resize = std::get_if<terminal_message::Resize>(&message)) {
                if (set_size) co_await set_size(resize->rows, resize->columns);
                else co_await pane.resize(resize->rows, resize->columns);
                if (texts.resized) log().info(fmt::runtime(texts.resized), resize->rows, resize->columns);
            } else if (auto* malformed = std::get_if<terminal_message::MalformedResize>(&message)) {
                log().error(fmt::runtime(texts.resize_error), malformed->reason);
            } else if (auto* hold = std::get_if<terminal_message::HoldOutput>(&message)) {
                terminal.attachment().hold(&socket, hold->hold);
            } else if (auto* ack = std::get_if<terminal_message::AcknowledgeOutput>(&message)) {
                terminal.attachment().acknowledge(&socket, ack->bytes);
            } else if (auto* unknown = std::get_if<terminal_message::UnknownFlow>(&message)) {
                log().warn("未知的流控消息: {}", unknown->text);
            } else if (std::holds_alternative<terminal_message::CloseTerminal>(message)) {
                log().info(fmt::runtime(texts.close_requested));
                co_return;
            } else {
                co_await type_into(terminal, socket, std::move(std::get<terminal_message::Typed>(message).text));
            }
            break;
        }
        }
    }
}

void add_local_terminal_sockets(http::Router& router, TerminalSessions& table, http::Guard socket_guard)
{
    router.add_socket({"/ws/terminal/{session_name}", std::move(socket_guard),
                       [&table](std::shared_ptr<http::WebSocket> socket, http::Request& request) {
                           // The coroutine returned here holds the table and the request by
                           // reference, so both must live until the connection ends.
                           return serve_new_terminal(table, std::move(socket), request);
                       }});
}

void add_resume_socket(http::Router& router, TerminalSessions& table, http::Guard socket_guard)
{
    // serve_resume looks the parameter up by the name in braces; change both together.
    router.add_socket({"/ws/terminal/resume/{session_id}", std::move(socket_guard),
                       [&table](std::shared_ptr<http::WebSocket> socket, http::Request& request) {
                           return serve_resume(table, std::move(socket), request);
                       }});
}

}  // namespace terminals
