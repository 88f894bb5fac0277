// How a remote terminal starts the OpenSSH client: the private SSH configuration file
// (host alias `target`), the private password file that `sshpass` reads, and the `bash -c`
// command line that names only those two files. `sshpass` and `ssh` run as the local
// account of the shells (setpriv), never as root: a hostile server that exploits a client
// bug gets no more than that account has. Their files belong to that account, mode 0600. The password never appears on
// a command line or in a shell-parsed string, and nothing of the configuration enters the command line: host, port and
// user live in the configuration file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "remote/ssh_target.hpp"

namespace remote {

// The local account that runs the OpenSSH client.
struct ClientAccount {
    unsigned uid = 0;
    unsigned gid = 0;
};

// The configuration file's text: "Host target" and its indented directives, one a line.
// Only a host key recorded in `known_hosts` is accepted; ssh's errors go to its log file.
// A password login offers only the password. A key login (target.auth key) offers only
// `identity_file`, never prompts (BatchMode) and logs its errors.
// Throws std::invalid_argument when host or user is not an ssh_config word, or a key
// login has no identity file. A `secret_file` (the password or key file) is removed by ssh
// itself right after the login succeeded (LocalCommand), before the remote sends anything.
std::string ssh_config_text(SshTarget const& target, std::filesystem::path const& known_hosts,
                            std::filesystem::path const& identity_file = {},
                            std::filesystem::path const& secret_file = {});

// A configuration text with a ProxyCommand directive added: ssh reaches its host through
// `command` instead of a TCP connection of its own.
std::string with_proxy_command(std::string config_text, std::string const& command);

// The ProxyCommand through a jump host: the hop's own ssh with the hop's configuration file
// (alias `target`) relaying to [%h]:%p (`ssh -W`), under sshpass reading the hop's password
// file, or alone for a key login (no password file). Each hop needs its own sshpass: one
// sshpass answers one password prompt only. Runs as the account of the ssh that starts it.
// With `log_file`, the hop's ssh writes its errors there (-E) instead of into the pane, where
// the reason of a failed login is read from.
std::string jump_proxy_command(std::filesystem::path const& hop_config_file,
                               std::optional<std::filesystem::path> const& hop_password_file,
                               std::optional<std::filesystem::path> const& log_file = std::nullopt);

// The command line for `bash -c`: setpriv switching to `account`, sshpass reading the
// password file, then ssh with its messages appended to `log_file`, the configuration file
// and the alias `target`. The paths are shell-quoted. ssh's messages go to the file rather
// than the pane: a pane whose program ends at once may lose its last words.
std::string ssh_command_line(std::filesystem::path const& config_file, std::filesystem::path const& password_file,
                             std::filesystem::path const& log_file, ClientAccount const& account);
// The same for a key login: ssh alone.
std::string ssh_key_command_line(std::filesystem::path const& config_file, std::filesystem::path const& log_file,
                                 ClientAccount const& account);

// The command line of a port forward: ssh with no remote command (-N), giving up on a dead
// connection after three unanswered keep-alives, under sshpass reading the password file,
// or alone for a key login (no password file).
std::string ssh_forward_command_line(std::filesystem::path const& config_file,
                                     std::optional<std::filesystem::path> const& password_file,
                                     ClientAccount const& account);

// Creates a new file "pelmora_<random><suffix>" in the system temporary directory with
// mode 0600, owned by `owner` when given, and writes `contents`. Throws
// std::runtime_error with the system's text; a file that was created is removed again on
// failure.
std::filesystem::path write_private_temp_file(std::string_view suffix, std::string_view contents,
                                              std::optional<ClientAccount> owner = std::nullopt);

// Reads a file that the client's account may have changed or replaced: never through a
// link, a regular file only, at most `limit` bytes. Throws std::runtime_error.
std::string read_client_file(std::filesystem::path const& path, std::size_t limit = 1024 * 1024);

}  // namespace remote
