// Files between the browser and the folders of a host, one set of routes for each kind of
// folders (files/folder_access.hpp) below its base address:
//
//   GET  {base}list?path=P                 the folder P (default: where the account starts)
//   POST {base}download-ticket?path=P      a ticket for the link of one download
//   GET  {base}download?path=P             a file (ranges: 206/416) or a folder as a
//                                          streamed .tar.gz
//   POST {base}conflicts                   {"folder", "names"} -> {"existing"}
//   POST {base}upload?folder=F&name=N&conflict=C
//                                          the body (octet-stream) becomes F/N
// and where the folders may be edited:
//   POST {base}mkdir                       {"path"}
//   POST {base}rename                      {"path", "name"}: a new name in its folder
//   POST {base}delete                      {"path"}: a file, or a folder with its content
//
// P and F are absolute or relative to where the account starts. Everything is recorded in
// the audit log, and answered {"detail": text} with an error status on failure; a login
// that did not succeed answers with its own status and members (AccessRefused). A download
// is also let in by a ticket in the query parameter `ticket` (access/download_tickets.hpp),
// so that the browser can fetch and save it itself.
#pragma once

#include "files/folder_access.hpp"
#include "http/router.hpp"

namespace files {

// How downloads are let in: their own guard (the bearer header or a ticket), and the
// handler that issues tickets (behind the routes' `guard`).
struct DownloadAccess {
    http::Guard guard;
    http::Handler issue_ticket;
};

void add_file_routes(http::Router& router, FileRoutes const& routes, http::Guard guard, DownloadAccess downloads);

}  // namespace files
