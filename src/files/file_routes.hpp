// Files between the browser and a local terminal's account, relative to the folder the
// terminal's shell is in (tmux's #{pane_current_path}):
//
//   GET  /api/files/{session}/list?path=P                 the folder P (default: the shell's)
//   POST /api/files/{session}/download-ticket?path=P      a ticket for the link of one download
//   GET  /api/files/{session}/download?path=P             a file (ranges: 206/416) or a folder
//                                                         as a streamed .tar.gz
//   POST /api/files/{session}/conflicts                   {"folder", "names"} -> {"existing"}
//   POST /api/files/{session}/upload?folder=F&name=N&conflict=C
//                                                         the body (octet-stream) becomes F/N
//
// {session} is the local terminal's tmux session name ("pelmora_<id>"); P and F are
// absolute or relative to the shell's folder. Everything is done as the shell's account
// (files/account_files.hpp), recorded in the audit log, and answered {"detail": text} with
// an error status on failure. A download is also let in by a ticket in the query parameter
// `ticket` (access/download_tickets.hpp), so that the browser can fetch and save it itself.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/account_files.hpp"
#include "http/router.hpp"
#include "programs/tmux_control.hpp"

namespace files {

// How downloads are let in: their own guard (the bearer header or a ticket), and the
// handler that issues tickets (behind the routes' `guard`).
struct DownloadAccess {
    http::Guard guard;
    http::Handler issue_ticket;
};

void add_file_routes(http::Router& router, programs::TmuxControl& tmux, http::Guard guard, DownloadAccess downloads);

// The answer to a Range header for a body of `size` bytes (one range; several are answered
// with the whole body, as HTTP allows). Exposed for tests.
struct RangeChoice {
    enum Kind { whole, part, unsatisfiable } kind = whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};
RangeChoice choose_range(std::optional<std::string> const& range_header, std::uint64_t size);

// A query parameter, percent-decoded ('+' stays '+': the page encodes with encodeURIComponent).
std::optional<std::string> query_text(http::Request const& request, std::string_view name);

// An upload's name: a relative path of plain names (a dropped folder brings sub-folders).
// Throws ApiError 400 otherwise.
std::filesystem::path checked_upload_name(std::string const& name);

// The `conflict` parameter of an upload: "ask" (or none) refuses an existing name; "skip"
// is answered by the caller before this. Throws ApiError 400 for other texts.
Conflict conflict_of(std::optional<std::string> const& text);

// Takes a streamed request body in pieces of 1 MiB: each piece is written by `write_piece`
// (data, size, offset in the body) while the next one arrives. Gives the bytes received;
// a failure of either side is thrown once both are done. Callers pass a named writer, not
// a lambda temporary of the co_await expression: GCC 12 destroys such temporaries twice.
using PieceWriter = std::function<boost::asio::awaitable<void>(char const*, std::size_t, std::uint64_t)>;
boost::asio::awaitable<std::uint64_t> receive_in_pieces(http::Request& request, PieceWriter write_piece);

// An HTTP date (Last-Modified) of a time in seconds since the epoch.
std::string http_date(std::time_t time);

// Whether the upload files a killed service left in `folder` (a key naming the folder and
// where it is) are due to be looked for: at most once per stale_upload_age for each
// folder, so that a batch of uploads into one folder looks into it once.
bool leftover_uploads_due(std::string const& folder);

// Content-Disposition for a download named `name`: an ASCII fallback and the UTF-8 name.
std::string attachment_header(std::string_view name);

// The head of a file download of `size` bytes named `name`: its validators, and the
// request's Range (dropped when If-Range names another version) chosen. An unsatisfiable
// range leaves a complete 416 answer (`refused`); else the caller adds the body from
// `first`, `length` bytes.
struct DownloadHead {
    http::Answer answer;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    bool partial = false;
    bool refused = false;
};
DownloadHead download_head(http::Request const& request, std::uint64_t size, std::string const& tag,
                           std::string const& modified, std::string_view name);

}  // namespace files
