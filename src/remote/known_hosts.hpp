// The host keys the service has seen: <data>/pelmora_known_hosts in the OpenSSH
// known-hosts format, appended by the connection test (libssh) and, through a copy of
// their own, by the OpenSSH clients of the remote terminals (they run as the shells'
// account, which must not write the service's file). Here the user sees its entries with their fingerprints and forgets
// one (a server whose key was replaced on purpose); the next connection records the new key.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/json_file.hpp"

namespace remote {

std::filesystem::path known_hosts_path();

// How known-hosts files name a server: the host alone on port 22, else "[host]:port".
std::string known_hosts_name(std::string const& host, unsigned port);

struct KnownHostEntry {
    std::string id;            // stable while the line is unchanged: a digest of the line
    std::string hosts;         // the host field as written (hashed names stay hashed)
    std::string key_type;      // "ssh-ed25519", ...
    std::string fingerprint;   // "SHA256:...", empty when the key does not parse
};

// The entries in file order; a missing file has none. Throws common::FileError when the
// file cannot be read.
std::vector<KnownHostEntry> list_known_hosts();
common::Json to_json(KnownHostEntry const& entry);

// Removes every line with this id, rewriting the file whole (mode 0600). False when no
// line has it. Throws when the file cannot be read or written.
bool forget_known_host(std::string const& id);

// The fingerprints recorded for a server (its known_hosts_name), in file order.
std::vector<std::string> recorded_fingerprints(std::string const& name);

// The file's text; "" when there is none. Throws common::FileError when it cannot be read.
std::string known_hosts_text();

// Takes the entries for the server `name` (its known_hosts_name) that an OpenSSH client
// added to its copy `copy` of the known hosts and that the file lacks, and appends them
// to the file. Only entries for that server are taken: the client's account could have
// written anything into its copy. Gives how many were added. Throws when the copy or the
// file cannot be read or the file cannot be written.
std::size_t adopt_new_host_keys(std::filesystem::path const& copy, std::string const& name);

}  // namespace remote
