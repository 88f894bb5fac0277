// Reading and writing the JSON store files. Every store reads its whole file and writes
// its whole file through these two functions, so all stores behave alike: a write goes to
// a temporary file in the same folder and is renamed over the old one, so a crash or a
// full disk never leaves a half-written store.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace common {

using Json = nlohmann::ordered_json;

// Nesting bound of every JSON document from outside the process (request bodies, socket
// frames, files read back): copying and freeing a value recurses once per level, so a
// document nested 100,000 deep would overflow the stack. 64 levels are far more than any
// document of the service needs.
inline constexpr int max_json_depth = 64;

// Parses `text`; throws Json::parse_error when it is not JSON or nests deeper than
// max_json_depth (refused while parsing, before the deep value exists).
Json parse_json(std::string_view text);

struct JsonWriteOptions {
    bool ascii_only = false;       // escape every non-ASCII character
    std::optional<unsigned> mode;  // permission bits; the service's files default to 0600
    bool replace = true;           // false: fail with EEXIST when the file exists
};

// A file that could not be read or written; `error` is the errno value (ENOENT: absent).
struct FileError : std::runtime_error {
    int error;
    FileError(int error, std::string const& text) : std::runtime_error(text), error(error) { }
};

// Parses the whole file, read as read_private_file does. Throws FileError (file cannot be
// read or is not trusted) or Json::parse_error (not JSON, or too deep); callers log and decide.
Json read_json_file(std::filesystem::path const& path);

// Reads a store or secret of the service: never through a symbolic link, and only a
// regular file owned by the service's own user that no one else may write (in a shared
// data directory such as /tmp anyone could have planted it). Throws FileError.
std::string read_private_file(std::filesystem::path const& path);

// Renames an unreadable store to "<name>.broken-<YYYYmmdd-HHMMSS>" beside it, so that
// replacing it loses nothing. Returns the new path (for the caller's warning). Throws FileError.
std::filesystem::path move_aside(std::filesystem::path const& path);

// Creates the folder (and missing parents) with mode 0700: the service's folders are private.
void create_private_directories(std::filesystem::path const& folder);

// A folder of the service inside the data directory: created with mode 0700 when absent;
// an existing one must be a real folder (not a link) owned by the service's user and not
// writable by others, else FileError.
void ensure_private_folder(std::filesystem::path const& folder);

// Writes `value` with two-space indentation, replacing the file atomically. Creates
// missing parent folders. Throws std::runtime_error with the system's text on failure;
// the previous file then stays as it was.
void write_json_file(std::filesystem::path const& path, Json const& value, JsonWriteOptions const& options = {});

// Text form used by the stores and the log: two-space indentation (or compact when
// indent is -1); bytes that are not UTF-8 are replaced instead of throwing.
std::string dump_json(Json const& value, int indent = 2, bool ascii_only = false);

// Writes raw bytes atomically the same way (temporary file, mode 0600 unless given,
// rename; or a link that never replaces an existing file when `replace` is false).
void write_file_atomically(std::filesystem::path const& path, std::string_view bytes,
                           std::optional<unsigned> mode = std::nullopt, bool replace = true);
// The same for content handed on in pieces: `fill` calls the sink once per piece. When
// `fill` throws, the temporary file is removed and the old file stays.
using FileSink = std::function<void(std::string_view)>;
void write_file_atomically(std::filesystem::path const& path, std::function<void(FileSink const&)> const& fill,
                           std::optional<unsigned> mode = std::nullopt, bool replace = true);

// Removes the temporary files that writes like these left in `folder` when the process was
// killed in the middle (".NAME.<8 hex digits>.tmp", regular files only); gives their paths.
std::vector<std::filesystem::path> remove_leftover_temporaries(std::filesystem::path const& folder);

// Reads a whole file as bytes. Throws FileError with the system's text.
std::string read_file(std::filesystem::path const& path);

}  // namespace common
