#include "backup/backup_files.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/logging.hpp"

namespace backup {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(char const* what, fs::path const& path)
{
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

struct stat lstat_of(fs::path const& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw_errno("lstat", path);
    return info;
}

// Private permission bits (0700 for a folder, 0600 for a file: never the archive's own,
// which may be setuid or writable by all) and the times of `info` onto `path`.
void apply_mode_and_times(fs::path const& path, struct stat const& info)
{
    if (::chmod(path.c_str(), S_ISDIR(info.st_mode) ? 0700 : 0600) != 0) throw_errno("chmod", path);
    struct timespec const times[2] = {info.st_atim, info.st_mtim};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw_errno("utimensat", path);
}

void copy_entry(fs::path const& source, fs::path const& destination)
{
    if (fs::is_directory(fs::symlink_status(source)))
        copy_tree_without_links(source, destination);
    else
        copy_file_with_times(source, destination);
}

// The names beside `target` under which a replacement is built and the old content is
// dropped; fixed, so that leftovers of an interrupted run are cleared by the next one.
fs::path fresh_name(fs::path const& target)
{
    return target.parent_path() / (".pelmora_restore_new_" + target.filename().string());
}

fs::path stale_name(fs::path const& target)
{
    return target.parent_path() / (".pelmora_restore_old_" + target.filename().string());
}

void remove_quietly(fs::path const& path)
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

}  // namespace

fs::path make_private_folder(std::string const& prefix)
{
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw_errno("mkdtemp", pattern);
    return pattern;
}

fs::path make_private_file(std::string const& prefix, std::string const& suffix)
{
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX" + suffix)).string();
    int const fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw_errno("mkstemps", pattern);
    ::close(fd);
    return pattern;
}

void copy_file_with_times(fs::path const& source, fs::path const& destination)
{
    auto const info = lstat_of(source);
    fs::copy_file(source, destination);
    apply_mode_and_times(destination, info);
}

void make_tree_private(fs::path const& path)
{
    auto const info = lstat_of(path);
    if (S_ISLNK(info.st_mode)) return;
    if (S_ISDIR(info.st_mode)) {
        if (::chmod(path.c_str(), 0700) != 0) throw_errno("chmod", path);
        for (auto const& entry : fs::directory_iterator(path)) make_tree_private(entry.path());
    } else if (::chmod(path.c_str(), 0600) != 0) {
        throw_errno("chmod", path);
    }
}

void copy_tree_without_links(fs::path const& source, fs::path const& destination)
{
    auto const info = lstat_of(source);
    if (::mkdir(destination.c_str(), 0700) != 0) throw_errno("mkdir", destination);
    for (auto const& entry : fs::directory_iterator(source)) {
        auto const status = entry.symlink_status();
        auto const target = destination / entry.path().filename();
        if (fs::is_directory(status))
            copy_tree_without_links(entry.path(), target);
        else if (fs::is_regular_file(status))
            copy_file_with_times(entry.path(), target);
    }
    // Last, so that writing the contents does not change the folder's times.
    apply_mode_and_times(destination, info);
}

void replace_entry(fs::path const& source, fs::path const& target)
{
    auto const fresh = fresh_name(target);
    remove_quietly(fresh);
    try {
        copy_entry(source, fresh);
    } catch (...) {
        remove_quietly(fresh);
        throw;
    }

    if (!fs::exists(fs::symlink_status(target))) {
        fs::rename(fresh, target);
        return;
    }
    // One atomic swap where the file system offers it; the old content then sits under the
    // fresh name and is dropped.
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        remove_quietly(fresh);
        return;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        int const failure = errno;
        remove_quietly(fresh);
        throw fs::filesystem_error("renameat2", fresh, target, std::error_code(failure, std::generic_category()));
    }
    // Without the swap: move the old content aside, move the new one in, drop the old one.
    auto const stale = stale_name(target);
    remove_quietly(stale);
    fs::rename(target, stale);
    try {
        fs::rename(fresh, target);
    } catch (...) {
        std::error_code ignored;
        fs::rename(stale, target, ignored);
        remove_quietly(fresh);
        throw;
    }
    remove_quietly(stale);
}

}  // namespace backup
