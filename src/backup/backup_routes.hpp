// The two backup routes: GET /api/backup/export (the archive as a download; failures
// {"detail"} with 401 or 500) and POST /api/backup/import (a multipart `backup_file`;
// every outcome HTTP 200 with `success`). Both check the token themselves.
#pragma once

#include <cstddef>

#include "http/router.hpp"

namespace backup {

// The largest archive an import takes; a larger one is refused before its body is read:
// HTTP 200, `success` false. The body is received into a file, not memory (server.hpp).
inline constexpr std::size_t import_archive_limit = std::size_t{512} * 1024 * 1024;
// Room for the multipart delimiters and part headers around the archive.
inline constexpr std::size_t import_form_overhead = 64 * 1024;

void add_backup_routes(http::Router& router);

}  // namespace backup
