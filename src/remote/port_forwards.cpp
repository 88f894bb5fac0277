/*
 * Runs each started port forward as an ssh process in a tmux session, and serves the routes that
 * list, add, delete, start and stop forwards. Each handler first calls locate(), which loads the
 * stored configurations, and works on that copy; adding and deleting write it back. No running
 * state is kept in memory: whether a forward runs, has died or is stopped is asked of tmux, under
 * a session name derived from the two ids. start_forward() checks the stored data and the port,
 * writes temporary files for ssh, opens the session and polls until the port listens.
 */
#include "remote/port_forwards.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/background_task.hpp"
#include "common/digests.hpp"
#include "common/file_descriptor.hpp"
#include "common/local_time.hpp"
#include "common/logging.hpp"
#include "common/random_ids.hpp"
#include "common/text.hpp"
#include "programs/tmux_commands.hpp"
#include "remote/jump_hosts.hpp"
#include "remote/known_hosts.hpp"
#include "remote/remote_config_store.hpp"
#include "remote/ssh_command.hpp"
#include "remote/ssh_keys.hpp"
#include "remote/ssh_target.hpp"
#include "terminals/login_user.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace remote {

namespace {

using boost::asio::awaitable;
using http::Answer;
using http::Request;
using http::Verb;
using namespace std::chrono_literals;

// How long a starting forward may take to log in (through its jump hosts) and listen.
constexpr auto start_limit = 15s;
// The wait counts only these pauses, 15 s / 100 ms = 150 rounds; the time spent in tmux calls
// comes on top.
constexpr auto start_step = 100ms;

spdlog::logger& log() { return common::logger("ssh_config_manager"); }

using http::failure;

// A failure that becomes the answer's error text.
struct ForwardError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An IPv6 address gets brackets so that its colons stay apart from the port's: "::1" becomes
// "[::1]", a name or IPv4 address is left as it is.
std::string host_text(Json const& forward)
{
    auto host = forward["target_host"].get<std::string>();
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// Whether something listens on TCP `port` (IPv4 or IPv6), from the kernel's tables: no
// connection is made, which would open a channel to the forward's target.
bool is_listening(long port)
{
    // Port 8080 becomes ":1F90" and port 22 ":0016", the way the kernel ends the local address
    // column. A port up to 65535 needs six bytes with the closing zero.
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04lX", port);
    for (auto const* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        // A table that cannot be opened, such as tcp6 on a system without IPv6, yields no lines
        // and counts as having no listener.
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // the heading
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote_address, state;
            fields >> slot >> local >> remote_address >> state;
            // 0A is the kernel's LISTEN state. Connections that merely use the port locally have
            // other states and do not count.
            if (state == "0A" && local.ends_with(wanted)) return true;
        }
    }
    return false;
}

// Whether the forward's address can be bound now.
bool port_is_free(long port, bool all_interfaces)
{
    // The probe socket is closed on return, so the port can still be taken before ssh binds it;
    // ExitOnForwardFailure then ends ssh and start_forward() reports that.
    common::FileDescriptor const probe{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (!probe) return false;
    // Lets the bind succeed while old connections on the port are still in TIME_WAIT, so a forward
    // can be restarted soon after it was stopped.
    int const yes = 1;
    ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(all_interfaces ? INADDR_ANY : INADDR_LOOPBACK);
    bool const free = ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // The bind tries one IPv4 address only. A listener on IPv6 or on another interface also rules
    // the port out, because start_forward() later takes any listener on this port as the sign that
    // ssh is ready.
    return free && !is_listening(port);
}

// A missing or non-array `forwards` is replaced by an empty array in the loaded copy, so callers
// can loop and append without checks. It reaches the disk only if the caller saves.
Json& forwards_of(RemoteConfig& config)
{
    if (!config.forwards || !config.forwards->is_array()) config.forwards = Json::array();
    return *config.forwards;
}

// config() and forward() look the entry up on each call instead of holding a pointer, so a Located
// can be moved. They give references into `configs`, and a change made through them is what
// save_configs() later writes. Both rely on the checks in locate().
struct Located {
    RemoteConfigs configs;  // load_configs(), plain secrets
    std::string config_id;
    std::size_t index = 0;  // of the forward in the connection's `forwards`
    RemoteConfig& config() { return *find_config(configs, config_id); }
    Json& forward() { return forwards_of(config())[index]; }
};

Located locate(SSHConfigManager& store, std::string const& config_id,
               std::optional<std::string> const& forward_id = std::nullopt)
{
    Located found{store.load_configs(), config_id};
    auto const* config = find_config(found.configs, config_id);
    if (!config || !config->others.is_object()) throw ForwardError("配置不存在");
    // Without a forward id, `index` stays 0 and says nothing: forward() must not be used on such a
    // result, as the list may be empty.
    if (!forward_id) return found;
    auto const& forwards = forwards_of(found.config());
    // The first entry with this id wins; entries that are not objects are passed over.
    for (std::size_t i = 0; i < forwards.size(); ++i) {
        if (forwards[i].is_object() && forwards[i].value("id", "") == *forward_id) {
            found.index = i;
            return found;
        }
    }
    throw ForwardError("端口转发不存在");
}

// The state of a forward whose session exists, from pane_death's fields: "running", or
// "died" with the exit code and the local time of the death (tmux's, else the noted one).
Json pane_state(std::string const& output)
{
    std::vector<std::string> parts;
    std::istringstream fields(common::trim(output));
    for (std::string part; std::getline(fields, part, ':');) parts.push_back(part);
    // getline gives no field for an empty end, so "0:" yields one part and "1:::" three. Filling
    // up to four makes parts[0] to parts[3] readable for short or empty output.
    parts.resize(std::max<std::size_t>(parts.size(), 4));
    if (parts[0] != "1") return {{"state", "running"}};
    Json state = {{"state", "died"}};
    // A number that does not parse leaves the state "died" with the fields set so far. For example
    // "1:5::1700000000" gives exit code 5 and, as the third field is empty, the time from the
    // fourth.
    try {
        if (!parts[1].empty()) state["exit_code"] = std::stoi(parts[1]);
        auto const& seconds = parts[2].empty() ? parts[3] : parts[2];
        if (!seconds.empty()) {
            auto const when = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(std::stoll(seconds)));
            state["died_at"] = common::format_local(when, "%Y-%m-%d %H:%M:%S");
        }
    } catch (std::exception const&) {
    }
    return state;
}

// "stopped" when the forward has no session, else its pane_state. A death whose time tmux
// does not know gets the time it was first seen, kept on the session.
awaitable<Json> forward_state(programs::TmuxControl& tmux, std::string const& name)
{
    Json state = {{"state", "stopped"}};
    auto exists = co_await tmux.run(tmux::has_session(name));
    if (exists.ok()) {
        auto death = co_await tmux.run(tmux::pane_death(name));
        // The session was there a moment ago, so a failed query is read as running rather than as
        // a death. If the session has ended since, the next query reports it as stopped.
        state = pane_state(death.ok() ? death.out : std::string("0:"));
        if (state["state"] == "died" && !state.contains("died_at")) {
            auto const now = std::chrono::system_clock::now();
            auto noted = co_await tmux.run(tmux::note_death(name, std::chrono::system_clock::to_time_t(now)));
            // The time is shown only once it is stored on the session; otherwise every query would
            // report a later death.
            if (noted.ok()) state["died_at"] = common::format_local(now, "%Y-%m-%d %H:%M:%S");
        }
    }
    co_return state;
}

// The files one forward's ssh needs; removed whole once it listens or has failed.
struct ForwardFiles {
    std::vector<std::filesystem::path> files;
    JumpFiles jump;
    std::optional<std::filesystem::path> known_hosts;

    ForwardFiles() = default;
    // A copy would remove the same files a second time, possibly while ssh still needs them.
    ForwardFiles(ForwardFiles const&) = delete;
    ForwardFiles& operator=(ForwardFiles const&) = delete;
    ~ForwardFiles()
    {
        // Paths are recorded as soon as each file is written, so this also clears up after
        // write_forward_files() has thrown halfway.
        if (known_hosts) files.push_back(*known_hosts);
        remove_files(files);
        remove_files(jump.secret_files);
        remove_files(jump.config_files);
    }
};

// Writes the files and gives the command line for tmux.
std::string write_forward_files(Located& found, ForwardFiles& files)
{
    auto const config = to_json(found.config());
    auto reading = read_ssh_target(config, PortRule::exact);
    if (reading.fault != TargetFault::none) throw ForwardError("连接配置无效: " + reading.member);
    auto const& target = *reading.target;
    auto const hops = jump_chain(config, to_json(found.configs));
    // ssh accepts only keys the user trusted; an unknown one is named before ssh starts.
    auto servers = jump_servers(hops);
    // The target is checked along with the jump hosts, as ssh verifies a key for each of them. One
    // server without a recorded key is enough to refuse the start.
    servers.emplace_back(target.host, static_cast<unsigned>(target.port));
    for (auto const& [host, port] : servers) {
        auto const name = known_hosts_name(host, port);
        if (recorded_fingerprints(name).empty())
            throw ForwardError("未知的主机 (" + name + ")：请先“测试”这个连接，核对并信任它的主机密钥");
    }

    auto const user = terminals::get_login_user();
    ClientAccount const account{static_cast<unsigned>(user.uid), static_cast<unsigned>(user.gid)};
    // Written before the others because the jump files and the ssh configuration both name its
    // path. Like them it is made for the login user's account, under which ssh runs.
    files.known_hosts = write_private_temp_file(".known_hosts", known_hosts_text(), account);
    files.jump = write_jump_files(hops, *files.known_hosts, account);

    std::string text;
    std::optional<std::filesystem::path> password_file;
    // Gives an empty string for a secret that is missing or not a string, so the calls below need
    // no checks of their own.
    auto const secret = [&config](char const* member) {
        auto const found_member = config.find(member);
        return found_member != config.end() && found_member->is_string() ? found_member->get<std::string>()
                                                                         : std::string();
    };
    if (target.auth == AuthType::key) {
        // The key is stored without its passphrase, since nobody is at the session's terminal to
        // type one.
        auto const key = write_private_temp_file(
            ".ssh_key", unencrypted_private_key(secret("private_key"), secret("passphrase")), account);
        files.files.push_back(key);
        text = ssh_config_text(target, *files.known_hosts, key);
    } else {
        // sshpass takes the first line of the file as the password, hence the line end. With key
        // authentication password_file stays empty.
        password_file = write_private_temp_file(".ssh_pass", secret("password") + "\n", account);
        files.files.push_back(*password_file);
        text = ssh_config_text(target, *files.known_hosts);
    }
    text += forward_directives(found.forward());
    if (files.jump.proxy_command) text = with_proxy_command(std::move(text), *files.jump.proxy_command);
    auto const config_file = write_private_temp_file(".ssh_config", text, account);
    files.files.push_back(config_file);
    return ssh_forward_command_line(config_file, password_file, account);
}

// What ssh printed in a dead pane, without the line tmux adds ("Pane is dead (status 5, ...)").
std::string ssh_messages(std::string const& screen)
{
    std::string text;
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) {
        // The rest is kept in order, and trimming removes the blank lines of the screen.
        // "Permission denied", an empty line and "Pane is dead (status 255)" leave just
        // "Permission denied".
        if (!line.starts_with("Pane is dead")) text += line + "\n";
    }
    return common::trim(text);
}

// The session a forward runs in: its own, or the one an earlier version named while that
// still runs (so a forward started before an upgrade is still seen and stopped).
awaitable<std::string> session_in_use(programs::TmuxControl& tmux, std::string const& config_id,
                                      std::string const& forward_id)
{
    auto const name = forward_session_name(config_id, forward_id);
    auto const earlier = earlier_forward_session_name(config_id, forward_id);
    if (!earlier) co_return name;
    // The present name goes first, so an earlier session is looked at only when no present one
    // exists. When neither exists the present name is returned, and the caller's state query then
    // finds "stopped".
    auto const own = co_await tmux.run(tmux::has_session(name));
    if (own.ok()) co_return name;
    auto const other = co_await tmux.run(tmux::has_session(*earlier));
    co_return other.ok() ? *earlier : name;
}

// A dead forward's `reason` is the last line ssh printed, when it printed one.
awaitable<Json> forward_state_of(programs::TmuxControl& tmux, std::string const& config_id,
                                 std::string const& forward_id)
{
    auto const name = co_await session_in_use(tmux, config_id, forward_id);
    auto state = co_await forward_state(tmux, name);
    if (state["state"] == "died") {
        auto screen = co_await tmux.run(tmux::capture_screen(name));
        auto const messages = screen.ok() ? ssh_messages(screen.out) : std::string();
        // With a single line find_last_of gives npos, and npos + 1 is 0, so the whole text is
        // taken. The text is trimmed already, so it does not end in a line break that would leave
        // the reason empty.
        if (!messages.empty()) state["reason"] = common::trim(messages.substr(messages.find_last_of('\n') + 1));
    }
    co_return state;
}

// Ends the forward's session, and one an earlier version named; true when one ran.
awaitable<bool> end_forward_session(programs::TmuxControl& tmux, std::string const& config_id,
                                    std::string const& forward_id)
{
    // Both names are tried even when the first kill succeeds, so no second session is left behind.
    // A kill fails when there is no such session; that only makes the result false and is no
    // error.
    auto const killed = co_await tmux.run(tmux::kill_session(forward_session_name(config_id, forward_id)));
    bool ended = killed.ok();
    if (auto const earlier = earlier_forward_session_name(config_id, forward_id)) {
        auto const earlier_killed = co_await tmux.run(tmux::kill_session(*earlier));
        ended = ended || earlier_killed.ok();
    }
    co_return ended;
}

// A stored connection or forward that breaks the rules of the routes that write them (a
// restored or edited file) never reaches tmux or an ssh configuration.
// The connection's other forwards are judged when they start.
void refuse_broken_forward(Located& found)
{
    auto connection = to_json(found.config());
    // Only this JSON copy loses its forwards; `found` keeps them for the check of the one forward
    // below, which is made when the connection itself has no fault.
    if (connection.is_object()) connection.erase("forwards");
    auto fault = saved_connection_fault(found.config_id, connection, to_json(found.configs));
    if (!fault) {
        if (auto forward_fault = stored_forward_fault(found.forward())) fault = "端口转发: " + *forward_fault;
    }
    if (fault) throw ForwardError("端口转发配置无效: " + *fault);
}

// Starts the forward's ssh and waits until it listens; throws ForwardError with the reason.
awaitable<void> start_forward(programs::TmuxControl& tmux, Located& found)
{
    // Has to come first: the lines below read the id and the port by type, and would throw JSON
    // errors instead of a readable reason on a broken entry.
    refuse_broken_forward(found);
    // Refers into `found`, which belongs to the awaiting handler and so stays valid across the
    // waits here.
    auto const& forward = found.forward();
    auto const forward_id = forward["id"].get<std::string>();
    auto const name = forward_session_name(found.config_id, forward_id);
    auto const port = forward["listen_port"].get<long>();

    auto const state = co_await forward_state_of(tmux, found.config_id, forward_id);
    if (state["state"] == "running") throw ForwardError("端口转发已在运行");
    // A dead session still holds its name because of remain-on-exit, and tmux refuses a second
    // session of the same name.
    if (state["state"] == "died") co_await end_forward_session(tmux, found.config_id, forward_id);
    if (!port_is_free(port, forward.value("all_interfaces", false)))
        throw ForwardError("NAS 端口 " + std::to_string(port) + " 已被占用");

    // Declared outside the try block so that the files last through the polling below: ssh and its
    // jump hosts read them while they log in. Return and exception alike then remove them.
    ForwardFiles files;
    std::string command;
    try {
        command = write_forward_files(found, files);
    } catch (ForwardError const&) {
        // These texts are already meant for the user; other exceptions get the prefix that says
        // which step failed.
        throw;
    } catch (std::exception const& e) {
        throw ForwardError(std::string("创建 SSH 配置文件失败: ") + e.what());
    }
    // Both commands go in one run, so that remain-on-exit is set before an ssh that fails at once
    // can take its pane along, and with it the exit code and messages.
    auto created = co_await tmux.run(tmux::then(tmux::new_bash_session(name, command), tmux::set_remain_on_exit(name)));
    if (!created.ok()) {
        auto detail = common::trim(created.err);
        throw ForwardError("创建端口转发会话失败: " + (detail.empty() ? std::string("未知错误") : detail));
    }

    for (auto waited = 0ms; waited < start_limit; waited += start_step) {
        auto const now = co_await forward_state(tmux, name);
        // Even remain-on-exit has not kept the session, for instance because it was killed from
        // elsewhere, so there is no screen to take a reason from.
        if (now["state"] == "stopped") throw ForwardError("端口转发启动失败: 会话已退出");
        // tmux may show the pane dead a moment before it knows the exit status.
        bool const status_known = now.contains("exit_code") || waited + start_step >= start_limit;
        // In the last round waited is 14900 ms and one step reaches the limit, so a dead pane
        // without an exit code is then reported as a failure instead of a timeout.
        if (now["state"] == "died" && status_known) {
            // The screen is read before the session is killed, because its text goes with it.
            auto screen = co_await tmux.run(tmux::capture_screen(name));
            co_await tmux.run(tmux::kill_session(name));
            auto reason = ssh_messages(screen.out);
            // sshpass ends with 5 when the server refused the password.
            if (now.value("exit_code", Json()) == 5 || common::contains(reason, "Permission denied"))
                reason = "认证失败，请检查用户名和密码是否正确";
            // Reached when ssh printed nothing: exit code 255 gives "ssh 已退出，退出码 255".
            if (reason.empty()) reason = "ssh 已退出，退出码 " + common::dump_json(now.value("exit_code", Json()), -1);
            throw ForwardError("端口转发启动失败: " + reason);
        }
        // Neither sign is enough alone. The pane is running from the start, while ssh opens the
        // port only after it has logged in.
        if (now["state"] == "running" && is_listening(port)) {
            log().info("端口转发已启动: {} (NAS 端口 {})", name, port);
            co_return;
        }
        co_await common::pause(start_step);
    }
    // Without this ssh could still finish its login and open the port after the user was told that
    // the start failed.
    co_await tmux.run(tmux::kill_session(name));
    throw ForwardError("端口转发启动超时: NAS 端口 " + std::to_string(port) + " 未开始监听");
}

// Works on its own copy, so state, exit_code, died_at and reason appear in the answer but do not
// get into the stored forward.
Json public_forward(Json forward, Json state)
{
    for (auto& [key, value] : state.items()) forward[key] = value;
    return forward;
}

// Handlers give their answer's JSON; what they throw is answered by the route.
using Work = std::function<awaitable<Json>(Request&)>;
http::Handler answering(Work work)
{
    // The coroutine reads `work` from the lambda object itself, so the handler has to outlive each
    // answer it is still working on.
    return [work = std::move(work)](Request& request) -> awaitable<Answer> {
        Json result = co_await work(request);
        co_return Answer::json(result);
    };
}

}  // namespace

ForwardReading read_forward(Json const& data)
{
    // The check comes before the indexing below, which requires the members to exist. Only the
    // listed fields are taken over: other members of the request are dropped, and an id sent along
    // is replaced by a new one.
    if (auto fault = forward_fields_fault(data)) return {std::nullopt, *fault};
    return {Json{{"id", "fwd_" + common::random_hex(8)},
                 {"listen_port", read_port(data["listen_port"], PortRule::lenient).port},
                 {"target_host", data["target_host"]},
                 {"target_port", read_port(data["target_port"], PortRule::lenient).port},
                 {"all_interfaces", data.value("all_interfaces", Json(false))}},
            ""};
}

// The name is "forward_" and the first 16 hex digits of the digest. The line break keeps the ids
// apart: "a_b" with "c" and "a" with "b_c" give different names, while joining them with "_" would
// give "a_b_c" for both.
std::string forward_session_name(std::string const& config_id, std::string const& forward_id)
{
    // A digest of both ids: tmux expands formats in a new session's name, so no stored
    // text may become one; the same ids always find the same session.
    return "forward_" + common::sha256_hex(config_id + "\n" + forward_id).substr(0, 16);
}

std::optional<std::string> earlier_forward_session_name(std::string const& config_id, std::string const& forward_id)
{
    // This form puts the ids into the name unhashed, so only plain ids can have such a session.
    // For others the callers skip the second lookup.
    if (!is_plain_id(config_id) || !is_plain_id(forward_id)) return std::nullopt;
    return "forward_" + config_id + "_" + forward_id;
}

std::string forward_directives(Json const& forward)
{
    // The values go into the file as text, where a line break in the host would begin another
    // directive. start_forward() turns this exception into its message about the configuration
    // file.
    if (stored_forward_fault(forward)) throw std::invalid_argument("the forward breaks the rules of a stored forward");
    bool const all = forward.value("all_interfaces", false);
    // Without it ssh would stay connected when it cannot bind the port, and start_forward() would
    // wait out its full limit instead of learning the reason.
    std::string text = "    ExitOnForwardFailure yes\n";
    if (all) text += "    GatewayPorts yes\n";
    text += "    LocalForward " + std::string(all ? "*" : "127.0.0.1") + ":" +
        std::to_string(forward["listen_port"].get<long>()) + " " + host_text(forward) + ":" +
        std::to_string(forward["target_port"].get<long>()) + "\n";
    return text;
}

awaitable<void> stop_forwards(programs::TmuxControl& tmux, RemoteConfig const& config)
{
    if (!config.forwards || !config.forwards->is_array()) co_return;
    for (auto const& forward : *config.forwards) {
        // An entry without a text id has no session name to end, so it is skipped and the
        // remaining forwards are still stopped.
        if (!forward.is_object() || !forward.contains("id") || !forward["id"].is_string()) continue;
        auto const forward_id = forward["id"].get<std::string>();
        bool const ended = co_await end_forward_session(tmux, config.id, forward_id);
        if (ended) log().info("已停止端口转发: {}", forward_session_name(config.id, forward_id));
    }
}

void add_port_forward_routes(http::Router& router, programs::TmuxControl& tmux, SSHConfigManager& store,
                             http::Guard config_guard)
{
    auto add = [&router, &config_guard](Verb method, char const* pattern, Work work) {
        router.add({.method = method,
                    .pattern = pattern,
                    .guard = config_guard,
                    .handler = answering(std::move(work)),
                    .failures = http::FailureStyle::success_flag,
                    .report = {.logger = "ssh_config_manager", .lines = {"端口转发操作失败: {text}"}}});
    };
    // The handlers capture these pointers by value and run long after this function has returned,
    // so tmux and store must outlive the router.
    auto* const control = &tmux;
    auto* const config_store = &store;

    add(Verb::get, "/api/remote-configs/{config_id}/forwards",
        [control, config_store](Request& request) -> awaitable<Json> {
            auto found = locate(*config_store, request.path_param("config_id"));
            auto listed = Json::array();
            for (auto const& forward : forwards_of(found.config())) {
                // Without a text id no session can be looked up, so such an entry is left out
                // instead of failing the whole list.
                if (!forward.is_object() || !forward.contains("id") || !forward["id"].is_string()) continue;
                auto state = co_await forward_state_of(*control, found.config_id, forward["id"].get<std::string>());
                listed.push_back(public_forward(forward, std::move(state)));
            }
            Json answer = {{"success", true}, {"forwards", std::move(listed)}};
            co_return answer;
        });

    add(Verb::post, "/api/remote-configs/{config_id}/forwards", [config_store](Request& request) -> awaitable<Json> {
        auto found = locate(*config_store, request.path_param("config_id"));
        auto reading = read_forward(request.json_body());
        if (!reading.forward) co_return failure(reading.error);
        for (auto const& other : forwards_of(found.config())) {
            // Compares within this connection only; a port used by another connection's forward
            // shows up at the start, through port_is_free(). An entry without a port yields null,
            // which equals no port.
            if (other.is_object() && other.value("listen_port", Json()) == (*reading.forward)["listen_port"])
                co_return failure("NAS 端口 " + display_text((*reading.forward)["listen_port"]) + " 已有转发");
        }
        forwards_of(found.config()).push_back(*reading.forward);
        config_store->save_configs(found.configs);
        log().info("已添加端口转发: {} {}", found.config_id, (*reading.forward)["id"].get<std::string>());
        Json answer = {{"success", true}, {"forward", public_forward(*reading.forward, {{"state", "stopped"}})}};
        co_return answer;
    });

    add(Verb::delete_, "/api/remote-configs/{config_id}/forwards/{forward_id}",
        [control, config_store](Request& request) -> awaitable<Json> {
            auto found = locate(*config_store, request.path_param("config_id"), request.path_param("forward_id"));
            // The session ends before the entry goes: once the id is no longer stored, locate()
            // finds nothing and the stop route could not reach a running ssh.
            co_await end_forward_session(*control, found.config_id, request.path_param("forward_id"));
            forwards_of(found.config()).erase(found.index);
            config_store->save_configs(found.configs);
            log().info("已删除端口转发: {} {}", found.config_id, request.path_param("forward_id"));
            Json answer = {{"success", true}};
            co_return answer;
        });

    add(Verb::post, "/api/remote-configs/{config_id}/forwards/{forward_id}/start",
        [control, config_store](Request& request) -> awaitable<Json> {
            auto found = locate(*config_store, request.path_param("config_id"), request.path_param("forward_id"));
            co_await start_forward(*control, found);
            // Asked again rather than assumed, as ssh may have ended since it was seen listening.
            auto state = co_await forward_state_of(*control, found.config_id, request.path_param("forward_id"));
            Json answer = {{"success", true}, {"forward", public_forward(found.forward(), std::move(state))}};
            co_return answer;
        });

    add(Verb::post, "/api/remote-configs/{config_id}/forwards/{forward_id}/stop",
        [control, config_store](Request& request) -> awaitable<Json> {
            auto found = locate(*config_store, request.path_param("config_id"), request.path_param("forward_id"));
            // The result is not needed: stopping a forward that does not run succeeds too. A dead
            // session is removed as well, with its exit code and reason, so "stopped" fits in each
            // case.
            co_await end_forward_session(*control, found.config_id, request.path_param("forward_id"));
            log().info("已停止端口转发: {}", forward_session_name(found.config_id, request.path_param("forward_id")));
            Json answer = {{"success", true}, {"forward", public_forward(found.forward(), {{"state", "stopped"}})}};
            co_return answer;
        });
}

}  // namespace remote
