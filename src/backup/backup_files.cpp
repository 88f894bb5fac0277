#include "backup/backup_files.hpp"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/file_descriptor.hpp"
#include "common/logging.hpp"

namespace backup {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(char const* what, fs::path const& path)
{
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Why an entry must not be copied; empty when it may.
std::string refusal(struct stat const& info)
{
    // Needs the data of the link itself (AT_SYMLINK_NOFOLLOW); a call that follows links would
    // never show S_ISLNK.
    if (S_ISLNK(info.st_mode)) return "symbolic link";
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return "not a regular file or folder";
    if (info.st_uid != ::geteuid()) return "owned by uid " + std::to_string(info.st_uid) + ", not by the service";
    return {};
}

void report(SkippedEntry const& skipped, fs::path const& path, std::string const& reason)
{
    // The callback is optional; without one, entries are passed over silently.
    if (skipped) skipped(path, reason);
}

// Opens the entry `name` of the folder `parent_fd` (AT_FDCWD: `name` is a path) when it
// may be copied, filling `info`; none (reported) when it may not. The check is made on the
// open descriptor, so an entry swapped for a link meanwhile is never read.
common::FileDescriptor open_own(int parent_fd, fs::path const& name, fs::path const& shown, struct stat& info,
                                SkippedEntry const& skipped)
{
    if (::fstatat(parent_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) throw_errno("lstat", shown);
    if (auto why = refusal(info); !why.empty()) {
        report(skipped, shown, why);
        return {};
    }
    int const flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (S_ISDIR(info.st_mode) ? O_DIRECTORY : 0);
    common::FileDescriptor fd(::openat(parent_fd, name.c_str(), flags));
    if (!fd) {
        if (errno != ELOOP && errno != ENOTDIR) throw_errno("open", shown);
        report(skipped, shown, "changed while being copied");
        return {};
    }
    struct stat opened { };
    if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino ||
        !refusal(opened).empty()) {
        report(skipped, shown, "changed while being copied");
        return {};
    }
    info = opened;
    return fd;
}

// Private permission bits (0700 for a folder, 0600 for a file: never the source's own,
// which may be setuid or writable by all) and the times of `info`.
void apply_mode_and_times(int fd, fs::path const& path, struct stat const& info)
{
    if (::fchmod(fd, S_ISDIR(info.st_mode) ? 0700 : 0600) != 0) throw_errno("chmod", path);
    struct timespec const times[2] = {info.st_atim, info.st_mtim};
    if (::futimens(fd, times) != 0) throw_errno("utimensat", path);
}

void copy_bytes(int from, int to, fs::path const& source, fs::path const& destination)
{
    std::vector<char> buffer(1 << 16);
    for (;;) {
        auto const n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno("read", source);
        if (n == 0) return;
        // Offers the rest again after a partial write: if 40000 of 65536 bytes were taken, the
        // next round starts at 40000 with 25536 left.
        for (ssize_t done = 0; done < n;) {
            auto const written = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) throw_errno("write", destination);
            done += written;
        }
    }
}

std::vector<std::string> names_in(int folder_fd, fs::path const& shown)
{
    common::FileDescriptor listing_fd(::dup(folder_fd));
    if (!listing_fd) throw_errno("dup", shown);
    DIR* folder = ::fdopendir(listing_fd.get());
    if (!folder) throw_errno("opendir", shown);
    listing_fd.release();  // the listing owns it now
    std::vector<std::string> names;
    while (auto const* entry = ::readdir(folder)) {
        std::string_view const name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(folder);
    return names;
}

void copy_open_entry(int source_fd, struct stat const& info, fs::path const& source, fs::path const& destination,
                     SkippedEntry const& skipped)
{
    if (S_ISDIR(info.st_mode)) {
        if (::mkdir(destination.c_str(), 0700) != 0) throw_errno("mkdir", destination);
        for (auto const& name : names_in(source_fd, source)) {
            struct stat child_info { };
            common::FileDescriptor child = open_own(source_fd, name, source / name, child_info, skipped);
            if (child) copy_open_entry(child.get(), child_info, source / name, destination / name, skipped);
        }
        // Last, so that writing the contents does not change the folder's times.
        common::FileDescriptor copy(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (copy.get() < 0) throw_errno("open", destination);
        apply_mode_and_times(copy.get(), destination, info);
        return;
    }
    common::FileDescriptor copy(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (copy.get() < 0) throw_errno("open", destination);
    copy_bytes(source_fd, copy.get(), source, destination);
    apply_mode_and_times(copy.get(), destination, info);
    if (!copy.close()) throw_errno("close", destination);
}

// The names beside `target` under which a replacement is built and the old content is
// dropped; fixed, so that leftovers of an interrupted run are cleared by the next one.
fs::path fresh_name(fs::path const& target)
{
    // For /data/themes this gives /data/.pelmora_restore_new_themes. Staying in the same folder
    // keeps both names on one file system, which rename() requires.
    return target.parent_path() / (".pelmora_restore_new_" + target.filename().string());
}

fs::path stale_name(fs::path const& target)
{
    return target.parent_path() / (".pelmora_restore_old_" + target.filename().string());
}

}  // namespace

void remove_quietly(fs::path const& path)
{
    std::error_code ignored;
    // A symbolic link is removed itself, not what it points to, and a missing path is no error.
    fs::remove_all(path, ignored);
}

fs::path make_private_folder(std::string const& prefix)
{
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp() writes the chosen name over the X characters in place, so `pattern` holds the real
    // path afterwards. The caller has to remove the folder.
    if (!::mkdtemp(pattern.data())) throw_errno("mkdtemp", pattern);
    return pattern;
}

fs::path make_private_file(std::string const& prefix, std::string const& suffix)
{
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX" + suffix)).string();
    // mkstemps() needs the suffix length to find the X characters in front of it. The descriptor
    // is closed on return, but the empty file stays and keeps the name taken.
    common::FileDescriptor const file{::mkstemps(pattern.data(), static_cast<int>(suffix.size()))};
    if (!file) throw_errno("mkstemps", pattern);
    return pattern;
}

bool copy_own_entry(fs::path const& source, fs::path const& destination, SkippedEntry const& skipped)
{
    struct stat info { };
    common::FileDescriptor opened = open_own(AT_FDCWD, source, source, info, skipped);
    if (!opened) return false;
    copy_open_entry(opened.get(), info, source, destination, skipped);
    return true;
}

void make_tree_private(fs::path const& path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0) throw_errno("lstat", path);
    // chmod() follows links and would change a file outside the tree, so links are left alone.
    if (S_ISLNK(info.st_mode)) return;
    if (S_ISDIR(info.st_mode)) {
        // Done before the listing, since a folder without read and search permission for its owner
        // could not be gone through.
        if (::chmod(path.c_str(), 0700) != 0) throw_errno("chmod", path);
        for (auto const& entry : fs::directory_iterator(path)) make_tree_private(entry.path());
    } else if (::chmod(path.c_str(), 0600) != 0) {
        throw_errno("chmod", path);
    }
}

fs::path prepare_replacement(fs::path const& source, fs::path const& target, SkippedEntry const& skipped)
{
    auto fresh = fresh_name(target);
    remove_quietly(fresh);
    try {
        if (!copy_own_entry(source, fresh, skipped))
            throw fs::filesystem_error("not copied", source, std::make_error_code(std::errc::operation_not_permitted));
    } catch (...) {
        remove_quietly(fresh);
        throw;
    }
    return fresh;
}

fs::path swap_in(fs::path const& prepared, fs::path const& target)
{
    if (!fs::exists(fs::symlink_status(target))) {
        fs::rename(prepared, target);
        return {};
    }
    // One atomic swap where the file system offers it; the old content then sits under the
    // prepared name.
    if (::renameat2(AT_FDCWD, prepared.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return prepared;
    if (errno != EINVAL && errno != ENOSYS)
        throw fs::filesystem_error("renameat2", prepared, target, std::error_code(errno, std::generic_category()));
    // Without the swap: move the old content aside, then the new one in.
    auto stale = stale_name(target);
    remove_quietly(stale);
    fs::rename(target, stale);
    try {
        fs::rename(prepared, target);
    } catch (...) {
        std::error_code ignored;
        fs::rename(stale, target, ignored);
        throw;
    }
    return stale;
}

void replace_entry(fs::path const& source, fs::path const& target)
{
    auto const prepared = prepare_replacement(source, target);
    fs::path old;
    try {
        old = swap_in(prepared, target);
    } catch (...) {
        // The prepared copy is of no use after a failed swap. If prepare_replacement() itself
        // fails, it has already cleaned up.
        remove_quietly(prepared);
        throw;
    }
    // Deleted only after the new content is in place, so a failure up to here costs no old data.
    // Errors in the deletion are ignored, and the next run clears the leftovers.
    if (!old.empty()) remove_quietly(old);
}

}  // namespace backup
