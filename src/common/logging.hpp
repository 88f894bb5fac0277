// The service's log: one configuration for the whole process, named loggers, two sinks
// (the log file and standard error) with one line format:
//   2024-05-01 13:45:12,345 - pelmora.tmux - INFO - message
// Until configure_logging runs (and in unit tests) the loggers write to standard error.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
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

// Opens the log file again (SIGHUP, after the file was moved aside or deleted).
void reopen_log_file();

// Lines that anyone may cause without a token (failed logins, token checks, refusals of
// guards) share one budget, so that a flood of such requests cannot rotate the log away:
// beyond it lines are dropped and counted, and the count is logged with the next line let
// through. Thread-safe.
class LineBudget {
public:
    LineBudget(double per_second, unsigned burst) : per_second_(per_second), burst_(burst), tokens_(burst) { }
    // Whether the next line may be written.
    bool allow();

private:
    using Clock = std::chrono::steady_clock;
    std::mutex mutex_;
    double per_second_;
    unsigned burst_;
    double tokens_;
    Clock::time_point refilled_ = Clock::now();
    unsigned long dropped_ = 0;
};
// `log` while the budget of unauthenticated lines allows, else a logger that writes nowhere:
//   common::unauthenticated(log).warn("API请求缺少认证令牌");
spdlog::logger& unauthenticated(spdlog::logger& log);

// Flushes every sink; called at exit.
void flush_logs();

}  // namespace common
