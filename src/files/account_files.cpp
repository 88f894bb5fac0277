#include "files/account_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/file_descriptor.hpp"
#include "common/random_ids.hpp"
#include "terminals/login_user.hpp"

namespace files {

namespace fs = std::filesystem;

Account shell_account()
{
    auto const user = terminals::get_login_user();
    Account account;
    account.name = user.username;
    account.uid = static_cast<uid_t>(user.uid);
    account.gid = static_cast<gid_t>(user.gid);
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    while (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count) * 2);
        count = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<std::size_t>(count));
    account.groups = std::move(groups);
    return account;
}

namespace {

// What an operation hands back: an error number (0: done), at most one descriptor, and
// any further bytes (a listing or a name).
struct Outcome {
    int error = 0;
    int fd = -1;
    std::string payload;
};

// The raw system calls change the credentials of the calling thread only; glibc's wrappers
// (setuid, setgroups, ...) would change every thread of the service. 32-bit ARM keeps the
// 16-bit calls under the old names.
#ifdef SYS_setresuid32
constexpr long sys_setresuid = SYS_setresuid32, sys_setresgid = SYS_setresgid32, sys_setgroups = SYS_setgroups32;
#else
constexpr long sys_setresuid = SYS_setresuid, sys_setresgid = SYS_setresgid, sys_setgroups = SYS_setgroups;
#endif

// While it lives, the calling thread acts with the account's effective user, group and
// groups, so the kernel checks every path step (links included) as for the account. The
// real and saved IDs stay the service's, which is how the thread gets its own back.
class ThreadIdentity {
public:
    explicit ThreadIdentity(Account const& account)
        : uid_(::geteuid()), gid_(::getegid()), groups_(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)))
    {
        groups_.resize(
            static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups_.size()), groups_.data()), 0)));
        // Groups first: once the effective user is not root the thread may not change them.
        if (::syscall(sys_setgroups, account.groups.size(), account.groups.data()) != 0 ||
            ::syscall(sys_setresgid, -1, account.gid, -1) != 0 || ::syscall(sys_setresuid, -1, account.uid, -1) != 0) {
            error_ = errno;
            restore();
        }
    }
    ~ThreadIdentity() { restore(); }
    ThreadIdentity(ThreadIdentity const&) = delete;
    ThreadIdentity& operator=(ThreadIdentity const&) = delete;

    int error() const { return error_; }

private:
    void restore()
    {
        // A pool thread left with the account's identity would do later work as that
        // account: not recoverable, so stop rather than go on.
        if (::syscall(sys_setresuid, -1, uid_, -1) != 0 || ::syscall(sys_setresgid, -1, gid_, -1) != 0 ||
            ::syscall(sys_setgroups, groups_.size(), groups_.data()) != 0)
            std::abort();
    }

    uid_t uid_;
    gid_t gid_;
    std::vector<gid_t> groups_;
    int error_ = 0;
};

// Runs `work` on this thread with the account's identity. A descriptor it opened is kept
// only when the work succeeded.
Outcome act_as(Account const& account, std::function<Outcome()> const& work)
{
    Outcome outcome;
    {
        ThreadIdentity identity(account);
        if (identity.error()) return Outcome{EPERM, -1, {}};
        outcome = work();
    }
    if (outcome.error != 0 && outcome.fd >= 0) {
        ::close(outcome.fd);
        outcome.fd = -1;
    }
    return outcome;
}

[[noreturn]] void refuse(int error) { throw AccountRefusal(error, std::strerror(error)); }

Outcome done(int fd = -1) { return Outcome{0, fd, {}}; }
Outcome failed() { return Outcome{errno ? errno : EIO, -1, {}}; }

// Reads a folder's entries other than "." and "..", calling `visit(folder_fd, name)` for
// each until it returns false. Meant for the work of act_as (it returns its Outcome).
template <class Visit> Outcome read_folder(fs::path const& folder, Visit visit)
{
    common::FileDescriptor owned(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!owned) return failed();
    DIR* listing = ::fdopendir(owned.get());
    if (!listing) return failed();   // errno is read before the descriptor is closed
    int const fd = owned.release();  // the listing owns it now
    while (dirent* entry = ::readdir(listing)) {
        std::string_view const name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!visit(fd, entry->d_name)) break;
    }
    ::closedir(listing);  // closes fd as well
    return done();
}

char const* type_of(mode_t mode)
{
    if (S_ISDIR(mode)) return "folder";
    if (S_ISREG(mode)) return "file";
    if (S_ISLNK(mode)) return "link";
    return "other";
}

}  // namespace

common::FileDescriptor open_for_reading(Account const& account, fs::path const& path)
{
    auto outcome = act_as(account, [&] {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        return fd < 0 ? failed() : done(fd);
    });
    if (outcome.error) refuse(outcome.error);
    // Regular files and folders ignore O_NONBLOCK; it only kept a FIFO from holding the thread.
    ::fcntl(outcome.fd, F_SETFL, ::fcntl(outcome.fd, F_GETFL) & ~O_NONBLOCK);
    return common::FileDescriptor(outcome.fd);
}

common::Json list_folder(Account const& account, fs::path const& folder, std::size_t limit)
{
    auto outcome = act_as(account, [&] {
        common::Json entries = common::Json::array();
        bool truncated = false;
        auto read = read_folder(folder, [&](int fd, char const* name) {
            if (entries.size() >= limit) {
                truncated = true;
                return false;
            }
            struct stat info { };
            if (::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return true;
            std::string type = type_of(info.st_mode);
            auto size = static_cast<std::uint64_t>(info.st_size);
            // A link is shown as what it leads to, when the account can reach that.
            if (S_ISLNK(info.st_mode)) {
                struct stat target { };
                if (::fstatat(fd, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) type = "folder";
                else if (::fstatat(fd, name, &target, 0) == 0 && S_ISREG(target.st_mode))
                    size = static_cast<std::uint64_t>(target.st_size);
            }
            common::Json item;
            item["name"] = name;
            item["type"] = type;
            item["size"] = size;
            item["modified"] = static_cast<std::int64_t>(info.st_mtim.tv_sec);
            item["link"] = S_ISLNK(info.st_mode);
            entries.push_back(std::move(item));
            return true;
        });
        if (read.error) return read;
        std::sort(entries.begin(), entries.end(), [](common::Json const& a, common::Json const& b) {
            bool const a_folder = a["type"] == "folder", b_folder = b["type"] == "folder";
            if (a_folder != b_folder) return a_folder;
            return a["name"].get<std::string>() < b["name"].get<std::string>();
        });
        common::Json result;
        result["entries"] = std::move(entries);
        result["truncated"] = truncated;
        return Outcome{0, -1, common::dump_json(result, -1)};
    });
    if (outcome.error) refuse(outcome.error);
    return common::parse_json(outcome.payload);
}

std::vector<std::string> existing_names(Account const& account, fs::path const& folder,
                                        std::vector<std::string> const& names)
{
    auto outcome = act_as(account, [&] {
        std::string found;
        for (std::size_t i = 0; i < names.size(); ++i) {
            struct stat info { };
            if (::lstat((folder / names[i]).c_str(), &info) == 0) found += std::to_string(i) + "\n";
        }
        return Outcome{0, -1, found};
    });
    if (outcome.error) refuse(outcome.error);
    std::vector<std::string> existing;
    std::size_t start = 0;
    for (std::size_t end; (end = outcome.payload.find('\n', start)) != std::string::npos; start = end + 1) {
        auto const index = std::stoul(outcome.payload.substr(start, end - start));
        if (index < names.size()) existing.push_back(names[index]);
    }
    return existing;
}

void make_folders(Account const& account, fs::path const& folder, fs::path const& relative)
{
    auto outcome = act_as(account, [&] {
        fs::path path = folder;
        for (auto const& part : relative) {
            path /= part;
            // The modes are set outright: the service's umask is not the account's concern.
            if (::mkdir(path.c_str(), 0755) == 0) ::chmod(path.c_str(), 0755);
            else if (errno != EEXIST) return failed();
            struct stat info { };
            if (::stat(path.c_str(), &info) != 0) return failed();
            if (!S_ISDIR(info.st_mode)) return Outcome{ENOTDIR, -1, {}};
        }
        return done();
    });
    if (outcome.error) refuse(outcome.error);
}

namespace {
constexpr std::string_view upload_marker = ".pelmora-upload-";
constexpr std::size_t upload_digits = 8;
}  // namespace

std::string upload_temporary_name(std::string const& name)
{
    // Hidden, and named so that a file left by a crash says what it is.
    return "." + name + std::string(upload_marker) + common::random_hex(upload_digits);
}

bool is_upload_temporary_name(std::string_view file_name)
{
    auto const suffix = upload_marker.size() + upload_digits;
    if (file_name.size() < 2 + suffix || file_name.front() != '.') return false;
    auto const tail = file_name.substr(file_name.size() - suffix);
    return tail.starts_with(upload_marker) && std::all_of(tail.begin() + upload_marker.size(), tail.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::vector<std::string> remove_stale_uploads(Account const& account, fs::path const& folder, std::time_t now)
{
    auto const oldest = now - std::chrono::duration_cast<std::chrono::seconds>(stale_upload_age).count();
    auto outcome = act_as(account, [&] {
        std::string removed;
        auto read = read_folder(folder, [&](int fd, char const* name) {
            if (!is_upload_temporary_name(name)) return true;
            struct stat info { };
            if (::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return true;
            if (!S_ISREG(info.st_mode) || info.st_uid != account.uid || info.st_mtim.tv_sec >= oldest) return true;
            if (::unlinkat(fd, name, 0) == 0) removed.append(name).push_back('\0');
            return true;
        });
        if (read.error) return read;
        return Outcome{0, -1, removed};
    });
    if (outcome.error) refuse(outcome.error);
    std::vector<std::string> names;
    std::size_t start = 0;
    for (std::size_t end; (end = outcome.payload.find('\0', start)) != std::string::npos; start = end + 1)
        names.push_back(outcome.payload.substr(start, end - start));
    return names;
}

UploadFile create_upload_file(Account const& account, fs::path const& folder, std::string const& name)
{
    auto const temporary = folder / upload_temporary_name(name);
    auto outcome = act_as(account, [&] {
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return failed();
        ::fchmod(fd, 0644);
        return done(fd);
    });
    if (outcome.error) refuse(outcome.error);
    return UploadFile{common::FileDescriptor(outcome.fd), temporary};
}

void write_as(Account const& account, int fd, char const* data, std::size_t size, std::uint64_t offset)
{
    auto outcome = act_as(account, [&] {
        std::size_t written = 0;
        while (written < size) {
            auto const n = ::write(fd, data + written, size - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return failed();
            written += static_cast<std::size_t>(n);
        }
        // Only a hint: a file system without it still gets the fdatasync.
        ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(size), SYNC_FILE_RANGE_WRITE);
        return done();
    });
    if (outcome.error) refuse(outcome.error);
}

void sync_as(Account const& account, int fd)
{
    auto outcome = act_as(account, [&] { return ::fdatasync(fd) == 0 ? done() : failed(); });
    if (outcome.error) refuse(outcome.error);
}

std::string numbered_name(std::string const& name, int number)
{
    auto const dot = name.rfind('.');
    auto const suffix = " (" + std::to_string(number) + ")";
    if (dot == std::string::npos || dot == 0) return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

fs::path place_upload(Account const& account, fs::path const& temporary, fs::path const& folder,
                      std::string const& name, Conflict conflict)
{
    auto outcome = act_as(account, [&] {
        if (conflict == Conflict::replace) {
            if (::rename(temporary.c_str(), (folder / name).c_str()) != 0) return failed();
            return Outcome{0, -1, name};
        }
        for (int number = 0; number < 10'000; ++number) {
            auto const candidate = number == 0 ? name : numbered_name(name, number);
            if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, (folder / candidate).c_str(), RENAME_NOREPLACE) == 0)
                return Outcome{0, -1, candidate};
            if (errno != EEXIST || conflict == Conflict::refuse) return failed();
        }
        return Outcome{EEXIST, -1, {}};
    });
    if (outcome.error) refuse(outcome.error);
    return folder / outcome.payload;
}

void remove_file(Account const& account, fs::path const& path)
{
    try {
        act_as(account, [&] { return ::unlink(path.c_str()) == 0 ? done() : failed(); });
    } catch (std::exception const&) {
    }
}

}  // namespace files
