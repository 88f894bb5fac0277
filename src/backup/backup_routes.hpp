// The two backup routes: POST /api/backup/export with JSON {"password": current password,
// "passphrase": optional} (the archive as a download, encrypted when a passphrase is given;
// failures {"detail"} with 400, 401, 403 for a wrong password, 429 or 500; a GET is refused
// with 405) and POST /api/backup/import (a multipart `backup_file` and, for an encrypted
// archive, a text part `passphrase`; every outcome HTTP 200 with `success`). Both check
// the token themselves and record their outcome in the audit log. The archive never
// holds the password or the second factor: a restore keeps them, unless the form asks to
// clear the second factor (`clear_second_factor` "1" with a current code in
// `second_factor_code`), which then ends with it turned off.
#pragma once

#include <cstddef>

#include "http/router.hpp"
#include "remote/ssh_crypto.hpp"

namespace backup {

// The largest archive an import takes; a larger one is refused before its body is read:
// HTTP 200, `success` false. The body is received into a file, not memory (server.hpp).
inline constexpr std::size_t import_archive_limit = std::size_t{512} * 1024 * 1024;
// Room for the multipart delimiters and part headers around the archive.
inline constexpr std::size_t import_form_overhead = 64 * 1024;

// An export request is a password and a passphrase.
inline constexpr std::size_t export_body_limit = 16 * 1024;

// A restore reloads the key of `cipher` (backup_manager.hpp).
void add_backup_routes(http::Router& router, remote::SSHConfigEncryption& cipher);

}  // namespace backup
