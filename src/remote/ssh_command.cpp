#include "remote/ssh_command.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_descriptor.hpp"
#include "common/text.hpp"

namespace remote {

namespace {

// A path as one ssh_config argument: double-quoted, and "%" doubled because ssh expands
// %-tokens in file names.
std::string config_path_argument(std::filesystem::path const& path)
{
    std::string quoted = "\"";
    for (char c : path.string()) {
        if (c == '%') quoted += "%%";
        else quoted += c;
    }
    return quoted + '"';
}

// Runs the rest of the command line as the account, with its groups and a clean
// environment (HOME, USER, SHELL and PATH of the account).
std::string as_account(ClientAccount const& account)
{
    return "setpriv --reuid=" + std::to_string(account.uid) + " --regid=" + std::to_string(account.gid) +
        " --init-groups --reset-env -- ";
}

}  // namespace

std::string ssh_config_text(SshTarget const& target, std::filesystem::path const& known_hosts,
                            std::filesystem::path const& identity_file, std::filesystem::path const& secret_file)
{
    if (!is_ssh_config_word(target.host) || !is_ssh_config_word(target.username))
        throw std::invalid_argument("host or user name is not a plain word");
    bool const key_login = target.auth == AuthType::key;
    if (key_login && identity_file.empty()) throw std::invalid_argument("a key login needs its identity file");
    std::string text = "Host target\n";
    auto line = [&text](std::string const& directive) { text += "    " + directive + "\n"; };
    line("HostName " + target.host);
    line("Port " + std::to_string(target.port));
    line("User " + target.username);
    line("ServerAliveInterval 30");
    line("ServerAliveCountMax 2147483647");
    // Keys are trusted by the user beforehand (the page shows an unknown key's fingerprint):
    // ssh itself never adds one.
    line("StrictHostKeyChecking yes");
    line("UserKnownHostsFile " + config_path_argument(std::filesystem::absolute(known_hosts)));
    // Errors go to ssh's log file (-E), never to the pane: the reason a login failed is read
    // from there.
    line("LogLevel ERROR");
    line("ConnectTimeout 5");
    line("TCPKeepAlive yes");
    line("Compression yes");
    line("GSSAPIAuthentication no");
    if (!secret_file.empty()) {
        // Run by ssh after a successful login and before the session starts. The rest of
        // the line is the command (for the shell), with %-tokens expanded.
        std::string command = "rm -f -- " + common::shell_quote(std::filesystem::absolute(secret_file).string());
        std::string escaped;
        for (char c : command) escaped += c == '%' ? std::string("%%") : std::string(1, c);
        line("PermitLocalCommand yes");
        line("LocalCommand " + escaped);
    }
    if (!key_login) {
        line("PasswordAuthentication yes");
        line("PubkeyAuthentication no");
        return text;
    }
    line("PasswordAuthentication no");
    line("KbdInteractiveAuthentication no");
    line("PubkeyAuthentication yes");
    line("IdentityFile " + config_path_argument(std::filesystem::absolute(identity_file)));
    line("IdentitiesOnly yes");
    line("IdentityAgent none");
    line("BatchMode yes");
    return text;
}

std::string with_proxy_command(std::string config_text, std::string const& command)
{
    // ssh expands %-tokens in the command: "[%h]:%p" stays, every other "%" is doubled
    // by the caller's quoting (jump_proxy_command).
    config_text.append("    ProxyCommand ").append(command).append("\n");
    return config_text;
}

std::string jump_proxy_command(std::filesystem::path const& hop_config_file,
                               std::optional<std::filesystem::path> const& hop_password_file,
                               std::optional<std::filesystem::path> const& log_file)
{
    auto quoted = [](std::filesystem::path const& path) {
        std::string escaped;
        for (char c : common::shell_quote(std::filesystem::absolute(path).string()))
            escaped += c == '%' ? std::string("%%") : std::string(1, c);
        return escaped;
    };
    std::string command;
    if (hop_password_file) command = "sshpass -f " + quoted(*hop_password_file) + " ";
    command += "ssh ";
    if (log_file) command += "-E " + quoted(*log_file) + " ";
    return command + "-F " + quoted(hop_config_file) + " -W '[%h]:%p' target";
}

std::string ssh_command_line(std::filesystem::path const& config_file, std::filesystem::path const& password_file,
                             std::filesystem::path const& log_file, ClientAccount const& account)
{
    return as_account(account) + "sshpass -f " + common::shell_quote(password_file.string()) + " ssh -E " +
        common::shell_quote(log_file.string()) + " -F " + common::shell_quote(config_file.string()) + " target";
}

std::string ssh_key_command_line(std::filesystem::path const& config_file, std::filesystem::path const& log_file,
                                 ClientAccount const& account)
{
    return as_account(account) + "ssh -E " + common::shell_quote(log_file.string()) + " -F " +
        common::shell_quote(config_file.string()) + " target";
}

std::string ssh_forward_command_line(std::filesystem::path const& config_file,
                                     std::optional<std::filesystem::path> const& password_file,
                                     ClientAccount const& account)
{
    std::string command = as_account(account);
    if (password_file) command += "sshpass -f " + common::shell_quote(password_file->string()) + " ";
    // Options on the command line win over the file's "never give up" keep-alive count.
    // ssh's own errors (a port it cannot bind, a refused login) stay readable in the pane.
    return command + "ssh -F " + common::shell_quote(config_file.string()) +
        " -N -o ServerAliveCountMax=3 -o LogLevel=ERROR target";
}

std::filesystem::path write_private_temp_file(std::string_view suffix, std::string_view contents,
                                              std::optional<ClientAccount> owner)
{
    std::string name = (std::filesystem::temp_directory_path() / "pelmora_XXXXXX").string();
    name += suffix;
    // mkstemps creates the file with mode 0600 and a name nobody else holds.
    common::FileDescriptor file{::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC)};
    if (!file) throw std::runtime_error(std::strerror(errno));
    auto fail = [&] {
        std::string reason = std::strerror(errno);
        file.reset();
        ::unlink(name.c_str());
        throw std::runtime_error(reason);
    };
    if (owner && ::fchown(file.get(), owner->uid, owner->gid) != 0) fail();

    std::size_t written = 0;
    while (written < contents.size()) {
        auto n = ::write(file.get(), contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail();
        written += static_cast<std::size_t>(n);
    }
    if (!file.close()) {
        std::string reason = std::strerror(errno);
        ::unlink(name.c_str());
        throw std::runtime_error(reason);
    }
    return name;
}

std::string read_client_file(std::filesystem::path const& path, std::size_t limit)
{
    common::FileDescriptor const file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!file) throw std::runtime_error(path.string() + ": " + std::strerror(errno));
    struct stat info { };
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        throw std::runtime_error(path.string() + ": not a regular file");
    std::string text;
    char buffer[16384];
    for (;;) {
        auto const n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > limit) {
            text.resize(limit);
            break;
        }
    }
    return text;
}

}  // namespace remote
