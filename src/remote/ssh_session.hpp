// A logged-in libssh session to a saved or tested connection, reached directly or through
// its jump hosts: the one place that connects, checks host keys against
// <data>/pelmora_known_hosts and authenticates with the password or private key. The
// connection test and the SFTP file panel both log in through it.
//
// Host keys: an unknown key stops the login before the password or key is sent (the key is
// remembered as offered, so that the user can trust exactly that one); a changed key
// refuses it. Only the service's own known-hosts file counts, no ssh configuration.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <libssh/libssh.h>

#include "common/json_file.hpp"

namespace remote {

using namespace std::chrono_literals;

// The TCP connection, the handshake and the authentication each wait at most this long.
inline constexpr std::chrono::seconds connect_timeout = 10s;

// The login failed; the text follows "SSH连接失败: " in what the user reads.
struct LoginFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Stopped at the host key: the server offers another key than the recorded one, or one
// nobody has confirmed yet. `host_key` is what the page shows the user.
struct HostKeyFailure : LoginFailure {
    HostKeyFailure(std::string const& text, common::Json key) : LoginFailure(text), host_key(std::move(key)) { }
    common::Json host_key;
};
struct HostKeyChanged : HostKeyFailure {
    using HostKeyFailure::HostKeyFailure;
};
struct HostKeyUnknown : HostKeyFailure {
    using HostKeyFailure::HostKeyFailure;
};

struct OfferedHostKey {
    std::string type;         // "ssh-ed25519", ...
    std::string fingerprint;  // "SHA256:..."
    std::string base64;       // the key itself, as a known-hosts line holds it
};

struct SessionCloser {
    void operator()(ssh_session session) const;
};
using Session = std::unique_ptr<ssh_session_struct, SessionCloser>;

struct ChannelCloser {
    void operator()(ssh_channel channel) const;
};
using Channel = std::unique_ptr<ssh_channel_struct, ChannelCloser>;

// The library's last error of the session, or `fallback` when it has none.
std::string library_error(ssh_session session, char const* fallback);

// "{host}:{port}" of a configuration, for messages.
std::string hop_text(common::Json const& config);

// Connects and reads the server's host key without checking it; nothing of the user's is
// sent but the user name. Throws LoginFailure.
OfferedHostKey open_session(ssh_session session, std::string const& host, unsigned port, std::string const& username);

class ChannelRelay;

// Blocking, for the worker pool; one thread at a time may use a connection.
class SshConnection {
public:
    // Logs in to `config` (host, port, username, auth_type, password or private_key and
    // passphrase, all plain) through `jump_hosts` (saved configurations, first contacted
    // first). Throws LoginFailure, HostKeyChanged or HostKeyUnknown; a hop's failure
    // names the hop: "跳板机 {host}:{port}: ...".
    SshConnection(common::Json const& config, std::vector<common::Json> const& jump_hosts);
    ~SshConnection();
    SshConnection(SshConnection const&) = delete;
    SshConnection& operator=(SshConnection const&) = delete;

    ssh_session session() const { return session_.get(); }
    OfferedHostKey const& host_key() const { return host_key_; }

private:
    void close();

    // The hops' relays outlive the target's session: each still carries its goodbye.
    std::vector<std::unique_ptr<ChannelRelay>> relays_;
    Session session_;
    OfferedHostKey host_key_;
};

}  // namespace remote
