// The audit log: security events (setup, logins, password changes, revocations, backup
// export and import) as JSON lines in <data>/pelmora_audit.log, mode 0600. Only these
// events are written, never one line per request, so that traffic cannot push them out.
// Kept: every event of the last 90 days, and at least the last 10,000 events, whichever
// is more (up to `most_events`, the limit that keeps a flood from filling the disk).
// Thread-safe: the loop thread and the worker pool may record at the same time.
//
//   audit::record("login_failure", audit::client_of(request.peer), "密码错误");
//
// A line: {"time":"2026-12-16T10:30:04Z","event":"login_failure","client":"192.0.2.7","detail":"..."}
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_file.hpp"

namespace audit {

inline constexpr std::size_t minimum_kept_events = 10'000;
inline constexpr int kept_days = 90;
inline constexpr std::size_t most_events = 200'000;
// Longer details are cut here (at a character boundary).
inline constexpr std::size_t detail_limit = 512;

std::filesystem::path audit_log_path();

// Appends one event. Never throws: a failure to write is logged under "audit".
void record(std::string_view event, std::string_view client_address, std::string_view detail);

// The last `count` events whose name is one of `events`, newest first, each the JSON
// object of its line. Only the log's last `recent_window` bytes are read: recent events
// are what the page shows, and the log may be large. Never throws: a log that cannot be
// read gives nothing (logged under "audit").
inline constexpr std::size_t recent_window = 1024 * 1024;
std::vector<common::Json> recent_events(std::vector<std::string_view> const& events, std::size_t count);

// The address of a peer written "address:port" ("127.0.0.1:5555", "::1:5555"), without the port.
std::string client_of(std::string_view peer);

}  // namespace audit
