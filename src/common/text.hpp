// Small text helpers shared by several subsystems.
#pragma once

#include <string>
#include <string_view>

namespace common {

// "True" / "False", the way log lines write booleans.
inline char const* bool_text(bool value) { return value ? "True" : "False"; }

// Quotes one word for a POSIX shell command line: 'text' with each ' written as '\''.
std::string shell_quote(std::string_view text);

// Fixed-point text with the given number of decimals ("%.2f").
std::string fixed(double value, int decimals);

std::string trim(std::string_view text);
std::string to_lower(std::string_view text);
bool contains(std::string_view text, std::string_view part);

// Number of characters (code points) of UTF-8 text, as length rules count them.
std::size_t utf8_length(std::string_view text);

// Drops bytes that are not part of a valid UTF-8 sequence.
std::string drop_invalid_utf8(std::string_view bytes);

// Appends `text` to `out` with its control characters written out, so that outside text
// can neither begin a new log line nor drive a terminal: \n, \r and \t as such, other C0
// controls and DEL as \xHH, C1 controls (UTF-8 U+0080..U+009F) as \u00HH. Everything
// else, backslashes and invalid UTF-8 included, is kept as it is.
void append_escaping_controls(std::string& out, std::string_view text);

// Percent-decodes once; escapes that do not form UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace common
