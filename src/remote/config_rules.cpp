/*
 * Judges saved connections and their port forwards, answering with the first fault as text for the
 * user or with nullopt. A whole store goes through remote_store_fault and a single connection
 * through saved_connection_fault; both apply own_fault to what a connection shows by itself, then
 * chain_fault to its jump chain. own_fault ends with the forwards, where stored_forward_fault adds
 * the stored form to the rules of forward_fields_fault. No state is kept between calls, but the
 * order of the checks matters, since later ones read members whose type an earlier one has
 * established.
 */
#include "remote/config_rules.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "remote/jump_hosts.hpp"
#include "remote/ssh_target.hpp"

namespace remote {

namespace {

// The members of a saved connection that must be text when present (null counts as absent).
constexpr std::array<char const*, 8> text_members = {"name",     "host",        "username",   "protocol",
                                                     "password", "private_key", "passphrase", "auth_type"};

std::optional<std::string> target_fault(Json const& config)
{
    auto const reading = read_ssh_target(config, PortRule::lenient);
    switch (reading.fault) {
    case TargetFault::none:
        return std::nullopt;
    case TargetFault::missing:
        return "缺少必填字段: " + reading.member;
    case TargetFault::port_not_a_number:
    case TargetFault::port_out_of_range:
        return port_fault_message(reading.fault);
    case TargetFault::bad_host:
        return "主机地址无效";
    case TargetFault::bad_username:
        return "用户名无效";
    case TargetFault::bad_auth_type:
        return auth_type_fault_message();
    }
    // Reached only by a fault value that has no case above, so an enumerator added to TargetFault
    // without a case here is still refused, not accepted.
    return "连接配置无效";
}

std::optional<std::string> forwards_fault(Json const& config)
{
    auto const found = config.find("forwards");
    // Absent and null both mean no forwards; an empty array passes too, as the loop then has
    // nothing to judge.
    if (found == config.end() || found->is_null()) return std::nullopt;
    if (!found->is_array()) return "forwards 必须是数组";
    std::vector<std::string> ids;
    for (auto const& forward : *found) {
        if (auto fault = stored_forward_fault(forward)) return "端口转发: " + *fault;
        // The reference can be taken without a type check because stored_forward_fault has just
        // established that the id is text.
        auto const& id = forward["id"].get_ref<std::string const&>();
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) return "端口转发 " + id + ": id 重复";
        ids.push_back(id);
    }
    return std::nullopt;
}

// What can be judged of one connection alone; the jump chain needs the others too.
std::optional<std::string> own_fault(std::string const& key, Json const& config)
{
    // The key is judged before the content, so a bad key is reported even when the value under it
    // is not an object.
    if (!is_plain_id(key)) return "id 无效";
    if (!config.is_object()) return "不是JSON对象";
    if (config.contains("id") && (!config["id"].is_string() || !is_plain_id(config["id"].get<std::string>())))
        return "id 无效";
    for (auto const* member : text_members) {
        auto const found = config.find(member);
        if (found != config.end() && !found->is_string() && !found->is_null())
            return std::string("字段必须是文本: ") + member;
    }
    if (auto fault = target_fault(config)) return fault;
    // The loop over text_members lets null pass, so these two are held to real text here. It runs
    // after target_fault, which reports missing fields first.
    for (auto const* member : {"host", "username"}) {
        if (!config[member].is_string()) return std::string("缺少必填字段: ") + member;
    }
    // jump_host_id throws when the member is not text; catching it here turns that into an
    // ordinary fault, so the caller gets one kind of answer.
    try {
        auto const jump_host = jump_host_id(config);
        if (jump_host && !is_plain_id(*jump_host)) return "跳板机 id 无效";
    } catch (JumpChainError const& e) {
        return e.what();
    }
    return forwards_fault(config);
}

std::optional<std::string> chain_fault(std::string const& key, Json const& config, Json const& saved)
{
    try {
        check_jump_chains(config, key, saved);
        return std::nullopt;
    } catch (JumpChainError const& e) {
        return e.what();
    }
}

}  // namespace

bool is_plain_id(std::string_view id)
{
    // With longest_id at 64, an id of 64 characters passes, while one of 65 and the empty one are
    // refused.
    if (id.empty() || id.size() > longest_id) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::optional<std::string> forward_fields_fault(Json const& data)
{
    // This has to come first: value() throws on JSON that is not an object.
    if (!data.is_object()) return "请求数据必须是JSON对象";
    auto const listen = read_port(data.value("listen_port", Json()), PortRule::lenient);
    if (listen.fault != TargetFault::none || listen.port < lowest_forward_port)
        return "NAS 端口必须在 1024-65535 范围内";
    auto const host = data.value("target_host", Json());
    // The type is tested first, as get<std::string>() throws on anything but text. A bracketed
    // address such as "[fd00::1]" is refused for its brackets.
    if (!host.is_string() || !is_ssh_config_word(host.get<std::string>()) ||
        host.get<std::string>().find_first_of("[]/") != std::string::npos)
        return "目标主机无效";
    auto const target_port = read_port(data.value("target_port", Json()), PortRule::lenient);
    if (target_port.fault != TargetFault::none) return "目标端口必须在 1-65535 范围内";
    // An absent member takes the default false and passes, but an explicit null is not a boolean
    // and is refused.
    if (!data.value("all_interfaces", Json(false)).is_boolean()) return "all_interfaces 必须是 true 或 false";
    return std::nullopt;
}

std::optional<std::string> stored_forward_fault(Json const& forward)
{
    if (!forward.is_object()) return "不是JSON对象";
    // A missing id becomes null here and so fails the same test as an id of the wrong type.
    auto const id = forward.value("id", Json());
    if (!id.is_string() || !is_plain_id(id.get<std::string>())) return "id 无效";
    if (auto fault = forward_fields_fault(forward)) return fault;
    // The ssh configuration writes them as integers; a text port is how a request sends them.
    if (!forward["listen_port"].is_number_integer()) return "NAS 端口必须在 1024-65535 范围内";
    if (!forward["target_port"].is_number_integer()) return "目标端口必须在 1-65535 范围内";
    return std::nullopt;
}

std::optional<std::string> saved_connection_fault(std::string const& key, Json const& config, Json const& saved)
{
    // The chain is judged only once the connection's own members are in order, so its key and its
    // jump host id are well formed by then.
    if (auto fault = own_fault(key, config)) return fault;
    return chain_fault(key, config, saved);
}

std::optional<std::string> remote_store_fault(Json const& store)
{
    if (!store.is_object()) return "不是JSON对象";
    // Every connection alone first, so that a chain is only walked through plain ids.
    auto const named = [](std::string const& key) { return is_plain_id(key) ? key : std::string("(id 无效)"); };
    for (auto const& [key, config] : store.items()) {
        if (auto fault = own_fault(key, config)) return "配置 " + named(key) + ": " + *fault;
    }
    for (auto const& [key, config] : store.items()) {
        if (auto fault = chain_fault(key, config, store)) return "配置 " + key + ": " + *fault;
    }
    return std::nullopt;
}

}  // namespace remote
