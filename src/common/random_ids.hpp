// Identifiers and secrets from the system's secure random source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

std::string random_bytes(std::size_t count);          // throws on failure of the source
std::string random_hex(std::size_t count_of_digits);  // lowercase hexadecimal digits
std::string uuid4_prefix();                           // first 8 hex digits of a fresh UUID v4

std::string base64url_encode(std::string_view bytes, bool padded);
std::string base64_encode(std::string_view bytes);
// Decodes standard or URL-safe base64, with or without padding; returns false on bad input.
bool base64url_decode(std::string_view text, std::string& bytes);

std::string md5_hex(std::string_view bytes);

}  // namespace common
