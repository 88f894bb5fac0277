// The stores of an unpacked backup, judged by the rules of the routes that write them
// before anything in the data directory is replaced: a restored file can hold what no
// request could store (a tmux format in an id, ssh directives in a host), and the archive
// is refused whole then. A file that is not JSON at all is left to its store, which lists
// it as empty.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/json_file.hpp"

namespace backup {

// The refusal of the unpacked tree `extracted` (its saved connections, its custom
// commands), or nullopt when both keep the rules. Runs on the worker pool.
std::optional<std::string> restored_store_refusal(std::filesystem::path const& extracted);

// The same judgement of one store file's content, by its archive name; nullopt for the
// names that have no rules here and for content that is not JSON.
std::optional<std::string> restored_file_refusal(std::string const& archive_name, std::string const& content);

}  // namespace backup
