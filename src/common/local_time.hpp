// The time formats the service writes: ISO-8601 local time without zone to the
// microsecond (fraction left out when zero), "%Y-%m-%d %H:%M:%S" and similar strftime
// forms, and their parsing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace common {

using SystemTime = std::chrono::system_clock::time_point;

std::string iso_local(SystemTime time);  // 2024-05-01T13:45:12.345678
std::string iso_local_now();
std::string iso_utc(SystemTime time);  // same form, UTC
std::string format_local(SystemTime time, char const* strftime_format);
std::string format_local_now(char const* strftime_format);

// Reads "YYYY-MM-DD[T ]HH:MM[:SS[.ffffff]]" as local time; nullopt when it does not parse.
std::optional<SystemTime> parse_iso_local(std::string_view text);

double seconds_since_epoch(SystemTime time);

}  // namespace common
