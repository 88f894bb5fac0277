#include "common/logging.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/text.hpp"

namespace common {

namespace {

// Level names in capitals as the log format wants them (WARNING, not warn).
class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(spdlog::details::log_msg const& message, std::tm const&, spdlog::memory_buf_t& out) override
    {
        static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF"};
        // The level is used as an index, so the names must stay in the order of spdlog's level
        // enum: warn is 3 and gives WARNING.
        auto name = names[static_cast<int>(message.level)];
        out.append(name.data(), name.data() + name.size());
    }
    // spdlog clones a pattern formatter together with its custom flags, so each flag has to be
    // able to copy itself.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// The message with its control characters written out: text from outside (a file name, a
// host's answer) can neither forge a line of its own nor drive the terminal that shows it.
class EscapedMessageFlag final : public spdlog::custom_flag_formatter {
public:
    void format(spdlog::details::log_msg const& message, std::tm const&, spdlog::memory_buf_t& out) override
    {
        thread_local std::string escaped;
        escaped.clear();
        append_escaping_controls(escaped, std::string_view(message.payload.data(), message.payload.size()));
        out.append(escaped.data(), escaped.data() + escaped.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessageFlag>(); }
};

std::unique_ptr<spdlog::formatter> line_format()
{
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelNameFlag>('*').add_flag<EscapedMessageFlag>('&').set_pattern(
        "%Y-%m-%d %H:%M:%S,%e - %n - %* - %&");
    return formatter;
}

using RotatingFile = spdlog::sinks::rotating_file_sink_mt;

std::shared_ptr<RotatingFile> open_rotating_file(std::filesystem::path const& log_file)
{
    try {
        // Each file the rotation opens anew is as private as the first.
        spdlog::file_event_handlers handlers;
        handlers.after_open = [](spdlog::filename_t const&, std::FILE* opened) { ::fchmod(::fileno(opened), 0600); };
        // The false turns off rotation on opening, so a restart goes on appending to the existing
        // file.
        auto file = std::make_shared<RotatingFile>(log_file.string(), log_file_limit, log_files_kept, false, handlers);
        file->set_formatter(line_format());
        return file;
    } catch (spdlog::spdlog_ex const& e) {
        // spdlog_ex is not a std::runtime_error, which is what the header promises to callers.
        throw std::runtime_error(e.what());
    }
}

// The log file behind a sink that stays the same, so that the file can be opened again
// (after it was moved or deleted: SIGHUP) while other threads log.
class LogFileSink final : public spdlog::sinks::sink {
public:
    explicit LogFileSink(std::filesystem::path path) : path_(std::move(path)), file_(open_rotating_file(path_)) { }

    void reopen()
    {
        // The new file is opened before the lock is taken: if that throws, the old file stays in
        // use, and logging threads wait only for the pointer swap.
        auto fresh = open_rotating_file(path_);
        std::lock_guard lock(mutex_);
        file_ = std::move(fresh);
    }

    void log(spdlog::details::log_msg const& message) override { current()->log(message); }
    void flush() override { current()->flush(); }
    void set_pattern(std::string const& pattern) override { current()->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override
    {
        current()->set_formatter(std::move(formatter));
    }

private:
    // Hands out a shared copy, so a thread in the middle of a line keeps the old file alive after
    // reopen has replaced it.
    std::shared_ptr<RotatingFile> current()
    {
        std::lock_guard lock(mutex_);
        return file_;
    }

    // Must be declared before file_, whose initializer reads it; members are initialized in
    // declaration order.
    std::filesystem::path path_;
    std::mutex mutex_;
    std::shared_ptr<RotatingFile> file_;
};

struct Registry {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    std::shared_ptr<spdlog::logger> server;
    // The same object as in `sinks`, kept with its own type so that reopen can be called; null
    // until configure_logging runs.
    std::shared_ptr<LogFileSink> file;

    Registry()
    {
        auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        err->set_formatter(line_format());
        sinks.push_back(err);
    }
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

}  // namespace

void configure_logging(std::filesystem::path const& log_file)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Also unauthenticated requests write lines: the file is rotated by size, so that months
    // of running never fill the disk ("pelmora.log", then ".1.log" to ".3.log").
    r.file = std::make_shared<LogFileSink>(log_file);
    r.sinks.insert(r.sinks.begin(), r.file);
    // Each logger owns a copy of the sink list, so changing r.sinks alone would not reach existing
    // ones. Logging does not take r.mutex, so this has to run before other threads log.
    for (auto& [name, logger] : r.loggers) logger->sinks() = r.sinks;
}

spdlog::logger& logger(std::string const& name)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Entries are never removed and the map holds pointers, so the returned reference stays valid
    // when the map grows.
    auto& slot = r.loggers[name];
    if (!slot) {
        slot = std::make_shared<spdlog::logger>(name, r.sinks.begin(), r.sinks.end());
        slot->set_level(spdlog::level::debug);
        // The level and the flush threshold are both debug, so each line written is flushed at
        // once.
        slot->flush_on(spdlog::level::debug);
    }
    return *slot;
}

spdlog::logger& server_log()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.server) {
        auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        auto formatter = std::make_unique<spdlog::pattern_formatter>();
        // "info:     ..." like other Python-era servers; access lines carry request paths.
        formatter->add_flag<EscapedMessageFlag>('&').set_pattern("%^%l%$:     %&");
        err->set_formatter(std::move(formatter));
        r.server = std::make_shared<spdlog::logger>("http", err);
        r.server->set_level(spdlog::level::info);
    }
    return *r.server;
}

void reopen_log_file()
{
    auto& r = registry();
    // The pointer is copied under the lock and used after it, so opening the file does not block
    // calls to logger().
    std::shared_ptr<LogFileSink> file;
    {
        std::lock_guard lock(r.mutex);
        file = r.file;
    }
    if (file) file->reopen();
}

bool LineBudget::allow()
{
    std::lock_guard lock(mutex_);
    auto const now = Clock::now();
    // Refills by elapsed time up to the burst: at 20 per second, half a second adds 10 tokens, and
    // a full bucket of 200 lets 200 lines through at once.
    tokens_ = std::min(static_cast<double>(burst_),
                       tokens_ + std::chrono::duration<double>(now - refilled_).count() * per_second_);
    refilled_ = now;
    if (tokens_ < 1) {
        ++dropped_;
        return false;
    }
    tokens_ -= 1;
    if (dropped_ > 0) {
        // Reports the count through logger() directly, so this line spends no token. The registry
        // lock is taken while mutex_ is held; registry code must therefore not call allow().
        logger("pelmora").warn("{} 条未认证请求的日志行因过于频繁而未记录", dropped_);
        dropped_ = 0;
    }
    return true;
}

spdlog::logger& unauthenticated(spdlog::logger& log)
{
    // Static, so all callers draw on the same budget.
    static LineBudget budget(20, 200);
    static spdlog::logger nowhere("nowhere");
    return budget.allow() ? log : nowhere;
}

void flush_logs()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& [name, logger] : r.loggers) logger->flush();
}

}  // namespace common
