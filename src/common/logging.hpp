// The service's log: one configuration for the whole process, named loggers, two sinks
// (the log file and standard error) with one line format:
//   2024-05-01 13:45:12,345 - pelmora.tmux - INFO - message
// Until configure_logging runs (and in unit tests) the loggers write to standard error.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace common {

// The log file is rotated at this size; this many older files are kept beside it.
inline constexpr std::size_t log_file_limit = 10 * 1024 * 1024;
inline constexpr std::size_t log_files_kept = 3;

// Opens <data>/pelmora.log for appending; throws std::runtime_error when it cannot.
void configure_logging(std::filesystem::path const& log_file);

// The named logger ("pelmora", "pelmora.tmux", "pelmora.remote", "ssh_config_manager",
// "theme_manager", "customcmd_manager", "backup_manager"), created on first use.
spdlog::logger& logger(std::string const& name);

// The HTTP server's own lines (server events, access lines): standard error only.
spdlog::logger& server_log();

// Flushes every sink; called at exit.
void flush_logs();

}  // namespace common
