#include "files/folder_access.hpp"

#include <chrono>
#include <map>
#include <mutex>

namespace files {

std::string joined(std::string const& folder, std::string const& name)
{
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

std::string parent_of(std::string const& path)
{
    auto const slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

std::string resolved(std::string const& start, std::string const& path)
{
    if (path.find('\0') != std::string::npos) throw http::ApiError(400, "A path cannot contain a NUL character");
    if (path.empty()) return start;
    if (path.front() == '/') return path;
    return joined(start, path);
}

bool leftover_uploads_due(std::string const& folder)
{
    using Clock = std::chrono::steady_clock;
    // Never destroyed: uploads may still end while the service exits.
    static auto* mutex = new std::mutex();
    static auto* looked = new std::map<std::string, Clock::time_point>();
    auto const now = Clock::now();
    std::lock_guard lock(*mutex);
    std::erase_if(*looked, [now](auto const& entry) { return entry.second + stale_upload_age <= now; });
    return looked->try_emplace(folder, now).second;
}

}  // namespace files
