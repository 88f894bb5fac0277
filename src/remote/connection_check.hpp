// The connection test: log in to an SSH server with libssh and the configuration's
// password or private key, run `echo "Connection Test"` and report how long the login took. Host keys are
// checked against <data>/pelmora_known_hosts, the file the OpenSSH client of the remote
// terminals uses too: an unknown key stops the login before the password or key is sent
// until the user has trusted it; a changed one refuses the login.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/json_file.hpp"
#include "remote/ssh_session.hpp"

namespace remote {

using namespace std::chrono_literals;

// The whole command, from opening the channel to the end of its output.
inline constexpr std::chrono::seconds command_timeout = 5s;

// Blocking; safe on the worker pool (each call has its own libssh session). Never throws:
//   {"success": true, "message": "成功连接到 {host}:{port}", "response_time": 0.35,
//    "output": "Connection Test",
//    "host_key": {"type": "ssh-ed25519", "fingerprint": "SHA256:...", "status": "known"}}
//   {"success": false, "error": "SSH连接失败: ..."}          (login failed)
//   {"success": false, "error": "SSH连接失败: 主机密钥已改变 ...", "host_key": {..., "status":
//    "changed", "recorded_fingerprints": [...]}}           (the recorded and the offered key)
//   {"success": false, "error": "SSH连接失败: 未知的主机 ...", "host_key": {..., "status":
//    "unknown", "host", "port"}}        (first contact with the target or a jump host:
//                                         nothing was sent to it)
//   {"success": false, "error": "连接成功但命令执行失败: ..."}  (command failed)
common::Json test_ssh_connection(common::Json const& config);

// The same through jump hosts (saved configurations with their plain secrets, first
// contacted first): each hop is logged in to like the target, host key checked the same
// way, and the next one is reached through a direct-tcpip channel of the previous one.
// A hop's failure names the hop: "SSH连接失败: 跳板机 {host}:{port}: ...". The success
// answer lists the hops as "jump_hosts": ["{host}:{port}", ...].
common::Json test_ssh_connection(common::Json const& config, std::vector<common::Json> const& jump_hosts);

// Blocking. The host key the server at host:port offers, remembered as offered
// (remember_offered_key); no login is tried. Throws std::runtime_error with the library's
// text when the server cannot be reached.
OfferedHostKey offered_host_key(std::string const& host, unsigned port);

// Blocking. Records the host key of host:port in pelmora_known_hosts that has this
// fingerprint (the one the user confirmed): the key the server offered to a test or a
// terminal moments ago, else the one it offers now. False when it was recorded already.
// Throws when the server offers another key, one differs from the recorded key, or the
// server cannot be reached.
bool trust_host_key(std::string const& host, unsigned port, std::string const& fingerprint);

}  // namespace remote
