/*
 * Tests an SSH login from a JSON configuration and reads or records a server's host key, with
 * blocking libssh calls. A test goes through fixed stages on one session: read the settings,
 * connect, compare the host key with the recorded ones, authenticate, run a fixed echo command. A
 * failing stage throws, and the exception's type selects the error text and whether key details go
 * into the JSON answer. The two host key functions share the connecting step but never
 * authenticate, and report failures by throwing instead.
 */
#include "remote/connection_test.hpp"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include <libssh/libssh.h>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "remote/known_hosts.hpp"
#include "remote/remote_config_store.hpp"
#include "remote/ssh_keys.hpp"
#include "remote/ssh_target.hpp"

namespace remote {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char const* test_command = "echo \"Connection Test\"";

// A failure of one of the two stages; the text follows the stage's fixed prefix.
struct LoginFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Not derived from LoginFailure, so that the caller can tell that the login itself had worked and
// choose the other prefix.
struct CommandFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A login stopped at the host key: the server offers another key than the recorded one,
// or one that nobody has confirmed yet. The answer carries the key.
struct HostKeyFailure : LoginFailure {
    // The key is a ready-made JSON object that test_ssh_connection puts into its answer unchanged
    // as "host_key".
    HostKeyFailure(std::string const& text, common::Json key) : LoginFailure(text), host_key(std::move(key)) {}
    common::Json host_key;
};
struct HostKeyChanged : HostKeyFailure {
    using HostKeyFailure::HostKeyFailure;
};
struct HostKeyUnknown : HostKeyFailure {
    using HostKeyFailure::HostKeyFailure;
};

// Lets a unique_ptr own a libssh session. A session that never connected, for instance after a
// refused connection, is only freed.
struct SessionCloser {
    void operator()(ssh_session session) const
    {
        if (ssh_is_connected(session)) ssh_disconnect(session);
        ssh_free(session);
    }
};
using Session = std::unique_ptr<ssh_session_struct, SessionCloser>;

// Lets a unique_ptr own a channel. The channel belongs to a session and must be released before
// it, which holds here because the channel is local to run_test_command while the session lives in
// its caller.
struct ChannelCloser {
    void operator()(ssh_channel channel) const
    {
        if (ssh_channel_is_open(channel)) ssh_channel_close(channel);
        ssh_channel_free(channel);
    }
};
using Channel = std::unique_ptr<ssh_channel_struct, ChannelCloser>;

// Copies the session's last error at once, as libssh keeps it in a buffer that later calls
// overwrite. The fallback stands in when the library left no text.
std::string library_error(ssh_session session, char const* fallback)
{
    std::string text = ssh_get_error(session);
    return text.empty() ? fallback : text;
}

// Reads a field without throwing: a missing field, or a configuration that is no JSON object,
// gives null.
common::Json member(common::Json const& config, char const* field)
{
    return config.is_object() && config.contains(field) ? config[field] : common::Json();
}

// Missing and null both read as empty text, so an absent passphrase simply means "". Another type
// is refused: a numeric password 1234 gives "password must be text", which names the field but
// does not repeat its value.
std::string text_member(common::Json const& config, char const* field)
{
    auto const value = member(config, field);
    if (value.is_null()) return "";
    if (!value.is_string()) throw LoginFailure(std::string(field) + " must be text");
    return value.get<std::string>();
}

// The value goes through an untyped pointer, so the compiler cannot check it: it has to point to
// exactly the type libssh expects for that option, such as unsigned for the port, long for the
// timeout and bool for the configuration switch.
void set_option(ssh_session session, ssh_options_e option, void const* value, char const* name)
{
    if (ssh_options_set(session, option, value) < 0)
        throw LoginFailure(std::string("invalid ") + name + ": " + library_error(session, "rejected"));
}

// Needs a connected session, since the host key arrives during the key exchange.
OfferedHostKey server_host_key(ssh_session session)
{
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK || !key)
        throw LoginFailure("cannot read the host key: " + library_error(session, "no host key"));
    // libssh hands the key over to the caller; the owner frees it even if one of the two
    // conversions below throws.
    SshKey owned(key);
    return {key_type_name(owned.get()), sha256_fingerprint(owned.get())};
}

// Builds the exception without throwing it, so that check_host_key can throw it while
// trust_host_key takes only its text. The recorded fingerprints go along so that both sides can be
// compared.
HostKeyChanged changed_key(std::string const& target, OfferedHostKey const& offered)
{
    auto const fingerprints = recorded_fingerprints(target);
    common::Json host_key = {{"type", offered.type},
                             {"fingerprint", offered.fingerprint},
                             {"status", "changed"},
                             {"recorded_fingerprints", fingerprints}};
    return HostKeyChanged(changed_host_key_text(target, offered.type, offered.fingerprint), std::move(host_key));
}

HostKeyUnknown unknown_key(std::string const& target, OfferedHostKey const& offered)
{
    common::Json host_key = {{"type", offered.type}, {"fingerprint", offered.fingerprint}, {"status", "unknown"}};
    return HostKeyUnknown(unknown_host_key_text(target, offered.type, offered.fingerprint), std::move(host_key));
}

// Lets the login go on only with the key recorded for this host and port. A key nobody has
// confirmed yet stops it before the password or key is sent: the user is shown its
// fingerprint and trusts it (trust_host_key) or not.
void check_host_key(ssh_session session, std::string const& target, OfferedHostKey const& host_key)
{
    // Compares the key of this connection with the known-hosts file set in open_session. NOT_FOUND
    // means there is no such file yet and UNKNOWN that the file has no entry for this host; either
    // way nobody has confirmed a key.
    switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
        return;
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
        throw unknown_key(target, host_key);
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
        throw changed_key(target, host_key);
    // An unreadable result counts as a refusal, and so does a status added by a newer library:
    // only OK lets the login continue.
    case SSH_KNOWN_HOSTS_ERROR:
    default:
        throw LoginFailure("cannot check the host key of " + target + ": " +
                           library_error(session, "known hosts check failed"));
    }
}

// Must run after check_host_key, because a password login hands the password to the server. The
// null user name makes libssh use the one set in open_session. Only SSH_AUTH_SUCCESS passes, so a
// server that accepts this method but wants a further one counts as a failed login.
void authenticate(ssh_session session, common::Json const& config, AuthType auth)
{
    if (auth == AuthType::password) {
        auto const password = text_member(config, "password");
        if (ssh_userauth_password(session, nullptr, password.c_str()) != SSH_AUTH_SUCCESS)
            throw LoginFailure(library_error(session, "Authentication failed."));
        return;
    }
    // Declared outside the try block, as the key has to outlive the import for the authentication
    // below.
    SshKey key;
    try {
        key = import_private_key(text_member(config, "private_key"), text_member(config, "passphrase"));
    } catch (PrivateKeyError const& e) {
        throw LoginFailure(e.what());
    }
    if (ssh_userauth_publickey(session, nullptr, key.get()) != SSH_AUTH_SUCCESS)
        throw LoginFailure("Authentication failed: " + library_error(session, "the server refused the key"));
}

// Connects to the server and reads its host key; nothing of the user's is sent but the
// user name. Only the service's own known-hosts file counts, no user or system ssh
// configuration.
OfferedHostKey open_session(ssh_session session, std::string const& host, unsigned port, std::string const& username)
{
    // libssh copies the option values, so these locals need not outlive the function.
    auto const known_hosts = known_hosts_path().string();
    long const timeout_seconds = connect_timeout.count();
    bool const process_config = false;
    // Has to be set before ssh_connect, which would otherwise read the user and system ssh
    // configuration by itself.
    set_option(session, SSH_OPTIONS_PROCESS_CONFIG, &process_config, "configuration");
    set_option(session, SSH_OPTIONS_HOST, host.c_str(), "host");
    set_option(session, SSH_OPTIONS_PORT, &port, "port");
    if (!username.empty()) set_option(session, SSH_OPTIONS_USER, username.c_str(), "username");
    set_option(session, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str(), "known hosts file");
    // An empty file in place of the system-wide list, so that a key recorded there cannot make a
    // host known.
    set_option(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null", "global known hosts file");
    set_option(session, SSH_OPTIONS_TIMEOUT, &timeout_seconds, "timeout");
    // The timeout set above bounds this call; on return the key exchange is done and the host key
    // can be read.
    if (ssh_connect(session) != SSH_OK) throw LoginFailure(library_error(session, "connection failed"));
    return server_host_key(session);
}

// Steps 2 and 3: connect, check the host key, authenticate with the password or the key.
OfferedHostKey log_in(ssh_session session, common::Json const& config)
{
    auto const host = text_member(config, "host");
    // Host, port, user name and login type are all read before the network is touched, so a fault
    // in them fails at once. The password or private key is read only in authenticate.
    auto const port_reading = read_port(member(config, "port"), PortRule::lenient);
    if (port_reading.fault != TargetFault::none) throw LoginFailure(port_fault_message(port_reading.fault));
    auto const port = static_cast<unsigned>(port_reading.port);
    auto const username = text_member(config, "username");
    auto const auth = read_auth_type(config);
    if (!auth) throw LoginFailure(auth_type_fault_message());

    auto host_key = open_session(session, host, port, username);
    // Stands between connecting and authenticating on purpose: it throws for a key that is not
    // recorded, and the secret is then never used.
    check_host_key(session, known_hosts_name(host, port), host_key);
    authenticate(session, config, *auth);
    return host_key;
}

// Step 4: the command on an exec channel, its standard output read to the end.
std::string run_test_command(ssh_session session)
{
    // One deadline for opening the channel and reading together. The session timeout below
    // replaces the one used for connecting and bounds the waits inside the open and exec calls.
    auto const deadline = Clock::now() + command_timeout;
    long const timeout_seconds = command_timeout.count();
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout_seconds);

    Channel channel(ssh_channel_new(session));
    if (!channel) throw CommandFailure(library_error(session, "cannot create a channel"));
    if (ssh_channel_open_session(channel.get()) != SSH_OK)
        throw CommandFailure(library_error(session, "channel refused"));
    if (ssh_channel_request_exec(channel.get(), test_command) != SSH_OK)
        throw CommandFailure(library_error(session, "command refused"));

    std::string output;
    char buffer[4096];
    // Reads until the server ends the stream. A read that returns 0 has either timed out or met
    // the end, and the next pass tells which: the loop condition ends it, or the deadline check
    // throws.
    while (!ssh_channel_is_eof(channel.get())) {
        // The wait shrinks with each pass: 2 s after the start, 3000 ms of the 5 s are left.
        // Output that trickles in therefore cannot extend the total.
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw CommandFailure("timed out after " + std::to_string(command_timeout.count()) + " s");
        int const count = ssh_channel_read_timeout(channel.get(), buffer, sizeof buffer, 0, static_cast<int>(left));
        if (count == SSH_ERROR) throw CommandFailure(library_error(session, "read failed"));
        if (count > 0) output.append(buffer, static_cast<std::size_t>(count));
    }
    // A length that differs after the filter means that invalid bytes were there; the output is
    // then refused, not silently shortened.
    if (common::drop_invalid_utf8(output).size() != output.size())
        throw CommandFailure("output is not UTF-8 text");
    return common::trim(output);
}

}  // namespace

common::Json test_ssh_connection(common::Json const& config)
{
    // Declared outside the try block but checked inside it, so a failed allocation also becomes a
    // JSON answer. The unique_ptr frees the session on each way out.
    Session session(ssh_new());
    try {
        if (!session) throw LoginFailure("cannot create an SSH session");
        auto const started = Clock::now();
        auto const host_key = log_in(session.get(), config);
        // Taken before the command runs, so the reported time covers connecting, the host key
        // check and authentication only.
        std::chrono::duration<double> const login_time = Clock::now() - started;

        auto output = run_test_command(session.get());
        session.reset();

        common::Json result;
        result["success"] = true;
        result["message"] = "成功连接到 " + display_text(member(config, "host")) + ":" +
                            display_text(member(config, "port"));
        // Two decimals: 1.238 s becomes 123.8, then 124, then 1.24.
        result["response_time"] = std::round(login_time.count() * 100) / 100;
        result["output"] = std::move(output);
        result["host_key"] = {
            {"type", host_key.type}, {"fingerprint", host_key.fingerprint}, {"status", "known"}};
        return result;
    } catch (HostKeyFailure const& e) {
        // The handlers run from special to general. HostKeyFailure is also a std::exception, so
        // the last handler would catch it too and lose "host_key".
        return {{"success", false}, {"error", std::string("SSH连接失败: ") + e.what()}, {"host_key", e.host_key}};
    } catch (CommandFailure const& e) {
        return {{"success", false}, {"error", std::string("连接成功但命令执行失败: ") + e.what()}};
    } catch (std::exception const& e) {
        // Plain LoginFailure ends up here, together with whatever else the stages throw.
        return {{"success", false}, {"error", std::string("SSH连接失败: ") + e.what()}};
    }
}

OfferedHostKey offered_host_key(std::string const& host, unsigned port)
{
    Session session(ssh_new());
    if (!session) throw std::runtime_error("cannot create an SSH session");
    // The empty user name leaves that option unset; it is not needed, as no login follows.
    return open_session(session.get(), host, port, "");
}

bool trust_host_key(std::string const& host, unsigned port, std::string const& fingerprint)
{
    Session session(ssh_new());
    if (!session) throw std::runtime_error("cannot create an SSH session");
    auto const name = known_hosts_name(host, port);
    auto const offered = open_session(session.get(), host, port, "");
    // The server is asked anew, so its key may differ from the one the user confirmed. This check
    // comes before the write below, which records whatever key the session holds.
    if (offered.fingerprint != fingerprint)
        throw std::runtime_error("服务器 " + name + " 现在提供的主机密钥 " + offered.fingerprint +
                                 " 不是确认的 " + fingerprint + "，未记录");
    switch (ssh_session_is_known_server(session.get())) {
    case SSH_KNOWN_HOSTS_OK:
        return false;
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
        // Writes the current server key to the file named in open_session, the same one
        // check_host_key consults at the next login.
        if (ssh_session_update_known_hosts(session.get()) != SSH_OK)
            throw std::runtime_error("cannot record the host key of " + name + ": " +
                                     library_error(session.get(), "write failed"));
        return true;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
        // Reuses the text of the login failure but throws a plain runtime_error, without the JSON
        // key details. The recorded key stays as it is.
        throw std::runtime_error(changed_key(name, offered).what());
    default:
        throw std::runtime_error("cannot check the host key of " + name + ": " +
                                 library_error(session.get(), "known hosts check failed"));
    }
}

}  // namespace remote
