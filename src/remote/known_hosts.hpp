// The host keys the user trusts: <data>/pelmora_known_hosts in the OpenSSH known-hosts
// format, appended when the user confirms the fingerprint of a server seen for the first
// time (trust_host_key). The connection test (libssh) reads it, and the OpenSSH clients
// of the remote terminals read a copy of their own (they run as the shells' account,
// which must not read or write the service's file). Here the user sees its entries with
// their fingerprints and forgets one (a server whose key was replaced on purpose).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json_file.hpp"
#include "http/answers.hpp"

namespace remote {

std::filesystem::path known_hosts_path();

// How known-hosts files name a server: the host alone on port 22, else "[host]:port".
std::string known_hosts_name(std::string const& host, unsigned port);

struct KnownHostEntry {
    std::string id;           // stable while the line is unchanged: a digest of the line
    std::string hosts;        // the host field as written (hashed names stay hashed)
    std::string key_type;     // "ssh-ed25519", ...
    std::string fingerprint;  // "SHA256:...", empty when the key does not parse
};

// The entries in file order; a missing file has none. Throws common::FileError when the
// file cannot be read.
std::vector<KnownHostEntry> list_known_hosts();
common::Json to_json(KnownHostEntry const& entry);

// Removes every line with this id, rewriting the file whole (mode 0600), and logs it.
// Throws http::ApiError: 404 "主机密钥记录不存在" when no line has it, 500 (logged) when
// the file cannot be read or written.
void forget_known_host(std::string const& id);

// The fingerprints recorded for a server (its known_hosts_name), in file order.
std::vector<std::string> recorded_fingerprints(std::string const& name);

// What the user is told about a server (its known_hosts_name) whose key differs from the
// recorded one, and about one whose key nobody has confirmed yet.
std::string changed_host_key_text(std::string const& name, std::string const& offered_type,
                                  std::string const& offered_fingerprint);
std::string unknown_host_key_text(std::string const& name, std::string const& offered_type,
                                  std::string const& offered_fingerprint);

// Host keys that servers offered and nobody has trusted yet, kept in memory (the most
// recent ones) so that the user's confirmation of a fingerprint records exactly the key
// that was shown, however the server was reached (directly or through jump hosts).
// Thread-safe.
void remember_offered_key(std::string const& name, std::string const& type, std::string const& base64,
                          std::string const& fingerprint);
// Appends the remembered offer of `name` with this fingerprint to the file: true when
// added, false when that key is recorded already, nullopt when no such offer is
// remembered. Throws std::runtime_error (the changed-key text) when another key is
// recorded for `name`, and when the file cannot be written.
std::optional<bool> trust_offered_key(std::string const& name, std::string const& fingerprint);

// The file's text; "" when there is none. Throws common::FileError when it cannot be read.
std::string known_hosts_text();

}  // namespace remote
