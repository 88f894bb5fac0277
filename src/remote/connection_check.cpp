/*
 * Tries out SSH logins and looks up or records server host keys, using blocking libssh calls. A
 * test builds an SshConnection, times that step alone, runs a fixed echo command over its session
 * and turns the outcome, good or bad, into one JSON object. Asking for a host key opens a session
 * without logging in and remembers the offered key; a later request to trust it is settled from
 * that memory if possible, else over a new connection. The type of the exception thrown on the way
 * decides which error text the answer carries.
 */
#include "remote/connection_check.hpp"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include <libssh/libssh.h>

#include "common/text.hpp"
#include "remote/known_hosts.hpp"
#include "remote/remote_config_store.hpp"
#include "remote/ssh_session.hpp"

namespace remote {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char const* test_command = "echo \"Connection Test\"";

// The command failed after a successful login.
struct CommandFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The command on an exec channel, its standard output read to the end.
std::string run_test_command(ssh_session session)
{
    // The deadline is fixed before the channel is opened, so a slow open or exec request eats into
    // the time left for reading.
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
    while (!ssh_channel_is_eof(channel.get())) {
        // What remains of the whole budget, not a fresh timeout for each read: with 5 s allowed
        // and 1.2 s gone, this read may wait 3800 ms. The cast truncates, so less than 1 ms left
        // counts as 0 and throws; a zero or negative wait never reaches libssh.
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw CommandFailure("timed out after " + std::to_string(command_timeout.count()) + " s");
        int const count = ssh_channel_read_timeout(channel.get(), buffer, sizeof buffer, 0, static_cast<int>(left));
        if (count == SSH_ERROR) throw CommandFailure(library_error(session, "read failed"));
        if (count > 0) output.append(buffer, static_cast<std::size_t>(count));
    }
    // Checked on the whole output, since a multi-byte character can be split between two reads of
    // the buffer.
    if (common::drop_invalid_utf8(output).size() != output.size()) throw CommandFailure("output is not UTF-8 text");
    return common::trim(output);
}

}  // namespace

common::Json test_ssh_connection(common::Json const& config) { return test_ssh_connection(config, {}); }

common::Json test_ssh_connection(common::Json const& config, std::vector<common::Json> const& jump_hosts)
{
    try {
        auto const started = Clock::now();
        auto connection = std::make_unique<SshConnection>(config, jump_hosts);
        std::chrono::duration<double> const login_time = Clock::now() - started;
        // Copied out, because the answer needs it after the connection is gone.
        auto const host_key = connection->host_key();

        auto output = run_test_command(connection->session());
        connection.reset();

        common::Json result;
        result["success"] = true;
        result["message"] = "成功连接到 " + hop_text(config);
        // Rounded to hundredths: 0.3467 s becomes 34.67, then 35, then 0.35. The command's own
        // time is not in it.
        result["response_time"] = std::round(login_time.count() * 100) / 100;
        result["output"] = std::move(output);
        result["host_key"] = {{"type", host_key.type}, {"fingerprint", host_key.fingerprint}, {"status", "known"}};
        if (!jump_hosts.empty()) {
            result["jump_hosts"] = common::Json::array();
            for (auto const& hop : jump_hosts) result["jump_hosts"].push_back(hop_text(hop));
        }
        return result;
    } catch (HostKeyFailure const& e) {
        // Caught ahead of std::exception, whose handler would drop the key details from the
        // answer.
        return {{"success", false}, {"error", std::string("SSH连接失败: ") + e.what()}, {"host_key", e.host_key}};
    } catch (CommandFailure const& e) {
        return {{"success", false}, {"error", std::string("连接成功但命令执行失败: ") + e.what()}};
    } catch (std::exception const& e) {
        return {{"success", false}, {"error", std::string("SSH连接失败: ") + e.what()}};
    }
}

OfferedHostKey offered_host_key(std::string const& host, unsigned port)
{
    Session session(ssh_new());
    if (!session) throw std::runtime_error("cannot create an SSH session");
    auto offered = open_session(session.get(), host, port, "");
    // Stored under the same known_hosts_name that trust_host_key asks for, so that a later
    // confirmation finds it.
    remember_offered_key(known_hosts_name(host, port), offered.type, offered.base64, offered.fingerprint);
    return offered;
}

bool trust_host_key(std::string const& host, unsigned port, std::string const& fingerprint)
{
    Session session(ssh_new());
    if (!session) throw std::runtime_error("cannot create an SSH session");
    auto const name = known_hosts_name(host, port);
    // A value here settles the request without contacting the server; an empty optional means the
    // key has to be fetched again.
    if (auto const recorded = trust_offered_key(name, fingerprint)) return *recorded;
    auto const offered = open_session(session.get(), host, port, "");
    // Compared before anything is written: otherwise a key the user never saw could be recorded.
    if (offered.fingerprint != fingerprint)
        throw std::runtime_error("服务器 " + name + " 现在提供的主机密钥 " + offered.fingerprint + " 不是确认的 " +
                                 fingerprint + "，未记录");
    switch (ssh_session_is_known_server(session.get())) {
    case SSH_KNOWN_HOSTS_OK:
        return false;
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
        if (ssh_session_update_known_hosts(session.get()) != SSH_OK)
            throw std::runtime_error("cannot record the host key of " + name + ": " +
                                     library_error(session.get(), "write failed"));
        return true;
    // CHANGED is another key of the same type, OTHER a recorded key of a different type. Neither
    // is overwritten here.
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
        throw std::runtime_error(changed_host_key_text(name, offered.type, offered.fingerprint));
    default:
        throw std::runtime_error("cannot check the host key of " + name + ": " +
                                 library_error(session.get(), "known hosts check failed"));
    }
}

}  // namespace remote
