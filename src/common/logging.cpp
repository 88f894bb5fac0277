#include "common/logging.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace common {

namespace {

// Level names in capitals as the log format wants them (WARNING, not warn).
class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(spdlog::details::log_msg const& message, std::tm const&, spdlog::memory_buf_t& out) override
    {
        static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO", "WARNING",
                                                     "ERROR", "CRITICAL", "OFF"};
        auto name = names[static_cast<int>(message.level)];
        out.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override
    {
        return std::make_unique<LevelNameFlag>();
    }
};

std::unique_ptr<spdlog::formatter> line_format()
{
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
    return formatter;
}

struct Registry {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    std::shared_ptr<spdlog::logger> server;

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
    std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> file;
    try {
        // Each file the rotation opens anew is as private as the first.
        spdlog::file_event_handlers handlers;
        handlers.after_open = [](spdlog::filename_t const&, std::FILE* opened) { ::fchmod(::fileno(opened), 0600); };
        file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(log_file.string(), log_file_limit, log_files_kept,
                                                                      false, handlers);
    } catch (spdlog::spdlog_ex const& e) {
        throw std::runtime_error(e.what());
    }
    file->set_formatter(line_format());
    r.sinks.insert(r.sinks.begin(), file);
    for (auto& [name, logger] : r.loggers) logger->sinks() = r.sinks;
}

spdlog::logger& logger(std::string const& name)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto& slot = r.loggers[name];
    if (!slot) {
        slot = std::make_shared<spdlog::logger>(name, r.sinks.begin(), r.sinks.end());
        slot->set_level(spdlog::level::debug);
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
        err->set_pattern("%^%l%$:     %v");  // "info:     ..." like other Python-era servers
        r.server = std::make_shared<spdlog::logger>("http", err);
        r.server->set_level(spdlog::level::info);
    }
    return *r.server;
}

void flush_logs()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& [name, logger] : r.loggers) logger->flush();
}

}  // namespace common
