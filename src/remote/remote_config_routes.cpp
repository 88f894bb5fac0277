#include "remote/remote_config_routes.hpp"

#include <array>
#include <optional>
#include <stdexcept>

#include "common/logging.hpp"
#include "programs/worker_pool.hpp"
#include "remote/connection_check.hpp"
#include "remote/jump_hosts.hpp"
#include "remote/known_hosts.hpp"
#include "remote/port_forwards.hpp"
#include "remote/remote_config_store.hpp"
#include "remote/ssh_command.hpp"
#include "remote/ssh_keys.hpp"
#include "remote/ssh_target.hpp"

namespace remote {

namespace {

using boost::asio::awaitable;
using http::Answer;
using http::Request;
using http::Verb;

using http::failure;

Json success() { return {{"success", true}}; }

// The handlers that look up members of the body themselves read it through here; create and update
// hand the body to the store as it came.
Json parse_object(Request const& request)
{
    auto body = request.json_body();
    // An array, string or number is valid JSON too, but member access by name on it would throw a
    // far less readable error further on.
    if (!body.is_object()) throw std::runtime_error("请求数据必须是JSON对象");
    return body;
}

// A key login tested from the dialog of a saved connection, without the key pasted again:
// the stored key and passphrase of its `id` take the empty places.
void take_stored_key(SSHConfigManager& store, Json& config)
{
    // A key in the request ends the matter: the stored passphrase belongs to the stored key and
    // must not be paired with a new one.
    if (config.contains("private_key") && !is_empty_value(config["private_key"])) return;
    if (!config.contains("id") || !config["id"].is_string()) return;
    auto const configs = store.load_configs();
    auto const* saved = find_config(configs, config["id"].get_ref<std::string const&>());
    // An unknown `id` is no error here; the caller's check for required fields then reports the
    // missing key.
    if (!saved) return;
    // Fills one member only if the request left it out or empty and the store has a value. With
    // {"id": "a", "private_key": "", "passphrase": "x"} the stored key is taken, but the typed "x"
    // stays.
    auto take = [&config](char const* member, std::optional<std::string> const& stored) {
        bool const given = config.contains(member) && !is_empty_value(config[member]);
        if (!given && stored) config[member] = *stored;
    };
    take("private_key", saved->private_key);
    take("passphrase", saved->passphrase);
}

// The login blocks for up to its time-outs, so it runs on the pool of libssh work. Kept out of the
// handlers' co_await expressions: GCC 12 destroys a lambda temporary there twice.
awaitable<Json> run_test(SSHConfigManager& store, Json config)
{
    // The jump hosts come from the saved connections, read here on the loop thread.
    std::vector<Json> hops;
    try {
        hops = jump_chain(config, to_json(store.load_configs()));
    } catch (JumpChainError const& e) {
        co_return failure(std::string("SSH连接失败: ") + e.what());
    }
    auto work = [config = std::move(config), hops = std::move(hops)] { return test_ssh_connection(config, hops); };
    Json result = co_await programs::on_ssh_pool(std::move(work));
    co_return result;
}

awaitable<Answer> get_remote_configs(SSHConfigManager& store, Request&)
{
    co_return Answer::json({{"success", true}, {"configs", public_configs(store.load_configs())}});
}

awaitable<Answer> create_remote_config(SSHConfigManager& store, Request& request)
{
    auto const config = store.create_config(request.json_body());
    co_return Answer::json({{"success", true}, {"config", public_config(config)}});
}

awaitable<Answer> update_remote_config(SSHConfigManager& store, Request& request)
{
    auto data = request.json_body();
    store.update_config(request.path_param("config_id"), data);
    co_return Answer::json(success());
}

// A connection that others use as their jump host is deleted only once the user has
// confirmed it (query `confirm=true`); those connections then connect directly.
std::optional<Json> unconfirmed_jump_host_delete(SSHConfigManager& store, Request const& request)
{
    // Only the exact text "true" confirms; any other value, or none, leads to the check below.
    if (request.query_param("confirm") == "true") return std::nullopt;
    auto const configs = store.load_configs();
    auto const users = jump_host_users(to_json(configs), request.path_param("config_id"));
    if (users.empty()) return std::nullopt;
    std::string names;
    for (auto const& id : users) {
        auto const* user = find_config(configs, id);
        // A connection without a name is shown by its id: users "a" (named NAS) and "b" (unnamed)
        // give "NAS、b".
        names += (names.empty() ? "" : "、") + (user && user->name ? *user->name : id);
    }
    auto answer = failure("该连接是以下连接的跳板机: " + names + "。确认删除后，这些连接将改为直接连接");
    // These two members let the client tell a request for confirmation from a plain failure;
    // `jump_host_users` carries the ids, while the message carries the names.
    answer["confirm_required"] = true;
    answer["jump_host_users"] = users;
    return answer;
}

awaitable<Answer> delete_remote_config(SSHConfigManager& store, Request& request, programs::TmuxControl* tmux)
{
    if (auto refusal = unconfirmed_jump_host_delete(store, request)) co_return Answer::json(*refusal);
    if (tmux) {
        // Its forwards would run on with nothing left to list or stop them.
        auto const configs = store.load_configs();
        if (auto const* config = find_config(configs, request.path_param("config_id")))
            co_await stop_forwards(*tmux, *config);
    }
    store.delete_config(request.path_param("config_id"));
    co_return Answer::json(success());
}

// The saved connection that gets the new key: `config_id` of the body, or a new one.
RemoteConfig connection_for_key(SSHConfigManager& store, Json data, std::string const& private_key)
{
    // The mere presence of `config_id` decides: {"config_id": null} does not create a connection
    // but ends in the 404 below.
    if (!data.contains("config_id")) {
        data["auth_type"] = "key";
        data["private_key"] = private_key;
        // A passphrase sent in the body has nothing to do with the key just generated and must not
        // be stored beside it.
        data.erase("passphrase");
        return store.create_config(data);
    }
    if (!data["config_id"].is_string()) throw http::ApiError(404, "配置不存在");
    auto const config_id = data["config_id"].get<std::string>();
    // Only the login type and the key are passed on; a host, port or name sent along with
    // `config_id` is ignored.
    store.update_config(config_id, {{"auth_type", "key"}, {"private_key", private_key}});
    // Loaded again after the update so that the answer shows the connection as it is now stored.
    // The return copies the entry, since `configs` ends with this function.
    auto const configs = store.load_configs();
    auto const* updated = find_config(configs, config_id);
    if (!updated) throw http::ApiError(404, "配置不存在");
    return *updated;
}

// A new Ed25519 pair for the connection `config_id` of the body, or for a new connection
// made from the body (name, host, port, username): the private half is stored encrypted
// and turns the connection into a key login; the public half is answered for the user to
// put into the server's authorized_keys.
awaitable<Answer> generate_key_pair(SSHConfigManager& store, Request& request)
{
    auto const data = parse_object(request);
    auto const pair = generate_ed25519_pair("pelmora");
    auto const config = connection_for_key(store, data, pair.private_key);
    common::logger("ssh_config_manager").info("已生成 Ed25519 密钥对: {}", config.id);
    co_return Answer::json({{"success", true}, {"config", public_config(config)}, {"public_key", pair.public_key}});
}

awaitable<Answer> get_known_hosts(Request&)
{
    auto entries = Json::array();
    for (auto const& entry : list_known_hosts()) entries.push_back(to_json(entry));
    co_return Answer::json({{"success", true}, {"entries", std::move(entries)}});
}

awaitable<Answer> forget_known_host_entry(Request& request)
{
    forget_known_host(request.path_param("entry_id"));
    co_return Answer::json(success());
}

// Holds its values by copy, so the worker thread does not depend on the request or its parsed
// body. The port of 0 is a placeholder until the checked one is set.
struct TrustRequest {
    std::string host;
    unsigned port = 0;
    std::string fingerprint;
};

// The user confirmed the fingerprint a server showed: its key is recorded if the server
// still offers exactly that key. The connection to it blocks, so it runs on the pool.
awaitable<bool> run_trust(TrustRequest trust)
{
    auto work = [trust = std::move(trust)] { return trust_host_key(trust.host, trust.port, trust.fingerprint); };
    bool const added = co_await programs::on_ssh_pool(std::move(work));
    co_return added;
}

awaitable<Answer> trust_known_host(Request& request)
{
    auto const body = parse_object(request);
    TrustRequest trust;
    auto const host = body.value("host", Json());
    auto const fingerprint = body.value("fingerprint", Json());
    if (!host.is_string() || !is_ssh_config_word(host.get<std::string>()))
        co_return Answer::json(failure("主机地址无效"));
    if (!fingerprint.is_string() || !fingerprint.get<std::string>().starts_with("SHA256:"))
        co_return Answer::json(failure("缺少必填字段: fingerprint"));
    auto const port = read_port(body.value("port", Json(22)), PortRule::lenient);
    if (port.fault != TargetFault::none) co_return Answer::json(failure(port_fault_message(port.fault)));
    trust = {host.get<std::string>(), static_cast<unsigned>(port.port), fingerprint.get<std::string>()};
    auto const name = known_hosts_name(trust.host, trust.port);
    auto const confirmed = trust.fingerprint;
    bool const added = co_await run_trust(std::move(trust));
    if (added) common::logger("ssh_config_manager").info("已信任主机密钥: {} {}", name, confirmed);
    co_return Answer::json(success());
}

awaitable<Answer> test_remote_connection(SSHConfigManager& store, Request& request)
{
    auto config = parse_object(request);
    bool const key_login = read_auth_type(config) == AuthType::key;
    if (key_login) take_stored_key(store, config);
    for (auto const* field : {"host", "port", "username", key_login ? "private_key" : "password"}) {
        if (!config.contains(field) || is_empty_value(config[field]))
            co_return Answer::json(failure(std::string("缺少必填字段: ") + field));
    }
    common::logger("pelmora").info("测试SSH连接: {}", target_text(config));
    co_return Answer::json(co_await run_test(store, std::move(config)));
}

awaitable<Answer> test_saved_connection(SSHConfigManager& store, Request& request)
{
    auto const configs = store.load_configs();
    auto const* saved = find_config(configs, request.path_param("config_id"));
    if (!saved) co_return Answer::json(failure("配置不存在"));
    auto config = to_json(*saved);
    if (!config.is_object()) throw std::runtime_error("配置格式错误: 不是JSON对象");
    for (auto const* field : {"username", "host", "port"}) {
        if (!config.contains(field)) throw std::runtime_error(std::string("配置缺少字段: ") + field);
    }
    common::logger("pelmora").info("测试已保存的SSH连接: {}", target_text(config));
    co_return Answer::json(co_await run_test(store, std::move(config)));
}

// A handler above, given the store.
http::Handler with_store(SSHConfigManager& store, awaitable<Answer> (*handler)(SSHConfigManager&, Request&))
{
    // The lambda is no coroutine itself; it passes the references on to the handler, whose frame
    // therefore does not depend on the lambda's captures.
    return [&store, handler](Request& request) { return handler(store, request); };
}

// A failure of a saved-connection route, logged under the store's logger.
http::FailureReport config_failure(char const* line, Json members = Json::object())
{
    return {.logger = "ssh_config_manager", .lines = {line}, .members = std::move(members)};
}

}  // namespace

// Every route here answers its failures with `success` false, also those of the server.
void add_remote_config_routes(http::Router& router, SSHConfigManager& store, http::Guard const& config_guard,
                              programs::TmuxControl* tmux)
{
    auto const add = [&router, &config_guard](Verb method, char const* path, http::Handler handler,
                                              http::FailureReport report) {
        router.add_with_success_flag(method, path, config_guard, std::move(handler), std::move(report));
    };
    add(Verb::get, "/api/remote-configs", with_store(store, get_remote_configs),
        config_failure("获取远程配置失败: {text}", {{"configs", Json::array()}}));
    add(Verb::post, "/api/remote-configs", with_store(store, create_remote_config),
        config_failure("创建远程配置失败: {text}"));
    add(Verb::put, "/api/remote-configs/{config_id}", with_store(store, update_remote_config),
        config_failure("更新远程配置失败: {text}"));
    add(
        Verb::delete_, "/api/remote-configs/{config_id}",
        [&store, tmux](Request& request) { return delete_remote_config(store, request, tmux); },
        config_failure("删除远程配置失败: {text}"));
    add(Verb::post, "/api/remote-configs/generate-key", with_store(store, generate_key_pair),
        config_failure("生成密钥对失败: {text}"));
    add(Verb::get, "/api/known-hosts", get_known_hosts,
        config_failure("读取已知主机失败: {text}", {{"entries", Json::array()}}));
    add(Verb::post, "/api/known-hosts", trust_known_host, config_failure("信任主机密钥失败: {text}"));
    add(Verb::delete_, "/api/known-hosts/{entry_id}", forget_known_host_entry, {});
}

void add_connection_test_routes(http::Router& router, SSHConfigManager& store, http::Guard const& main_guard)
{
    router.add_with_success_flag(Verb::post, "/api/remote-configs/test", main_guard,
                                 with_store(store, test_remote_connection), {.lines = {"测试远程连接失败: {text}"}});
    router.add_with_success_flag(Verb::post, "/api/remote-configs/{config_id}/test", main_guard,
                                 with_store(store, test_saved_connection), {.lines = {"测试已保存连接失败: {text}"}});
}

}  // namespace remote
