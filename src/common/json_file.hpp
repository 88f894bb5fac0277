// Reading and writing the JSON store files. Every store reads its whole file and writes
// its whole file through these two functions, so all stores behave alike: a write goes to
// a temporary file in the same folder and is renamed over the old one, so a crash or a
// full disk never leaves a half-written store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace common {

using Json = nlohmann::ordered_json;

struct JsonWriteOptions {
    bool ascii_only = false;               // escape every non-ASCII character
    std::optional<unsigned> mode;          // permission bits set before the rename, e.g. 0600
};

// Parses the whole file. Throws std::runtime_error (file cannot be read) or
// Json::parse_error (not JSON); callers log and decide.
Json read_json_file(std::filesystem::path const& path);

// Writes `value` with two-space indentation, replacing the file atomically. Creates
// missing parent folders. Throws std::runtime_error with the system's text on failure;
// the previous file then stays as it was.
void write_json_file(std::filesystem::path const& path, Json const& value,
                     JsonWriteOptions const& options = {});

// Text form used by the stores and the log: two-space indentation (or compact when
// indent is -1); bytes that are not UTF-8 are replaced instead of throwing.
std::string dump_json(Json const& value, int indent = 2, bool ascii_only = false);

// Writes raw bytes atomically the same way (temporary file, optional mode, rename).
void write_file_atomically(std::filesystem::path const& path, std::string_view bytes,
                           std::optional<unsigned> mode = std::nullopt);

// Reads a whole file as bytes. Throws std::runtime_error with the system's text.
std::string read_file(std::filesystem::path const& path);

}  // namespace common
