// The SSH target of a connection configuration (host, port, username, how to log in), read once where
// a configuration enters: the remote terminal's "connect:" frame, the connection test,
// and the creation of a saved connection. The rules for each member live here only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json_file.hpp"

namespace remote {

using common::Json;

// How a connection logs in: `auth_type` "password" (also when absent or null) or "key"
// (the configuration's `private_key`, with its optional `passphrase`).
enum class AuthType { password, key };

struct SshTarget {
    std::string host;      // no white space, no control characters (see read_ssh_target)
    long port = 22;        // 1..65535
    std::string username;  // same rule as host
    AuthType auth = AuthType::password;
};

// How a port is read. A terminal's connect takes a JSON integer or a text of decimal
// digits only (exact). A saved connection is made from what the form sent: a number with a
// fraction is cut to its whole part and a text may have white space around it (lenient).
enum class PortRule { exact, lenient };

enum class TargetFault { none, missing, port_not_a_number, port_out_of_range, bad_host, bad_username, bad_auth_type };

struct PortReading {
    long port = 0;
    TargetFault fault = TargetFault::none;  // none, port_not_a_number or port_out_of_range
};
PortReading read_port(Json const& value, PortRule rule);
// The message of a port fault where saved connections are made and tested:
// "端口必须是数字" or "端口必须在 1-65535 范围内".
char const* port_fault_message(TargetFault fault);

struct TargetReading {
    std::optional<SshTarget> target;  // when fault is none
    TargetFault fault = TargetFault::none;
    std::string member;  // the member at fault
};
// The auth_type of a configuration; nullopt when it is neither "password" nor "key".
std::optional<AuthType> read_auth_type(Json const& config);
// The message of an auth_type that is neither: "认证方式必须是 password 或 key".
char const* auth_type_fault_message();

// The port first, then the host, then the username, then auth_type; the first fault decides. Host and
// username, taken as text, must be words that cannot add anything to an SSH configuration file: no white
// space (Unicode's included), no control character, none of " ' # % = \.
TargetReading read_ssh_target(Json const& config, PortRule rule);

// A member for messages and log lines: text as it is, other values as compact JSON.
std::string display_text(Json const& value);

// A configuration member as the user reads it: text as it is, other values as JSON text.
// Throws std::runtime_error "缺少配置项: {member}" when it is missing.
std::string member_text(Json const& config, char const* member);
// "{username}@{host}:{port}" for log lines and the session identity.
std::string target_text(Json const& config);

// Whether `text` is one plain ssh_config word, judged byte by byte (no decoding): not
// empty, no control character, no white space, and none of " ' # % = \ that ssh_config
// reads as quoting, comments, tokens or separators.
bool is_ssh_config_word(std::string_view text);

}  // namespace remote
