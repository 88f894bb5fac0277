/*
 * Appends each event as one line to a file and, once enough lines have gathered, rewrites the file
 * with only its newer part. record() builds the line and hands it, under a mutex, to the one
 * AuditFile, which opens the file anew for each event and keeps a running line count to decide
 * when to compact. recent_events() takes no lock: it reads the tail through its own descriptor and
 * skips what is not a complete, parseable line.
 */
#include "common/audit_log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/file_descriptor.hpp"
#include "common/json_file.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"

namespace audit {

namespace {

spdlog::logger& log() { return common::logger("audit"); }

// Lines are written as {"time":"YYYY-mm-ddTHH:MM:SSZ",...: the time sits at a fixed place.
constexpr std::string_view time_prefix = "{\"time\":\"";
// The length of a time such as 2026-12-16T10:30:04Z.
constexpr std::size_t time_length = 20;

std::string utc_text(std::time_t when)
{
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The inverse of utc_text(). Gives nothing unless all 20 characters fit the format, so compact()
// can pass over a line whose time it cannot read.
std::optional<std::time_t> time_of(std::string_view line)
{
    if (!line.starts_with(time_prefix) || line.size() < time_prefix.size() + time_length) return std::nullopt;
    std::string const text(line.substr(time_prefix.size(), time_length));
    std::tm parts{};
    char const* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    if (!end || *end != '\0') return std::nullopt;
    return ::timegm(&parts);
}

// Cuts at a UTF-8 character boundary.
std::string_view cut(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit) return text;
    // text[end] is the first byte left out; while it is a continuation byte, the cut steps back.
    // With a limit of 512 and a three-byte character at 510 to 512, end goes from 512 to 510 and
    // the whole character is dropped.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// The log file for appending: never through a link, never a file that is not the
// service's own (the data directory may be shared); such an entry is moved aside.
common::FileDescriptor open_own_file(std::filesystem::path const& path)
{
    // The first pass may find a foreign entry and move it aside; the second then creates a fresh
    // file.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // O_RDWR because the same descriptor is read for counting and compacting. O_NONBLOCK keeps
        // the open from hanging on a special file and is cleared once the file proves to be
        // regular.
        common::FileDescriptor file{
            ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
        // ELOOP is how O_NOFOLLOW reports a link; it goes on to be moved aside, while other errors
        // end the attempt.
        if (!file && errno != ELOOP) throw std::runtime_error(std::strerror(errno));
        struct stat info { };
        bool const own = file && ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
        if (own) {
            ::fcntl(file.get(), F_SETFL, O_APPEND);
            // The mode given to open() counts only when the file is created, so an existing one is
            // corrected here.
            if ((info.st_mode & 07777) != 0600) ::fchmod(file.get(), 0600);
            return file;
        }
        log().warn("审计日志不是本服务的文件，已移到一旁: {}", common::move_aside(path).string());
    }
    throw std::runtime_error("cannot create " + path.string());
}

std::string read_all(int fd)
{
    std::string text;
    char buffer[65536];
    for (off_t offset = 0;;) {
        auto const n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::strerror(errno));
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

// The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto const end = text.find('\n');
        if (end == std::string_view::npos) break;  // a torn last line is dropped
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

class AuditFile {
public:
    void append(std::string const& line)
    {
        auto const path = audit_log_path();
        common::FileDescriptor file{open_own_file(path)};
        // Counting reads the whole file, so it is done only on first use or when the path changes;
        // after that append() and compact() keep events_ up to date.
        if (path != counted_path_) {
            events_ = lines_of(read_all(file.get())).size();
            counted_path_ = path;
            // A log found long is trimmed at once.
            next_compaction_ = 2 * minimum_kept_events;
        }
        // write() may take only part of the line, so the rest is offered again; a result of 0
        // counts as a failure and cannot loop forever.
        for (std::string_view rest = line; !rest.empty();) {
            auto const n = ::write(file.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error(std::strerror(errno));
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        // With the starting threshold of 20,000, the event that makes 20,001 lines triggers
        // compaction. If compact() throws, the line is already written and events_ stays above the
        // threshold, so the next append tries again.
        if (++events_ > next_compaction_) compact(path, file.get());
    }

private:
    // Compacting again only after the log has grown as much as it holds keeps the cost
    // per event constant.
    void plan_next_compaction()
    {
        // With 10,000 events kept the next compaction comes after 20,000, with 30,000 after
        // 60,000, and with 200,000 after 300,000, where the upper bound applies.
        next_compaction_ = std::max(2 * minimum_kept_events, std::min(2 * events_, most_events + most_events / 2));
    }

    void compact(std::filesystem::path const& path, int fd)
    {
        auto const text = read_all(fd);
        auto const lines = lines_of(text);
        auto const cutoff = std::time(nullptr) - std::time_t{kept_days} * 24 * 3600;
        // Stays at the end when no line is recent. Lines are in order of writing, so everything
        // after the first recent one is kept without looking at its time.
        std::size_t first_recent = lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            auto const when = time_of(lines[i]);
            if (when && *when >= cutoff) {
                first_recent = i;
                break;
            }
        }
        // The smaller index keeps more. Of 25,000 lines with the first recent one at 18,000, start
        // is 15,000 and 10,000 stay; with it at 4,000, 21,000 stay. Of 250,000 recent lines the
        // cap moves start to 50,000, overriding the age rule.
        std::size_t start =
            std::min(first_recent, lines.size() > minimum_kept_events ? lines.size() - minimum_kept_events : 0);
        if (lines.size() > most_events) start = std::max(start, lines.size() - most_events);
        std::string kept;
        for (std::size_t i = start; i < lines.size(); ++i) kept.append(lines[i]).push_back('\n');
        common::write_file_atomically(path, kept, 0600);
        events_ = lines.size() - start;
        plan_next_compaction();
    }

    std::filesystem::path counted_path_;
    std::size_t events_ = 0;
    std::size_t next_compaction_ = 0;
};

}  // namespace

std::filesystem::path audit_log_path() { return common::data_file("pelmora_audit.log"); }

std::vector<common::Json> recent_events(std::vector<std::string_view> const& events, std::size_t count)
{
    std::vector<common::Json> found;
    try {
        std::string text;
        {
            common::FileDescriptor file{::open(audit_log_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
            if (file.get() < 0) {
                // No log yet simply means no events, so nothing is logged as an error.
                if (errno == ENOENT) return found;
                throw std::runtime_error(std::strerror(errno));
            }
            struct stat info { };
            if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
                throw std::runtime_error("the audit log is not the service's own file");
            auto const start =
                info.st_size > static_cast<off_t>(recent_window) ? info.st_size - static_cast<off_t>(recent_window) : 0;
            text.resize(static_cast<std::size_t>(info.st_size - start));
            std::size_t read = 0;
            while (read < text.size()) {
                auto const n =
                    ::pread(file.get(), text.data() + read, text.size() - read, start + static_cast<off_t>(read));
                if (n < 0 && errno == EINTR) continue;
                // The file may have become shorter since fstat(); what was read is used.
                if (n <= 0) break;
                read += static_cast<std::size_t>(n);
            }
            text.resize(read);
            // A window that starts inside a line begins after its end.
            if (start > 0) text.erase(0, text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1);
        }
        auto const lines = lines_of(text);
        // Walking backwards gives the newest first and stops parsing as soon as `count` events are
        // found.
        for (auto line = lines.rbegin(); line != lines.rend() && found.size() < count; ++line) {
            common::Json event;
            try {
                event = common::parse_json(*line);
            } catch (common::Json::parse_error const&) {
                continue;
            }
            if (!event.is_object() || !event.contains("event") || !event["event"].is_string()) continue;
            auto const name = event["event"].get<std::string>();
            if (std::find(events.begin(), events.end(), name) != events.end()) found.push_back(std::move(event));
        }
    } catch (std::exception const& e) {
        log().error("读取审计日志失败: {}", e.what());
    }
    return found;
}

std::string client_of(std::string_view peer)
{
    // The last colon is the one before the port, as an IPv6 address has colons of its own; a peer
    // without any is returned whole.
    auto const colon = peer.rfind(':');
    return std::string(colon == std::string_view::npos ? peer : peer.substr(0, colon));
}

void record(std::string_view event, std::string_view client_address, std::string_view detail)
{
    static std::mutex mutex;
    static AuditFile file;
    try {
        // Built by hand so that "time" comes first, where compaction reads it.
        common::Json const rest{{"event", std::string(event)},
                                {"client", std::string(client_address)},
                                {"detail", std::string(cut(detail, detail_limit))}};
        auto body = common::dump_json(rest, -1);
        // time_prefix has already opened the object, so substr(1) drops the brace that begins
        // `body`.
        std::string line = std::string(time_prefix) + utc_text(std::time(nullptr)) + "\"," + body.substr(1) + "\n";
        std::lock_guard lock(mutex);
        file.append(line);
    } catch (std::exception const& e) {
        log().error("写入审计日志失败: {}", e.what());
    }
}

}  // namespace audit
