/*
 * Resolves the jump hosts of a saved connection and prepares the files with which the OpenSSH
 * client passes through them. jump_chain follows the jump_host ids from the target outwards and
 * returns the hops in contact order, the order that jump_servers and write_jump_files keep.
 * check_jump_chains also looks the other way, at the connections that reach the given one, so that
 * a change cannot make their chains too long. Unusable chains are reported as JumpChainError, and
 * the files written belong to the caller, who clears them with remove_files.
 */
#include "remote/jump_hosts.hpp"

#include <algorithm>

#include "remote/known_hosts.hpp"
#include "remote/ssh_keys.hpp"
#include "remote/ssh_target.hpp"

namespace remote {

std::optional<std::string> jump_host_id(Json const& config)
{
    if (!config.is_object() || !config.contains("jump_host")) return std::nullopt;
    auto const& value = config["jump_host"];
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) throw JumpChainError("跳板机必须是已保存连接的 id");
    auto const& id = value.get_ref<std::string const&>();
    if (id.empty()) return std::nullopt;
    return id;
}

std::vector<Json> jump_chain(Json const& config, Json const& saved)
{
    // Walks from the target outwards; the ids seen so far reveal a cycle.
    std::vector<std::string> seen;
    std::optional<std::string> own_id;
    if (config.is_object() && config.contains("id") && config["id"].is_string()) {
        own_id = config["id"].get<std::string>();
        // The target's own id counts as seen, so a chain that leads back to the target is found as
        // a cycle.
        seen.push_back(*own_id);
    }
    std::vector<Json> hops;
    auto next = jump_host_id(config);
    while (next) {
        // The cycle test comes before the length test. For A -> B -> C -> D -> A three hops are
        // already collected when A returns, and the user is told of the cycle instead of the
        // length.
        if (std::find(seen.begin(), seen.end(), *next) != seen.end()) {
            // The user knows the connections by their names (the id where one has none).
            auto const name_of = [&](std::string const& id) {
                // The configuration passed in may hold a newer name than its saved entry, or have
                // no entry yet, so its own id is looked up in config first.
                auto const& named = own_id && *own_id == id ? config : saved.value(id, Json::object());
                auto const name = named.is_object() ? named.value("name", Json()) : Json();
                return name.is_string() && !name.get<std::string>().empty() ? name.get<std::string>() : id;
            };
            std::string path;
            for (auto const& id : seen) path += name_of(id) + " -> ";
            throw JumpChainError("跳板机链路形成循环: " + path + name_of(*next));
        }
        if (!saved.is_object() || !saved.contains(*next) || !saved[*next].is_object())
            throw JumpChainError("跳板机配置不存在: " + *next);
        // Tested before the hop is added: with a limit of 3, the third hop is still taken and a
        // fourth one throws.
        if (hops.size() == max_jump_hosts)
            throw JumpChainError("跳板机链过长: 最多 " + std::to_string(max_jump_hosts) + " 个跳板机");
        seen.push_back(*next);
        hops.push_back(saved[*next]);
        next = jump_host_id(hops.back());
    }
    // The walk collected the hop nearest to the target first, but contact begins at the far end.
    // If the target names B and B names C, the list B, C becomes C, B.
    std::reverse(hops.begin(), hops.end());
    return hops;
}

// The hop's target as the terminal reads it; the text names the hop for the user.
SshTarget hop_target(Json const& hop)
{
    auto reading = read_ssh_target(hop, PortRule::exact);
    if (reading.fault != TargetFault::none)
        throw JumpChainError("跳板机 " + display_text(hop.value("id", Json())) + " 的 " + reading.member + " 无效");
    return *reading.target;
}

std::vector<std::pair<std::string, unsigned>> jump_servers(std::vector<Json> const& hops)
{
    std::vector<std::pair<std::string, unsigned>> servers;
    for (auto const& hop : hops) {
        auto const target = hop_target(hop);
        servers.emplace_back(target.host, static_cast<unsigned>(target.port));
    }
    return servers;
}

namespace {

// The most hops that stand between `config_id` and a saved connection that uses it
// (0 when none does). `path` guards against cycles elsewhere in the store.
std::size_t user_depth(Json const& saved, std::string const& config_id, std::vector<std::string>& path)
{
    std::size_t depth = 0;
    path.push_back(config_id);
    for (auto const& user : jump_host_users(saved, config_id)) {
        // A user already on the path would lead round a cycle and recurse without end, so it is
        // skipped and not counted.
        if (std::find(path.begin(), path.end(), user) != path.end()) continue;
        // If A goes through B and B through config_id, B has depth 1 and config_id gets 1 + 1 = 2.
        depth = std::max(depth, 1 + user_depth(saved, user, path));
    }
    // Leaves the path as it was on entry, so that the next user at the level above is compared
    // with its own ancestors only.
    path.pop_back();
    return depth;
}

}  // namespace

void check_jump_chains(Json const& config, std::string const& config_id, Json const& saved)
{
    auto const hops = jump_chain(config, saved);
    std::vector<std::string> path;
    // The longest chain through this connection is its own hops plus the depth of its users. With
    // 2 hops of its own and users two levels deep the sum is 4, above the limit of 3, although its
    // own chain would pass.
    if (hops.size() + user_depth(saved, config_id, path) > max_jump_hosts)
        throw JumpChainError("跳板机链过长: 最多 " + std::to_string(max_jump_hosts) + " 个跳板机");
}

std::vector<std::string> jump_host_users(Json const& saved, std::string const& config_id)
{
    std::vector<std::string> users;
    if (!saved.is_object()) return users;
    for (auto const& [id, config] : saved.items()) {
        try {
            // A connection without a jump host gives nullopt, which equals no id. One whose
            // jump_host is not text is passed over, so that a single malformed entry does not hide
            // the other users.
            if (jump_host_id(config) == config_id) users.push_back(id);
        } catch (JumpChainError const&) {
        }
    }
    return users;
}

JumpFiles write_jump_files(std::vector<Json> const& hops, std::filesystem::path const& known_hosts,
                           ClientAccount const& account, std::optional<std::filesystem::path> const& log_file)
{
    JumpFiles files;
    try {
        for (auto const& hop : hops) {
            auto const target = hop_target(hop);
            std::string text;
            std::optional<std::filesystem::path> password_file;
            auto const secret = [&hop](char const* member) {
                auto const found = hop.find(member);
                // A missing or non-text secret becomes empty text here; no error is raised at this
                // point.
                return found != hop.end() && found->is_string() ? found->get<std::string>() : std::string();
            };
            if (target.auth == AuthType::key) {
                auto const key = write_private_temp_file(
                    ".ssh_key", unencrypted_private_key(secret("private_key"), secret("passphrase")), account);
                // Each path is recorded right after its file is written, so that the catch block
                // can find it if a later step or hop fails.
                files.secret_files.push_back(key);
                text = ssh_config_text(target, known_hosts, key);
            } else {
                password_file = write_private_temp_file(".ssh_pass", secret("password") + "\n", account);
                files.secret_files.push_back(*password_file);
                text = ssh_config_text(target, known_hosts);
            }
            // At this point proxy_command still belongs to the previous hop, and the first hop has
            // none because it is contacted directly. For hops C, B the configuration of B runs the
            // command through C, and the command left at the end, through B, is for the target.
            if (files.proxy_command) text = with_proxy_command(std::move(text), *files.proxy_command);
            auto const config_file = write_private_temp_file(".ssh_config", text, account);
            files.config_files.push_back(config_file);
            files.host_names.push_back(known_hosts_name(target.host, static_cast<unsigned>(target.port)));
            files.proxy_command = jump_proxy_command(config_file, password_file, log_file);
        }
    } catch (...) {
        remove_files(files.secret_files);
        remove_files(files.config_files);
        throw;
    }
    return files;
}

void remove_files(std::vector<std::filesystem::path>& files)
{
    // Only paths whose removal failed stay in the list. A file that is already gone is no error
    // for std::filesystem::remove, so its path is dropped too and calling this again does no harm.
    std::erase_if(files, [](std::filesystem::path const& file) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        return !ec;
    });
}

}  // namespace remote
