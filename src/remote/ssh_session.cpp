#include "remote/ssh_session.hpp"

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/file_descriptor.hpp"
#include "remote/known_hosts.hpp"
#include "remote/remote_config_store.hpp"
#include "remote/ssh_keys.hpp"
#include "remote/ssh_target.hpp"

namespace remote {

void SessionCloser::operator()(ssh_session session) const
{
    if (ssh_is_connected(session)) ssh_disconnect(session);
    ssh_free(session);
}

void ChannelCloser::operator()(ssh_channel channel) const
{
    if (ssh_channel_is_open(channel)) ssh_channel_close(channel);
    ssh_channel_free(channel);
}

std::string library_error(ssh_session session, char const* fallback)
{
    std::string text = ssh_get_error(session);
    return text.empty() ? fallback : text;
}

namespace {

common::Json member(common::Json const& config, char const* field)
{
    return config.is_object() && config.contains(field) ? config[field] : common::Json();
}

std::string text_member(common::Json const& config, char const* field)
{
    auto const value = member(config, field);
    if (value.is_null()) return "";
    if (!value.is_string()) throw LoginFailure(std::string(field) + " must be text");
    return value.get<std::string>();
}

void set_option(ssh_session session, ssh_options_e option, void const* value, char const* name)
{
    if (ssh_options_set(session, option, value) < 0)
        throw LoginFailure(std::string("invalid ") + name + ": " + library_error(session, "rejected"));
}

OfferedHostKey server_host_key(ssh_session session)
{
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK || !key)
        throw LoginFailure("cannot read the host key: " + library_error(session, "no host key"));
    SshKey owned(key);
    char* base64 = nullptr;
    if (ssh_pki_export_pubkey_base64(owned.get(), &base64) != SSH_OK || !base64)
        throw LoginFailure("cannot read the host key: " + library_error(session, "no host key"));
    std::string blob(base64);
    ssh_string_free_char(base64);
    return {key_type_name(owned.get()), sha256_fingerprint(owned.get()), std::move(blob)};
}

HostKeyChanged changed_key(std::string const& target, OfferedHostKey const& offered)
{
    auto const fingerprints = recorded_fingerprints(target);
    common::Json host_key = {{"type", offered.type},
                             {"fingerprint", offered.fingerprint},
                             {"status", "changed"},
                             {"recorded_fingerprints", fingerprints}};
    return HostKeyChanged(changed_host_key_text(target, offered.type, offered.fingerprint), std::move(host_key));
}

// The server is remembered with the key it offered, so that the user's trust records that
// key whichever way the server was reached.
HostKeyUnknown unknown_key(std::string const& host, unsigned port, OfferedHostKey const& offered)
{
    auto const name = known_hosts_name(host, port);
    remember_offered_key(name, offered.type, offered.base64, offered.fingerprint);
    common::Json host_key = {{"type", offered.type},
                             {"fingerprint", offered.fingerprint},
                             {"status", "unknown"},
                             {"host", host},
                             {"port", port}};
    return HostKeyUnknown(unknown_host_key_text(name, offered.type, offered.fingerprint), std::move(host_key));
}

// Lets the login go on only with the key recorded for this host and port. A key nobody has
// confirmed yet stops it before the password or key is sent: the user is shown its
// fingerprint and trusts it (trust_host_key) or not.
void check_host_key(ssh_session session, std::string const& host, unsigned port, OfferedHostKey const& host_key)
{
    auto const target = known_hosts_name(host, port);
    switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
        return;
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
        throw unknown_key(host, port, host_key);
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
        throw changed_key(target, host_key);
    case SSH_KNOWN_HOSTS_ERROR:
    default:
        throw LoginFailure("cannot check the host key of " + target + ": " +
                           library_error(session, "known hosts check failed"));
    }
}

void authenticate(ssh_session session, common::Json const& config, AuthType auth)
{
    if (auth == AuthType::password) {
        auto const password = text_member(config, "password");
        if (ssh_userauth_password(session, nullptr, password.c_str()) != SSH_AUTH_SUCCESS)
            throw LoginFailure(library_error(session, "Authentication failed."));
        return;
    }
    SshKey key;
    try {
        key = import_private_key(text_member(config, "private_key"), text_member(config, "passphrase"));
    } catch (PrivateKeyError const& e) {
        throw LoginFailure(e.what());
    }
    if (ssh_userauth_publickey(session, nullptr, key.get()) != SSH_AUTH_SUCCESS)
        throw LoginFailure("Authentication failed: " + library_error(session, "the server refused the key"));
}

// Connect, check the host key, authenticate with the password or the key.
// With `socket` the session speaks over it (a relay to a jump host's channel) instead of
// connecting; the host and port still name the server for its host key.
OfferedHostKey log_in(ssh_session session, common::Json const& config, int socket = -1)
{
    if (socket >= 0) {
        // First, so that the session owns the socket (and closes it) whatever fails next.
        socket_t const fd = socket;
        set_option(session, SSH_OPTIONS_FD, &fd, "socket");
    }
    auto const host = text_member(config, "host");
    auto const port_reading = read_port(member(config, "port"), PortRule::lenient);
    if (port_reading.fault != TargetFault::none) throw LoginFailure(port_fault_message(port_reading.fault));
    auto const port = static_cast<unsigned>(port_reading.port);
    auto const username = text_member(config, "username");
    auto const auth = read_auth_type(config);
    if (!auth) throw LoginFailure(auth_type_fault_message());

    auto host_key = open_session(session, host, port, username);
    check_host_key(session, host, port, host_key);
    authenticate(session, config, *auth);
    return host_key;
}

}  // namespace

std::string hop_text(common::Json const& config)
{
    return display_text(member(config, "host")) + ":" + display_text(member(config, "port"));
}

// Only the service's own known-hosts file counts, no user or system ssh configuration.
OfferedHostKey open_session(ssh_session session, std::string const& host, unsigned port, std::string const& username)
{
    auto const known_hosts = known_hosts_path().string();
    long const timeout_seconds = connect_timeout.count();
    bool const process_config = false;
    set_option(session, SSH_OPTIONS_PROCESS_CONFIG, &process_config, "configuration");
    set_option(session, SSH_OPTIONS_HOST, host.c_str(), "host");
    set_option(session, SSH_OPTIONS_PORT, &port, "port");
    if (!username.empty()) set_option(session, SSH_OPTIONS_USER, username.c_str(), "username");
    set_option(session, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str(), "known hosts file");
    set_option(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null", "global known hosts file");
    set_option(session, SSH_OPTIONS_TIMEOUT, &timeout_seconds, "timeout");
    // SFTP sends many small READ requests: with Nagle's algorithm they wait for the server's
    // delayed ACK, which cut downloads to a fraction of OpenSSH's rate.
    int const no_delay = 1;
    set_option(session, SSH_OPTIONS_NODELAY, &no_delay, "no delay");
    if (ssh_connect(session) != SSH_OK) throw LoginFailure(library_error(session, "connection failed"));
    return server_host_key(session);
}

// Carries the bytes of the next hop's SSH connection between one end of a socket pair
// (the other end is that session's socket) and a direct-tcpip channel of the previous
// hop's session. The thread alone uses that session and channel while it runs.
class ChannelRelay {
public:
    ChannelRelay(Session session, Channel channel) : session_(std::move(session)), channel_(std::move(channel))
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw LoginFailure("cannot create a socket pair");
        relay_end_.reset(ends[0]);
        session_end_ = ends[1];
        thread_ = std::thread([this] { run(); });
    }
    ~ChannelRelay()
    {
        stop_ = true;
        thread_.join();
        relay_end_.reset();
        channel_.reset();
        session_.reset();
    }
    ChannelRelay(ChannelRelay const&) = delete;
    ChannelRelay& operator=(ChannelRelay const&) = delete;

    // The socket of the next session; that session closes it.
    int session_end() const { return session_end_; }

private:
    void run()
    {
        char buffer[16384];
        while (!stop_) {
            int const count = ssh_channel_read_timeout(channel_.get(), buffer, sizeof buffer, 0, 10);
            if (count == SSH_ERROR) break;
            if (count > 0 && !write_all(buffer, static_cast<std::size_t>(count))) break;
            if (count == 0 && ssh_channel_is_eof(channel_.get())) break;
            pollfd waiting{relay_end_.get(), POLLIN, 0};
            if (::poll(&waiting, 1, 0) == 1) {
                auto const read = ::read(relay_end_.get(), buffer, sizeof buffer);
                if (read <= 0) break;
                if (ssh_channel_write(channel_.get(), buffer, static_cast<uint32_t>(read)) == SSH_ERROR) break;
            }
        }
        // The next session sees its connection end.
        ::shutdown(relay_end_.get(), SHUT_RDWR);
    }

    bool write_all(char const* data, std::size_t size)
    {
        while (size > 0) {
            auto const written = ::write(relay_end_.get(), data, size);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

    Session session_;
    Channel channel_;
    common::FileDescriptor relay_end_;
    int session_end_ = -1;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

namespace {

// Logs in to every jump host in turn and gives the socket over which the target is
// reached; the relays keep the hops' sessions. -1 without jump hosts.
int open_jump_chain(std::vector<common::Json> const& jump_hosts, common::Json const& target,
                    std::vector<std::unique_ptr<ChannelRelay>>& relays)
{
    int socket = -1;
    for (std::size_t i = 0; i < jump_hosts.size(); ++i) {
        auto const& hop = jump_hosts[i];
        auto const& next = i + 1 < jump_hosts.size() ? jump_hosts[i + 1] : target;
        Session session(ssh_new());
        try {
            if (!session) throw LoginFailure("cannot create an SSH session");
            log_in(session.get(), hop, std::exchange(socket, -1));  // the session owns it now
            auto const next_host = text_member(next, "host");
            auto const next_port = read_port(member(next, "port"), PortRule::lenient);
            if (next_port.fault != TargetFault::none) throw LoginFailure(port_fault_message(next_port.fault));
            Channel channel(ssh_channel_new(session.get()));
            if (!channel) throw LoginFailure(library_error(session.get(), "cannot create a channel"));
            if (ssh_channel_open_forward(channel.get(), next_host.c_str(), static_cast<int>(next_port.port),
                                         "127.0.0.1", 22) != SSH_OK)
                throw LoginFailure("cannot reach " + hop_text(next) + ": " +
                                   library_error(session.get(), "channel refused"));
            relays.push_back(std::make_unique<ChannelRelay>(std::move(session), std::move(channel)));
            socket = relays.back()->session_end();
        } catch (HostKeyChanged const& e) {
            throw HostKeyChanged("跳板机 " + hop_text(hop) + ": " + e.what(), e.host_key);
        } catch (HostKeyUnknown const& e) {
            throw HostKeyUnknown("跳板机 " + hop_text(hop) + ": " + e.what(), e.host_key);
        } catch (std::exception const& e) {
            throw LoginFailure("跳板机 " + hop_text(hop) + ": " + e.what());
        }
    }
    return socket;
}

}  // namespace

SshConnection::SshConnection(common::Json const& config, std::vector<common::Json> const& jump_hosts)
    : session_(ssh_new())
{
    try {
        if (!session_) throw LoginFailure("cannot create an SSH session");
        int const socket = open_jump_chain(jump_hosts, config, relays_);
        host_key_ = log_in(session_.get(), config, socket);
    } catch (...) {
        close();
        throw;
    }
}

SshConnection::~SshConnection() { close(); }

// From the target's side: each hop's session still needs the relay that carries it while
// it says goodbye.
void SshConnection::close()
{
    session_.reset();
    while (!relays_.empty()) relays_.pop_back();
}

}  // namespace remote
