// How a failure is named in a log line and in a failure answer. JSON parse errors quote the
// input they stopped at, which may be a password, a token or a hash, so only their position
// is kept, and a text that carries one ("...; last read: '...'") is cut before it.
#pragma once

#include <exception>
#include <string>

namespace common {

// The failure's text, safe for the log.
std::string failure_text(std::exception const& failure);

// A short name of the failure's kind ("parse_error", "runtime_error").
std::string failure_kind(std::exception const& failure);

}  // namespace common
