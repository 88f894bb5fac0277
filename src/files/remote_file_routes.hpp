// Files between the browser and the host of a saved connection, over SFTP as that
// connection's account (its stored password or key, its jump hosts, the host-key rules of
// the terminal):
//
//   GET  /api/remote-configs/{config_id}/files/list?path=P       the folder P (default: home)
//   POST /api/remote-configs/{config_id}/files/download-ticket?path=P
//                                                                a ticket for the link of one download
//   GET  /api/remote-configs/{config_id}/files/download?path=P   a file (ranges: 206/416), or a
//                                                                folder as a streamed .tar.gz
//   POST /api/remote-configs/{config_id}/files/conflicts         {"folder", "names"} -> {"existing"}
//   POST /api/remote-configs/{config_id}/files/upload?folder=F&name=N&conflict=C
//                                                                the body (octet-stream) becomes F/N
//   POST /api/remote-configs/{config_id}/files/mkdir             {"path"}
//   POST /api/remote-configs/{config_id}/files/rename            {"path", "name"}: a new name in its folder
//   POST /api/remote-configs/{config_id}/files/delete            {"path"}: a file, or a folder with its content
//
// P and F are absolute or relative to the account's home. Answers and refusals are those
// of the local file routes ({"detail": text} with an error status); a login stopped at the
// host key answers 409 with "host_key" as the connection test gives it, any other failed
// login 502. Every operation is recorded in the audit log. Downloads are let in as the
// local ones (files/file_routes.hpp).
#pragma once

#include "files/file_routes.hpp"
#include "http/router.hpp"
#include "remote/remote_config_store.hpp"

namespace files {

// The routes keep connections between requests (a few, for seconds) and close them on the
// worker pool when they let go of them.
void add_remote_file_routes(http::Router& router, remote::SSHConfigManager& store, http::Guard guard,
                            DownloadAccess downloads);

}  // namespace files
