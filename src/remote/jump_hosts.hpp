// Jump hosts: a saved connection may name another saved connection (`jump_host`, its id)
// through which it is reached, and that one may name a further one, up to
// max_jump_hosts. The chain is always read from the saved connections, so that each hop
// logs in with its own stored password or key.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json_file.hpp"
#include "remote/ssh_command.hpp"

namespace remote {

using common::Json;

inline constexpr std::size_t max_jump_hosts = 3;

// A chain that cannot be used; the text is for the user.
struct JumpChainError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The `jump_host` id of a configuration, or nullopt when it names none (absent, null or
// empty text). Throws JumpChainError when it is something other than text.
std::optional<std::string> jump_host_id(Json const& config);

// The saved connections that lead to `config`, in the order they are contacted: the first
// is reached directly from the NAS, the last one connects to `config`'s own host. Empty
// without a jump host. `saved` is the id -> configuration map of load_configs().
// Throws JumpChainError for a jump host that is not saved, a cycle, or more than
// max_jump_hosts hops.
std::vector<Json> jump_chain(Json const& config, Json const& saved);

// The hosts and ports of the jump hosts, in the order they are contacted. Throws
// JumpChainError for a hop whose saved configuration lacks a usable host or port.
std::vector<std::pair<std::string, unsigned>> jump_servers(std::vector<Json> const& hops);

// Checks the chain of `config` (saved as `saved[config_id]`, or new) and the chains of every
// saved connection that reaches it through jump hosts. Throws JumpChainError.
void check_jump_chains(Json const& config, std::string const& config_id, Json const& saved);

// The ids of the saved connections whose `jump_host` is `config_id`.
std::vector<std::string> jump_host_users(Json const& saved, std::string const& config_id);

// What the OpenSSH client needs to go through the jump hosts: each hop's own password or
// key file and configuration file (alias `target`, the same host-key rules and known-hosts
// file as the target's), each one reached through the one before.
struct JumpFiles {
    std::vector<std::filesystem::path> secret_files;  // may go once every hop has logged in
    std::vector<std::filesystem::path> config_files;
    std::vector<std::string> host_names;       // known_hosts_name of each hop
    std::optional<std::string> proxy_command;  // for the target; nullopt without hops
};
// Writes them (mode 0600, owned by `account`) for `hops` as jump_chain gives them; each
// hop's ssh writes its errors to `log_file` when there is one. On failure removes what it
// wrote and throws.
JumpFiles write_jump_files(std::vector<Json> const& hops, std::filesystem::path const& known_hosts,
                           ClientAccount const& account,
                           std::optional<std::filesystem::path> const& log_file = std::nullopt);
// Removes the files; failures are left to the caller's next attempt (the lists keep them).
void remove_files(std::vector<std::filesystem::path>& files);

}  // namespace remote
