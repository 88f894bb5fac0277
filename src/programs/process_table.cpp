/*
 * Reads process facts from /proc: one reader parses a stat line, and the searches for children and
 * sessions run it over the numeric entries. The terminal checks follow descriptor links to device
 * numbers instead. Processes can end at any moment, so one that vanishes counts as absent, and the
 * lists are snapshots that may be out of date on return.
 */
#include "programs/process_table.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json_file.hpp"

namespace programs {

namespace {

// The whole text has to be a number: "42" passes, while "self", "42a", "+42" and an empty text
// fail, as does a value too large for the type.
template <class Number> bool parse_number(std::string_view text, Number& value)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<ProcessStat> read_process_stat(pid_t pid)
{
    if (pid <= 0) return std::nullopt;
    std::string stat;
    try {
        stat = common::read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (common::FileError const&) {
        // Gone before the open (ENOENT) or between the open and the read (ESRCH).
        return std::nullopt;
    }
    // The fields after the command name, which is in parentheses and may hold anything.
    auto close = stat.rfind(')');
    // The last parenthesis counts, since a name may contain its own: in "42 (a) b) S 1" the fields
    // start at "S".
    if (close == std::string::npos) return std::nullopt;
    // The views point into `stat`, so they are used only while it lives; the result holds
    // converted values.
    std::vector<std::string_view> fields;
    std::string_view rest(stat);
    rest.remove_prefix(close + 1);
    while (!rest.empty()) {
        auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    // fields[0] is field 3 of proc(5) (state); ppid is 4, session 6, tpgid 8, starttime 22, exit_code 52.
    if (fields.size() < 50 || fields[0].size() != 1) return std::nullopt;
    ProcessStat result;
    result.state = fields[0][0];
    // An index is the field number minus 3: start time is field 22 and so fields[19], wait status
    // is 52 and so fields[49]. One unreadable number rejects the whole record, so callers do not
    // see a partly filled one.
    if (!parse_number(fields[1], result.parent) || !parse_number(fields[3], result.session) ||
        !parse_number(fields[5], result.foreground_group) || !parse_number(fields[19], result.start_time) ||
        !parse_number(fields[49], result.wait_status))
        return std::nullopt;
    return result;
}

namespace {

// The processes whose stat passes `wanted` (a scan of /proc).
template <class Wanted> std::vector<pid_t> processes_where(Wanted&& wanted)
{
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (auto* entry = ::readdir(proc)) {
        pid_t pid = 0;
        // Passes over entries such as "self" and "meminfo", which are not processes.
        if (!parse_number(std::string_view(entry->d_name), pid)) continue;
        auto stat = read_process_stat(pid);
        if (stat && wanted(pid, *stat)) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

}  // namespace

std::vector<pid_t> child_processes(pid_t parent)
{
    return processes_where([parent](pid_t, ProcessStat const& stat) { return stat.parent == parent; });
}

std::vector<pid_t> session_processes(pid_t session)
{
    // Kernel threads show session 0 and process 1 can lead session 1, so these ids give an empty
    // list without a scan.
    if (session <= 1) return {};
    return processes_where([session](pid_t, ProcessStat const& stat) { return stat.session == session; });
}

namespace {

// stat follows a descriptor link under /proc to the open file itself, so this works even when the
// device's path is gone.
std::optional<dev_t> character_device(std::string const& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return std::nullopt;
    // st_rdev is the device the node stands for; st_dev would be the file system that holds the
    // node.
    return info.st_rdev;
}

}  // namespace

std::optional<dev_t> terminal_of(pid_t pid)
{
    auto const input = "/proc/" + std::to_string(pid) + "/fd/0";
    std::error_code ec;
    // The prefix still matches "/dev/pts/3 (deleted)". A link that cannot be read gives an empty
    // path and fails the test.
    if (!std::filesystem::read_symlink(input, ec).string().starts_with("/dev/pts/")) return std::nullopt;
    return character_device(input);
}

bool has_terminal_open(pid_t pid, dev_t terminal)
{
    std::error_code ec;
    std::filesystem::directory_iterator descriptors("/proc/" + std::to_string(pid) + "/fd", ec);
    if (ec) return false;
    for (auto const& descriptor : descriptors) {
        // A descriptor that is no character device gives nullopt, which does not equal any device
        // number.
        if (character_device(descriptor.path().string()) == terminal) return true;
    }
    return false;
}

// A matching id is not enough, since ids are reused: a different start time means another process.
bool still_running(pid_t pid, unsigned long long start_time)
{
    auto stat = read_process_stat(pid);
    return stat && stat->start_time == start_time && stat->state != 'Z' && stat->state != 'X';
}

}  // namespace programs
