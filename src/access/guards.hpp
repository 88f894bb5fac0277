// The checks in front of protected routes and sockets. They all accept the same tokens but
// differ in where the secret comes from (the in-memory copy, or the secret file read on
// every request), in how a refusal is answered, and in their log lines:
//   verify_token_for_api()        main guard, in-memory secret, 401
//   verify_token(module)          remote-configuration, theme and custom-command guards:
//                                 secret file, 401 (a missing secret is "认证失败")
//   terminal_socket_guard()       query parameter `ticket` or `token`, in-memory secret, 403
//   download_guard(tickets)       bearer header or query parameter `ticket`, 401
//   change_password_refusal       in-memory secret, HTTP 200 with `success` false
//   backup_export_refusal         secret file, 401
//   backup_import_refusal         secret file, HTTP 200 with `success` false
// None of them ever answers 500, and none logs a token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "access/download_tickets.hpp"
#include "http/answers.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace access_control {

// The token of an `Authorization` header whose value begins with "Bearer " exactly (capital
// B, one space), with every "Bearer " removed; nullopt for any other value or no header.
std::optional<std::string> bearer_token(http::Request const& request);

// The id of the token the request came with, for a request the main guard let in: its
// `jti`, or the id of the older sign-ins for a token signed before tokens carried one.
std::string caller_token_id(http::Request const& request);

// The main guard: missing 401 "缺少认证令牌"; otherwise invalid 401 "认证令牌无效或已过期".
http::Guard verify_token_for_api();

enum class GuardedModule { remote_configs, theme, custom_commands };

// A module guard; it logs under the module's logger and reads the secret file each time.
http::Guard verify_token(GuardedModule module);

// The guard of file downloads: the bearer header as for the main guard or, for a download
// that the browser fetches by itself (a link), a ticket for it in the query parameter
// `ticket`. A ticket that is unknown, used, expired or issued for another download answers
// 401 "下载凭证无效或已过期"; no credential at all answers as the main guard.
http::Guard download_guard(DownloadTickets& tickets);

// Before a terminal socket is accepted: a single-use socket ticket in the query parameter
// `ticket` (socket_tickets(), what the page uses) or a token in `token` (other clients). A
// ticket that is unknown, used, expired or whose sign-in has ended, no `token` query
// parameter, an empty one or an invalid one answers 403 and the socket is never opened.
http::Guard terminal_socket_guard();

// The change-password endpoint's own check, run before it reads the body.
std::optional<http::Answer> change_password_refusal(http::Request const& request);

// The backup module's token check against the secret file read now; logs under
// "backup_manager". A missing file or an empty secret accepts no token.
bool backup_validate_token(std::string_view token);

// The export handler's check with its log lines: 401 "缺少认证令牌" or "认证令牌无效".
std::optional<http::Answer> backup_export_refusal(http::Request const& request);

// The import handler's check: HTTP 200, `success` false, "缺少认证令牌" or "认证令牌无效".
std::optional<http::Answer> backup_import_refusal(http::Request const& request);

}  // namespace access_control
