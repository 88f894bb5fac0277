// The folders of a saved connection's host over SFTP, as that connection's account (its
// stored password or key, its jump hosts, the host-key rules of the terminal), paths
// relative to the account's home. A login stopped at the host key is refused with 409 and
// "host_key" as the connection test gives it, any other failed login with 502.
#pragma once

#include "files/folder_access.hpp"
#include "remote/remote_config_store.hpp"

namespace files {

// The routes below "/api/remote-configs/{config_id}/files/", editing included. They keep
// connections between requests (a few, for seconds) and close them on the pool of libssh
// work when they let go of them.
FileRoutes sftp_file_routes(remote::SSHConfigManager& store);

}  // namespace files
